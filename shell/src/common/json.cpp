#include "shell/json.hpp"

#include <set>
#include <string>
#include <vector>

namespace shell {
namespace {

// Walks the text once to find a key given twice in any object.
class DuplicateKeyFinder : public nlohmann::json_sax<Json> {
 public:
  bool duplicate = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) {
      duplicate = true;
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  DuplicateKeyFinder finder;
  bool ok = Json::sax_parse(text.begin(), text.end(), &finder, nlohmann::detail::input_format_t::json, false);
  if (finder.duplicate) return fail("a key is given twice");
  if (!ok) return fail("the text is not valid JSON");
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return fail("the text is not valid JSON");
  return value;
}

}  // namespace shell
