// The compact JSON text of a reply, written straight into the reply line:
// byte for byte what nlohmann's dump(-1) with invalid UTF-8 replaced gives,
// at the speed a preview of a million moves needs.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tovik_mcp::compact {

// Appends VALUE to OUT as Json::dump(-1, ' ', false, replace) would write it.
void write_json(std::string& out, const nlohmann::json& value);

// A reply written as it is made: its text gathers in a buffer that goes to
// the file descriptor whenever it holds a chunk, so a reply of hundreds of
// megabytes never sits whole in memory. Without a descriptor the whole text
// stays in memory. A failed write drops everything after it.
class Writer {
 public:
  Writer() = default;
  explicit Writer(int fd) : fd_(fd) {}

  // JSON text that is written as it stands: punctuation, keys, literals.
  Writer& raw(std::string_view json);
  // TEXT as one JSON string, quotes included.
  Writer& string(std::string_view text);
  // TEXT as part of a JSON string whose quotes the caller writes. A string
  // given in parts reads as the whole would when each part begins or ends
  // with an ASCII character: invalid UTF-8 is then replaced alike.
  Writer& string_part(std::string_view text);
  Writer& value(const nlohmann::json& value);

  // Sends what the buffer holds; the first failure of any write so far.
  std::expected<void, tovik_core::IoError> flush();
  // Everything written, when there is no descriptor.
  const std::string& text() const { return buffer_; }

 private:
  void written();

  std::optional<int> fd_;
  std::string buffer_;
  std::optional<tovik_core::IoError> failure_;
};

}  // namespace tovik_mcp::compact
