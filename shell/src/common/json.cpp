#include "shell/json.hpp"

#include <set>
#include <string>
#include <vector>

namespace shell {
namespace {

// Builds the value in one pass, refusing a key given twice in any object, an
// object with too many keys and nesting too deep. Members are appended to the
// ordered map's vector directly once the key is known to be new: its own
// insertion scans every earlier key, n*n/2 comparisons for n keys.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  bool duplicate = false;
  bool crowded = false;
  bool deep = false;

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool v) override { return add(Json(v)); }
  bool number_integer(number_integer_t v) override { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Json(v)); }
  bool string(string_t& v) override { return add(Json(std::move(v))); }
  bool binary(binary_t& v) override { return add(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    open_.push_back(add_open(Json::object()));
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) {
      duplicate = true;
      return false;
    }
    if (keys_.back().size() > max_object_keys) {
      crowded = true;
      return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    open_.push_back(add_open(Json::array()));
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  using Members = Json::object_t::Container;

  // Places `v` in the open container (or as the root) and returns where it is.
  // Stays valid while `v` is open: nothing else is added to its container meanwhile.
  Json* add_open(Json v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& into = *open_.back();
    if (into.is_array()) {
      auto& items = into.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    auto& members = static_cast<Members&>(into.get_ref<Json::object_t&>());
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool add(Json v) {
    add_open(std::move(v));
    return true;
  }
  // Before a container opens: would it be one level too many?
  bool too_deep() {
    deep = open_.size() >= max_json_depth;
    return deep;
  }

  std::vector<Json*> open_;
  std::vector<std::set<std::string>> keys_;  // one per open object
  std::string key_;
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  StrictBuilder builder;
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (builder.duplicate) return fail("a key is given twice");
  if (builder.crowded) return fail("an object has more than " + std::to_string(max_object_keys) + " keys");
  if (builder.deep) return fail("the value nests more than " + std::to_string(max_json_depth) + " levels");
  if (!ok) return fail("the text is not valid JSON");
  return std::move(builder.root);
}

}  // namespace shell
