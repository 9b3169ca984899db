#include "instance_protocol.hpp"

#include <cstring>

namespace shell::instance {
namespace {

constexpr char magic[4] = {'L', 'M', 'H', 'O'};
constexpr std::uint32_t version = 1;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

Status check_text(std::string_view text, const char* what) {
  if (text.size() > max_text) return fail(std::string(what) + " is too long");
  if (text.find('\0') != std::string_view::npos) return fail(std::string(what) + " holds a NUL");
  return {};
}

// Reads the body field by field, never past its end.
class Reader {
 public:
  explicit Reader(std::string_view body) : body_(body) {}
  Result<std::uint32_t> u32() {
    if (body_.size() - at_ < 4) return fail("the message ends early");
    const std::uint32_t v = get_u32(body_, at_);
    at_ += 4;
    return v;
  }
  Result<std::string> text(const char* what) {
    auto n = u32();
    if (!n) return fail(n.error().message);
    if (*n > max_text) return fail(std::string(what) + " is too long");
    if (body_.size() - at_ < *n) return fail("the message ends early");
    std::string out(body_.substr(at_, *n));
    at_ += *n;
    if (auto ok = check_text(out, what); !ok) return fail(ok.error().message);
    return out;
  }
  bool done() const { return at_ == body_.size(); }

 private:
  std::string_view body_;
  std::size_t at_ = 0;
};

}  // namespace

Result<std::string> encode(const Handover& h) {
  if (h.args.size() > max_args) return fail("too many arguments to hand over");
  if (auto ok = check_text(h.cwd, "the working directory"); !ok) return fail(ok.error().message);
  if (auto ok = check_text(h.activation_token, "the activation token"); !ok) return fail(ok.error().message);
  std::size_t size = header_size + 4 * 3 + h.cwd.size() + h.activation_token.size();
  for (const auto& a : h.args) {
    if (auto ok = check_text(a, "an argument"); !ok) return fail(ok.error().message);
    size += 4 + a.size();
  }
  if (size > max_message) return fail("the arguments are too long to hand over");

  std::string out;
  out.reserve(size);
  out.append(magic, sizeof magic);
  put_u32(out, version);
  put_u32(out, static_cast<std::uint32_t>(size - header_size));
  auto put_text = [&out](const std::string& t) {
    put_u32(out, static_cast<std::uint32_t>(t.size()));
    out += t;
  };
  put_text(h.cwd);
  put_text(h.activation_token);
  put_u32(out, static_cast<std::uint32_t>(h.args.size()));
  for (const auto& a : h.args) put_text(a);
  return out;
}

Result<std::size_t> message_size(std::string_view header) {
  if (header.size() < header_size) return fail("the header is incomplete");
  if (std::memcmp(header.data(), magic, sizeof magic) != 0) return fail("not a hand-over message");
  if (get_u32(header, 4) != version) return fail("a hand-over of another version");
  const std::size_t body = get_u32(header, 8);
  if (body > max_message - header_size) return fail("the message is too large");
  return header_size + body;
}

Result<Handover> decode(std::string_view message) {
  auto size = message_size(message);
  if (!size) return fail(size.error().message);
  if (message.size() != *size) return fail("the message's size does not match its header");
  Reader in(message.substr(header_size));
  Handover h;
  auto cwd = in.text("the working directory");
  if (!cwd) return fail(cwd.error().message);
  h.cwd = std::move(*cwd);
  auto token = in.text("the activation token");
  if (!token) return fail(token.error().message);
  h.activation_token = std::move(*token);
  auto count = in.u32();
  if (!count) return fail(count.error().message);
  if (*count > max_args) return fail("too many arguments");
  h.args.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto arg = in.text("an argument");
    if (!arg) return fail(arg.error().message);
    h.args.push_back(std::move(*arg));
  }
  if (!in.done()) return fail("bytes follow the message");
  return h;
}

}  // namespace shell::instance
