// Digests of bytes, for recognising a text again without keeping it.
#pragma once

#include <string>
#include <string_view>

namespace tovik_core::digest {

// The SHA-256 digest of BYTES as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tovik_core::digest
