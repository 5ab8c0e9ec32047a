/*
 * Builds a version-4 UUID from 16 bytes of the kernel's random source, sets the version and
 * variant bits, and writes it as lower-case hex in 8-4-4-4-12 groups.
 */
#include "core/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tovik_core::ids {

std::string new_uuid_v4() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, or be interrupted by a signal, which is retried.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("internal error: the system's random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  // The high nibble of byte 6 becomes 4 for the version, and the top two bits of byte 8 become 10
  // for the variant.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace tovik_core::ids
