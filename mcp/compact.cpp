/*
 * Writes compact JSON text straight into a string, matching nlohmann's dump(-1) with invalid UTF-8
 * replaced, and backs a Writer that gathers such text and sends it to a descriptor in chunks.
 * write_json walks objects and arrays itself, escaping valid UTF-8 strings by a fast path and
 * leaving invalid text, numbers, booleans and null to the library's dump. Each Writer append calls
 * written, which flushes once the buffer reaches kChunk; the first write failure is kept, and
 * later flushes skip writing and discard the buffer.
 */
#include "mcp/compact.hpp"

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace tovik_mcp::compact {

namespace {

using nlohmann::json;

// A reply goes out in chunks of this size: few system calls, little memory.
constexpr std::size_t kChunk = 256u << 10;

// The content of the JSON string TEXT, without its quotes.
void write_string_content(std::string& out, std::string_view text) {
  // Only text that is not UTF-8 needs the library's replacement rules.
  if (tovik_core::text::is_valid_utf8(text)) {
    // Valid UTF-8 needs no replacement, so escaping can skip building a json value.
    tovik_core::json::write_escaped_content(out, text);
    return;
  }
  const std::string quoted =
      json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
  // dump wraps the string in quotes; the first and last bytes are dropped.
  out.append(quoted, 1, quoted.size() - 2);
}

void write_string(std::string& out, std::string_view text) {
  out += '"';
  write_string_content(out, text);
  out += '"';
}

}  // namespace

void write_json(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      // The object's own iteration order is the order dump writes its keys in, so the output
      // matches.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_string(out, it.key());
        out += ':';
        write_json(out, it.value());
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        write_json(out, item);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    default:
      // Numbers, booleans and null use the library's formatting, so values like -0.0 and 1e300
      // come out exactly as dump writes them.
      out += value.dump(-1, ' ', false, json::error_handler_t::replace);
      return;
  }
}

Writer& Writer::raw(std::string_view json) {
  buffer_ += json;
  written();
  return *this;
}

Writer& Writer::string(std::string_view text) {
  write_string(buffer_, text);
  written();
  return *this;
}

Writer& Writer::string_part(std::string_view text) {
  write_string_content(buffer_, text);
  written();
  return *this;
}

Writer& Writer::value(const json& value) {
  write_json(buffer_, value);
  written();
  return *this;
}

void Writer::written() {
  // With a descriptor, a flush happens once the buffer holds 256 KiB; its result is dropped here
  // but a failure stays in failure_ for the next explicit flush.
  if (fd_ && buffer_.size() >= kChunk) (void)flush();
}

std::expected<void, tovik_core::IoError> Writer::flush() {
  // Once a write has failed, nothing more is sent.
  if (fd_ && !failure_ && !buffer_.empty()) {
    if (auto sent = tovik_core::files::write_to_fd(*fd_, buffer_); !sent)
      failure_ = std::move(sent.error());
  }
  // The buffer is cleared whether the write succeeded or failed, so memory stays bounded after a
  // failure; without a descriptor it is kept as text().
  if (fd_) buffer_.clear();
  if (failure_) return std::unexpected(*failure_);
  return {};
}

}  // namespace tovik_mcp::compact
