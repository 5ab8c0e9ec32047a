/*
 * Hashes bytes with OpenSSL's one-shot SHA256 and spells the result in hex.
 */
#include "core/digest.hpp"

#include <openssl/sha.h>

namespace tovik_core::digest {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (const unsigned char byte : digest) {
    // The high nibble is written first, so a byte 0x3a becomes "3a".
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

}  // namespace tovik_core::digest
