/*
 * Checks, repairs and walks UTF-8 text, plus a few byte-level string helpers.
 * valid_sequence_length holds the single rule for well-formed UTF-8 and, on failure, reports how
 * many bytes the bad stretch spans. is_valid_utf8, lossy_utf8 and decode_utf8 are built on it, and
 * trim walks code points through decode_utf8. ascii_run_end lets the scanners skip plain ASCII
 * before checking each multi-byte sequence.
 */
#include "core/text.hpp"

#include <cstdint>
#include <cstring>

namespace tovik_core::text {

namespace {

// Length of the valid UTF-8 sequence at POS, or 0 with INVALID_LEN set to the
// length of the maximal invalid subpart (at least 1).
std::size_t valid_sequence_length(std::string_view s, std::size_t pos, std::size_t& invalid_len) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  invalid_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Four lead bytes narrow the second byte's range so only the shortest encoding passes: E0 needs
  // A0..BF (E0 80 80 would be an overlong U+0000), ED stops at 9F (ED A0 80 would be the surrogate
  // U+D800), F0 needs 90..BF and F4 stops at 8F (F4 90 80 80 would exceed U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5..FF never start a sequence, so invalid_len stays 1.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end reports the lead plus the continuation bytes already checked,
    // so E2 82 at the end gives invalid_len 2 and one replacement for both.
    if (pos + k >= s.size()) {
      invalid_len = k;
      return 0;
    }
    const unsigned char b = byte(pos + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      invalid_len = k;
      return 0;
    }
  }
  return need + 1;
}

// The end of the run of ASCII bytes that starts at POS, eight bytes at a
// time: most text is ASCII, and replies and scans pass millions of bytes.
std::size_t ascii_run_end(std::string_view s, std::size_t pos) {
  for (; pos + 8 <= s.size(); pos += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + pos, 8);
    // A set high bit in any of the eight bytes ends the fast loop; memcpy reads the word with no
    // alignment requirement, and the byte loop below finds the exact stop.
    if (word & 0x8080808080808080ULL) break;
  }
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t invalid = 0;
  for (std::size_t i = ascii_run_end(bytes, 0); i < bytes.size(); i = ascii_run_end(bytes, i)) {
    const std::size_t n = valid_sequence_length(bytes, i, invalid);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  // Valid input is copied whole, with no per-sequence rebuilding.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t invalid = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = valid_sequence_length(bytes, i, invalid);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping the whole invalid subpart yields one U+FFFD per maximal bad stretch: E2 82 41
      // becomes U+FFFD then A.
      i += invalid;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string lossy(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  std::size_t invalid = 0;
  const std::size_t n = valid_sequence_length(text, pos, invalid);
  if (n == 0) return std::nullopt;
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[pos + k]));
  };
  char32_t cp;
  switch (n) {
    case 1:
      cp = b(0);
      break;
    case 2:
      // Each case drops the lead's length bits and each continuation byte's 10 prefix: C3 A9 gives
      // (0x03 << 6) | 0x29 = U+00E9.
      cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    default:
      cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  pos += n;
  return cp;
}

// Writes one to four bytes chosen by the range of CP, the inverse of decode_utf8: U+20AC gives E2
// 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  // The White_Space property is a short, stable list.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const auto cp = decode_utf8(text, next);
    if (!cp || !is_white_space(*cp)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes to the lead of the last character and decodes it; it is
    // trimmed only if it is white space and its decoding ends exactly at END, so a stray trailing
    // byte stops the trim. For a followed by E3 80 80 (U+3000), START walks from 3 to 1 and END
    // becomes 1.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    const auto cp = decode_utf8(text, next);
    if (!cp || next != end || !is_white_space(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
  return trim(text).empty();
}

std::string ascii_lower(std::string_view text) {
  // Only A..Z change; bytes at 0x80 and above are kept, so UTF-8 input stays valid.
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view prefix_on_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // TEXT[END] is the first byte left out; while it is a continuation byte the cut would split a
  // character, so END backs up to its lead. For C3 A9 with MAX_BYTES 1, END falls to 0 and the
  // result is empty.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string and_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace tovik_core::text
