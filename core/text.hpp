// Text helpers shared by every module: UTF-8 checks and lossy decoding,
// Unicode white-space trimming, ASCII case folding.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik_core::text {

bool is_valid_utf8(std::string_view bytes);

// The text of BYTES with each maximal invalid UTF-8 sequence replaced by
// U+FFFD, the way a path or name is shown when it is not valid UTF-8.
std::string lossy_utf8(std::string_view bytes);
std::string lossy(const std::filesystem::path& path);

// Decodes one code point of valid UTF-8 at POS and advances POS past it;
// none (POS unchanged) when the bytes there are not a valid sequence.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);
// TEXT without Unicode white space at either end (TEXT must be valid UTF-8).
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);

std::string ascii_lower(std::string_view text);

// ITEMS with SEPARATOR between each two.
std::string join(const std::vector<std::string>& items, std::string_view separator);
// ITEMS as a sentence lists them: "a", "a and b", "a, b and c".
std::string and_list(const std::vector<std::string>& items);

// The longest prefix of TEXT of at most MAX_BYTES bytes that ends on a
// character boundary.
std::string_view prefix_on_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace tovik_core::text
