// minisign signatures (Ed25519; the legacy form over the data itself and the
// prehashed form over its BLAKE2b-512 digest), verified with libgcrypt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace shell::update {

using Bytes = std::vector<unsigned char>;

// Strict base64 (standard alphabet, "=" padding to a multiple of four).
std::optional<Bytes> base64_decode(std::string_view text);
std::string base64_encode(const unsigned char* data, std::size_t size);

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": signed over the BLAKE2b-512 digest
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<unsigned char, 64> global_signature{};
};

// A minisign public-key file: an untrusted-comment line, then the key line.
Result<PublicKey> parse_public_key_file(std::string_view text);
// The same, given as base64 of the file (the form of the updater settings).
Result<PublicKey> parse_public_key(std::string_view base64_text);
// A minisign signature file: untrusted comment, signature, trusted comment,
// global signature.
Result<Signature> parse_signature_file(std::string_view text);
// The same, given as base64 of the file (the form of the feed).
Result<Signature> parse_signature(std::string_view base64_text);

// The longest data a legacy ("Ed") signature can be checked over: libgcrypt
// takes the message whole in one s-expression datum, which is 16 bits long.
// Prehashed signatures ("ED", minisign's default) have no such limit.
inline constexpr std::size_t max_legacy_size = 65535;

// The key ids match, the signature covers `data` and the global signature
// covers the signature and the trusted comment.
Status verify(const PublicKey& key, const Signature& sig, const unsigned char* data, std::size_t size);
// Only the global signature: the key ids match and it covers the signature and
// the trusted comment. What the comment says can then be believed without the
// data, though nothing is known of the data itself.
Status verify_trusted_comment(const PublicKey& key, const Signature& sig);
// Parses both base64 texts, then verifies.
Status verify(std::string_view pubkey_base64, std::string_view signature_base64, const Bytes& data);

// SHA-256 of the bytes, lower-case hex.
std::string sha256_hex(const unsigned char* data, std::size_t size);

// The key id as minisign prints it (hex of the little-endian number).
std::string key_id_text(const std::array<unsigned char, 8>& id);

}  // namespace shell::update
