/*
 * Routes tool calls and builds the tool list by walking a fixed table of modules in order. Each
 * module offers a definitions function and a call function that answers nothing when the name is
 * not one of its own. The file also holds the helpers the modules share: schema builders, argument
 * readers that treat a value of the wrong type as missing, path canonicalization, store loading,
 * and tree lookup. resolve_tree runs the plain lookup in find_tree (id, then unique name, then
 * canonical folder) and then adds its refusals for link roots and system folders.
 */
#include "mcp/tools/tools.hpp"

#include <system_error>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/scan.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "mcp/tools/catchup.hpp"
#include "mcp/tools/locks.hpp"
#include "mcp/tools/meeting_tools.hpp"
#include "mcp/tools/reads.hpp"
#include "mcp/tools/search.hpp"
#include "mcp/tools/tend.hpp"

namespace tovik_mcp::tools {

namespace fs = std::filesystem;

namespace {

// call gives an empty optional for a name owned by another module, so routing can fall through to
// the next entry of kModules.
struct Module {
  std::vector<ToolDef> (*definitions)();
  CallOutcome (*call)(std::string_view, const Json&);
};

// The order of "tools/list" and of routing.
constexpr Module kModules[] = {
    {tend::definitions, tend::call},     {locks::definitions, locks::call},
    {reads::definitions, reads::call},   {meeting_tools::definitions, meeting_tools::call},
    {search::definitions, search::call}, {catchup::definitions, catchup::call},
};

// Gives null both when ARGUMENTS is not an object and when KEY is absent, so every reader treats
// non-object arguments like an empty object; for example, the string "a" has no member "a".
const Json* member(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

}  // namespace

Json ToolDef::to_json() const {
  return Json{{"name", name}, {"description", description}, {"inputSchema", input_schema}};
}

ToolOutput ToolOutput::create(std::string text, std::optional<Json> structured) {
  return ToolOutput{std::move(text), std::move(structured), nullptr};
}

ToolOutput ToolOutput::stream(std::shared_ptr<const StreamedOutput> streamed) {
  return ToolOutput{{}, std::nullopt, std::move(streamed)};
}

Json property(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

Json input_schema(Json properties, std::initializer_list<std::string_view> required) {
  Json schema{
      {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  // The "required" member is added only for a non-empty list, so a schema with no required keys
  // has no "required" member at all.
  if (required.size() != 0) schema["required"] = required;
  return schema;
}

// Concatenates in kModules order, so tend's definitions come first; nothing here checks for
// duplicate names across modules.
std::vector<ToolDef> definitions() {
  std::vector<ToolDef> all;
  for (const auto& module : kModules) {
    auto defs = module.definitions();
    all.insert(all.end(), std::make_move_iterator(defs.begin()),
               std::make_move_iterator(defs.end()));
  }
  return all;
}

// The first module that claims NAME wins, so a name claimed by two modules would always go to the
// earlier one in kModules.
ToolResult call(std::string_view name, const Json& arguments) {
  for (const auto& module : kModules)
    if (auto outcome = module.call(name, arguments)) return std::move(*outcome);
  return std::unexpected("tovik has no tool named " + std::string(name));
}

std::optional<std::string> optional_str(const Json& arguments, std::string_view key) {
  const Json* value = member(arguments, key);
  if (!value || !value->is_string()) return std::nullopt;
  // A string that trims to nothing counts as missing, like a wrong type; for example, a value of
  // only U+00A0 and U+3000 gives nullopt.
  const std::string_view trimmed = tovik_core::text::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<std::string, std::string> required_str(const Json& arguments, std::string_view key) {
  auto value = optional_str(arguments, key);
  if (!value) return std::unexpected("this tool needs a " + std::string(key) + ".");
  return std::move(*value);
}

std::uint64_t read_limit(const Json& arguments, std::string_view key, std::uint64_t default_value) {
  const Json* value = member(arguments, key);
  // Integer literals keep an integer type; a fraction or exponent makes a float.
  if (!value || !value->is_number_integer()) return default_value;
  // nlohmann stores parsed non-negative literals as unsigned and negative ones as signed, while an
  // int set in code is signed, so both branches are reachable; 0 and -3 both fall back to
  // DEFAULT_VALUE, and 12345678901 is kept.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n > 0 ? n : default_value;
  }
  const auto n = value->get<std::int64_t>();
  return n > 0 ? static_cast<std::uint64_t>(n) : default_value;
}

bool read_flag(const Json& arguments, std::string_view key) {
  const Json* value = member(arguments, key);
  // Only a JSON boolean true counts; the string "true" and the number 1 read as false.
  return value && value->is_boolean() && value->get<bool>();
}

std::expected<fs::path, tovik_core::IoError> canonical_path(std::string_view text) {
  // The system would read the path only up to a NUL: that names another place.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(
        tovik_core::IoError::from_text("file name contained an unexpected NUL byte"));
  std::error_code ec;
  // The error_code overload turns a missing path or a loop into an IoError instead of an
  // exception; canonical also requires that the path exist.
  fs::path path = fs::canonical(fs::path(text), ec);
  if (ec) return std::unexpected(tovik_core::IoError::from_errno(ec.value()));
  return path;
}

std::expected<tovik_core::Store, std::string> load_store() {
  auto store = tovik_core::Store::load();
  if (!store)
    return std::unexpected("tovik could not read its trees: " + store.error().to_string());
  return std::move(*store);
}

namespace {

// The lookup order is: id through store.get, then a scan for an exact name, then the query as a
// folder. An ambiguous name fails at once, before the folder step is tried. A query that
// canonical_path rejects (missing, or containing a NUL) simply ends in the no-match message.
std::expected<const tovik_core::Tree*, std::string> find_tree(const tovik_core::Store& store,
                                                              std::string_view query) {
  if (const auto* tree = store.get(query)) return tree;

  const tovik_core::Tree* named = nullptr;
  for (const auto& tree : store.trees) {
    if (tree.name != query) continue;
    if (named)
      return std::unexpected("more than one tree is named " + std::string(query) +
                             "; use its id (see list_trees).");
    named = &tree;
  }
  if (named) return named;

  if (const auto folder = canonical_path(query))
    if (const auto* tree = store.get_by_root(*folder)) return tree;
  return std::unexpected("no tree matches " + std::string(query) +
                         ". see list_trees, or adopt it in tovik first.");
}

}  // namespace

std::expected<const tovik_core::Tree*, std::string> resolve_tree(const tovik_core::Store& store,
                                                                 std::string_view query) {
  // The link and system-folder refusals apply however the tree was found, whether by id, by name
  // or by folder.
  const auto* tree = TOVIK_TRY(find_tree(store, query));
  // Roots are resolved when a tree is adopted: a link there now stands where
  // the tree's folder was, and what it points to is not the tree.
  if (tovik_core::files::folder_state(tree->root) == tovik_core::files::FolderState::Link)
    return std::unexpected("the folder of " + tree->name +
                           " is now a link, so tovik leaves it alone.");
  // A tree at "/" or a system folder, from an older or hand-written
  // trees.json, is neither walked nor written.
  if (auto allowed = tovik_core::scan::check_not_system_folder(tree->root); !allowed)
    return std::unexpected(allowed.error().to_string());
  return tree;
}

std::string now_rfc3339() {
  return tovik_core::clock::now_rfc3339();
}

}  // namespace tovik_mcp::tools
