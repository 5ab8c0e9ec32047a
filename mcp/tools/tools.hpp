// The tool registry of tovik-mcp: the records every tool module shares, the
// argument readers, the tree lookup and the routing of calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store.hpp"
#include "mcp/compact.hpp"

namespace tovik_mcp::tools {

// Objects the server builds are maps: nlohmann::json keeps keys sorted.
using Json = nlohmann::json;

struct ToolDef {
  std::string_view name;
  std::string_view description;
  Json input_schema;

  // {"description", "inputSchema", "name"}.
  Json to_json() const;
};

// Output too large to build whole, as the preview of a million moves is:
// it writes its text and its structured value straight into the reply.
class StreamedOutput {
 public:
  virtual ~StreamedOutput() = default;
  // The text, inside the JSON string the reply has opened for it.
  virtual void write_text(compact::Writer& out) const = 0;
  // The structured value.
  virtual void write_structured(compact::Writer& out) const = 0;
};

struct ToolOutput {
  std::string text;
  std::optional<Json> structured;
  // When set, the text and the structured value are written from it, and
  // the two members above stay empty.
  std::shared_ptr<const StreamedOutput> streamed;

  static ToolOutput create(std::string text, std::optional<Json> structured);
  static ToolOutput stream(std::shared_ptr<const StreamedOutput> streamed);
};

// A module's answer to a call: none when the name is not one of its tools,
// else the tool's output or its failure message.
using ToolResult = std::expected<ToolOutput, std::string>;
using CallOutcome = std::optional<ToolResult>;

// Schema pieces every module builds its definitions from: a property of
// TYPE ("string", "boolean", "number", "array") with its description, and the
// object schema of PROPERTIES with REQUIRED (left out when empty) and no
// additional properties.
Json property(std::string_view type, std::string_view description);
Json input_schema(Json properties, std::initializer_list<std::string_view> required);

// The fifteen definitions, module after module.
std::vector<ToolDef> definitions();
// Routes NAME to the module that owns it; "tovik has no tool named {}" when none does.
ToolResult call(std::string_view name, const Json& arguments);

// Argument readers: a value of the wrong type counts as missing.
std::expected<std::string, std::string> required_str(const Json& arguments, std::string_view key);
std::optional<std::string> optional_str(const Json& arguments, std::string_view key);
// A positive integer literal, else DEFAULT_VALUE.
std::uint64_t read_limit(const Json& arguments, std::string_view key, std::uint64_t default_value);
// JSON true only.
bool read_flag(const Json& arguments, std::string_view key);

// TEXT as a real path: made absolute against the working directory, links,
// "." and ".." resolved; it must exist. "~" means nothing special.
std::expected<std::filesystem::path, tovik_core::IoError> canonical_path(std::string_view text);

std::expected<tovik_core::Store, std::string> load_store();
// The tree a query names: by id, by exact name, then by folder. A tree whose
// root is a link now is refused: tovik never follows it; so is one at "/" or
// a system folder, in organize's words.
std::expected<const tovik_core::Tree*, std::string> resolve_tree(const tovik_core::Store& store,
                                                                 std::string_view query);
std::string now_rfc3339();

// RESULT's value, or the tool's failure text: PREFIX (as "tovik could not
// ...: ") followed by the error's own text.
template <typename T, typename E>
std::expected<T, std::string> or_fail(std::string_view prefix, std::expected<T, E> result) {
  if (!result) return std::unexpected(std::string(prefix) + result.error().to_string());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

}  // namespace tovik_mcp::tools
