#include "minisign.hpp"

#include <gcrypt.h>

#include <cstring>
#include <mutex>

namespace shell::update {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Lines split on "\n", each without a final "\r"; a final empty line (the file's
// last newline) is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto at = text.find('\n');
    auto line = text.substr(0, at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

void init_gcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    // Only public data passes through here: no secure memory (and so no warning about it).
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

struct Sexp {
  gcry_sexp_t p = nullptr;
  ~Sexp() { gcry_sexp_release(p); }
};

bool ed25519_verify(const std::array<unsigned char, 32>& key, const unsigned char* sig, const unsigned char* msg,
                    std::size_t size) {
  // gcrypt's s-expressions hold at most 65535 bytes in one datum (and abort
  // past that), so a longer message can never be handed to it.
  if (size > max_legacy_size) return false;
  init_gcrypt();
  Sexp k, d, s;
  if (gcry_sexp_build(&k.p, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32, key.data()) ||
      gcry_sexp_build(&d.p, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))", static_cast<int>(size),
                      msg) ||
      gcry_sexp_build(&s.p, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, sig, 32, sig + 32))
    return false;
  return gcry_pk_verify(s.p, d.p, k.p) == 0;
}

}  // namespace

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    if (pad == 1 && text[i + 3] != '=') return std::nullopt;
    const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    // Unused bits of the last group must be zero, so that one text means one value.
    if ((pad == 1 && (n & 0xff)) || (pad == 2 && (n & 0xffff))) return std::nullopt;
    out.push_back(static_cast<unsigned char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(n >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(n));
  }
  return out;
}

std::string base64_encode(const unsigned char* data, std::size_t size) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    unsigned n = unsigned(data[i]) << 16;
    if (i + 1 < size) n |= unsigned(data[i + 1]) << 8;
    if (i + 2 < size) n |= data[i + 2];
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += i + 1 < size ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < size ? abc[n & 63] : '=';
  }
  return out;
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix)
    return fail("public key: not a minisign public-key file");
  auto bytes = base64_decode(lines[1]);
  if (!bytes || bytes->size() != 42) return fail("public key: the key line is not base64 of 42 bytes");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("public key: unknown algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<PublicKey> parse_public_key(std::string_view base64_text) {
  auto file = base64_decode(base64_text);
  if (!file) return fail("public key: not base64");
  return parse_public_key_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<Signature> parse_signature_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4) return fail("signature: not a minisign signature file");
  if (lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix)
    return fail("signature: no untrusted comment line");
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return fail("signature: the signature line is not base64 of 74 bytes");
  Signature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') out.prehashed = false;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') out.prehashed = true;
  else return fail("signature: unknown algorithm");
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  if (lines[2].substr(0, trusted_prefix.size()) != trusted_prefix) return fail("signature: no trusted comment line");
  out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("signature: the global signature is not base64 of 64 bytes");
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Result<Signature> parse_signature(std::string_view base64_text) {
  auto file = base64_decode(base64_text);
  if (!file) return fail("signature: not base64");
  return parse_signature_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Status verify(const PublicKey& key, const Signature& sig, const unsigned char* data, std::size_t size) {
  if (key.key_id != sig.key_id)
    return fail("signature: made with key " + key_id_text(sig.key_id) + ", expected " + key_id_text(key.key_id));
  if (sig.prehashed) {
    init_gcrypt();
    unsigned char digest[64];
    gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest, data, size);
    if (!ed25519_verify(key.key, sig.signature.data(), digest, sizeof digest))
      return fail("signature: does not match the data");
  } else if (size > max_legacy_size) {
    return fail("signature: the legacy form covers at most " + std::to_string(max_legacy_size) +
                " bytes here; sign the package prehashed (minisign's default)");
  } else if (!ed25519_verify(key.key, sig.signature.data(), data, size)) {
    return fail("signature: does not match the data");
  }
  return verify_trusted_comment(key, sig);
}

Status verify_trusted_comment(const PublicKey& key, const Signature& sig) {
  if (key.key_id != sig.key_id)
    return fail("signature: made with key " + key_id_text(sig.key_id) + ", expected " + key_id_text(key.key_id));
  Bytes global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key.key, sig.global_signature.data(), global.data(), global.size()))
    return fail("signature: the trusted comment is not signed");
  return {};
}

Status verify(std::string_view pubkey_base64, std::string_view signature_base64, const Bytes& data) {
  auto key = parse_public_key(pubkey_base64);
  if (!key) return fail(key.error().message);
  auto sig = parse_signature(signature_base64);
  if (!sig) return fail(sig.error().message);
  return verify(*key, *sig, data.data(), data.size());
}

std::string key_id_text(const std::array<unsigned char, 8>& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = id.size(); i-- > 0;) {
    out += hex[id[i] >> 4];
    out += hex[id[i] & 15];
  }
  return out;
}

std::string sha256_hex(const unsigned char* data, std::size_t size) {
  init_gcrypt();
  std::array<unsigned char, 32> digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), data, size);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace shell::update
