#include "mcp/compact.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

namespace tovik_mcp::compact {

namespace {

using nlohmann::json;

void write_string(std::string& out, const std::string& text) {
  // Only text that is not UTF-8 needs the library's replacement rules.
  if (tovik_core::text::is_valid_utf8(text))
    tovik_core::json::write_escaped(out, text);
  else
    out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void write_json(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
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
      out += value.dump(-1, ' ', false, json::error_handler_t::replace);
      return;
  }
}

}  // namespace tovik_mcp::compact
