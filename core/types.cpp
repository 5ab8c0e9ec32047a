/*
 * Holds the tree records, their JSON forms and the helpers that turn typed paths and resources
 * into stored form. Writers emit each field in a fixed order through json::PrettyWriter. Readers
 * fill a default-constructed record through json::read_record with one table entry per field.
 * Enums travel as words whose position in the kModes, kPolicies, kIdentityKinds and kVerdicts
 * tables is the enum value. ResourceIdentity comes from user input, reading a working copy's
 * remote out of .git/config. Locks::subpath_in_tree puts a written subpath into the form that lock
 * checks compare.
 */
#include "core/types.hpp"

#include <algorithm>
#include <system_error>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace tovik_core::types {

namespace {

// ABSOLUTE made relative to ROOT when it lies inside it, as written or once
// links are resolved; none otherwise.
std::optional<fs::path> relative_to_root(const fs::path& root, const fs::path& absolute) {
  // A root spelled the same way matches by components with no filesystem access; only otherwise
  // are both sides resolved, and a failure to resolve ABSOLUTE gives none.
  if (paths::has_component_prefix(absolute, root))
    return paths::strip_component_prefix(absolute, root);
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  const fs::path real_root = paths::canonical_or_given(root);
  if (!ec && paths::has_component_prefix(resolved, real_root))
    return paths::strip_component_prefix(resolved, real_root);
  return std::nullopt;
}

// Each word's position is its enum value: parse_word returns the index and to_string indexes back.
// These lists must keep the declaration order of Mode, LockPolicy, the ResourceIdentity variant
// and Verdict, and the words are what trees.json stores.
constexpr std::string_view kModes[] = {"ask-first", "auto-tidy", "free-rein"};
constexpr std::string_view kPolicies[] = {"all-locked", "all-unlocked", "auto-configure"};
constexpr std::string_view kIdentityKinds[] = {"url", "repo", "path", "tree"};
constexpr std::string_view kVerdicts[] = {"approve", "skip", "revise"};

template <typename Enum>
std::optional<Enum> parse_word(std::string_view word, std::span<const std::string_view> words) {
  std::size_t index = 0;
  for (auto w : words) {
    if (w == word) return static_cast<Enum>(index);
    ++index;
  }
  return std::nullopt;
}

using json::field;

json::Result<fs::path> read_path(const json::Value& v) {
  return fs::path(TOVIK_TRY(json::read_string(v)));
}

json::Result<std::optional<std::string>> read_optional_string(const json::Value& v) {
  // JSON null becomes an empty optional; any other non-string fails in json::read_string.
  if (v.is_null()) return std::optional<std::string>{};
  return std::optional<std::string>(TOVIK_TRY(json::read_string(v)));
}

json::Result<std::optional<fs::path>> read_optional_path(const json::Value& v) {
  if (v.is_null()) return std::optional<fs::path>{};
  return std::optional<fs::path>(TOVIK_TRY(read_path(v)));
}

json::Result<std::vector<std::string>> read_string_list(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v.items) out.push_back(TOVIK_TRY(json::read_string(item)));
  return out;
}

// The url of the remote "origin" in a git config text, else the first url
// of any other remote.
std::optional<std::string> remote_from_git_config(std::string_view config) {
  std::optional<std::string> current_remote;
  std::optional<std::string> fallback;
  std::size_t pos = 0;
  // A section header clears the current remote and sets it only for the form [remote "NAME"],
  // taking NAME from between the 9-byte opening and the 2-byte closing. Inside a remote section, a
  // key trimmed and matched case-insensitively to url gives a value: origin's returns at once, and
  // another remote's is kept only if none was kept before. For [remote "up"] url = a then [remote
  // "origin"] url = b the result is b; without the origin section it is a.
  while (pos <= config.size()) {
    std::size_t end = config.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = config.size();
    std::string_view line = config.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r' && !last) line.remove_suffix(1);
    line = text::trim(line);
    pos = end + 1;
    if (line.starts_with('[')) {
      current_remote.reset();
      if (line.size() >= 11 && line.starts_with("[remote \"") && line.ends_with("\"]"))
        current_remote = std::string(line.substr(9, line.size() - 11));
    } else if (current_remote) {
      const std::size_t eq = line.find('=');
      if (eq != std::string_view::npos &&
          text::ascii_lower(text::trim(line.substr(0, eq))) == "url") {
        std::string value(text::trim(line.substr(eq + 1)));
        if (*current_remote == "origin") return value;
        if (!fallback) fallback = std::move(value);
      }
    }
    if (last) break;
  }
  return fallback;
}

}  // namespace

std::string_view to_string(Mode mode) {
  return kModes[static_cast<int>(mode)];
}
std::string_view to_string(LockPolicy policy) {
  return kPolicies[static_cast<int>(policy)];
}
std::optional<Mode> parse_mode(std::string_view word) {
  return parse_word<Mode>(word, kModes);
}
std::optional<LockPolicy> parse_lock_policy(std::string_view word) {
  return parse_word<LockPolicy>(word, kPolicies);
}

bool Locks::is_locked(const fs::path& rel) const {
  for (const auto& locked : relative)
    if (paths::has_component_prefix(rel, locked)) return true;
  return false;
}

void Locks::unlock(const fs::path& rel) {
  relative.erase(rel);
}

Result<std::string> Locks::subpath_in_tree(const fs::path& root, const std::string& subpath) {
  const auto refused = [&] {
    return std::unexpected(TovikError::other(
        "the subpath " + subpath + " leaves the tree; pass a path inside it, relative to its root."));
  };
  fs::path path(subpath);
  bool rewritten = false;
  // An absolute SUBPATH is accepted only when relative_to_root places it under ROOT, and it is
  // then always rebuilt from its parts.
  if (path.is_absolute()) {
    const auto relative = relative_to_root(root, path);
    if (!relative) return refused();
    path = *relative;
    rewritten = true;
  }
  // Split by hand: paths::components drops an inner "." without a word, and
  // a path that had one is rewritten.
  std::vector<std::string_view> kept;
  const std::string& text = path.native();
  // Walks the slash-separated parts with a stack: "." is dropped, ".." pops the name before it,
  // and a ".." with nothing to pop leaves the tree and is refused. For "a/./b/../c" the result is
  // "a/c"; "a/../.." is refused.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    const std::string_view part = std::string_view(text).substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") {
      rewritten = true;
      if (part == "..") {
        if (kept.empty()) return refused();
        kept.pop_back();
      }
      continue;
    }
    kept.push_back(part);
  }
  // A path that needed no change keeps its original spelling rather than being rejoined.
  if (!rewritten) return subpath;
  std::string joined;
  for (const auto part : kept) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

bool operator==(const Locks& a, const Locks& b) {
  // Walks both sets in PathLess order and compares native spellings, so paths equal by components
  // but spelled differently compare unequal.
  return std::equal(a.relative.begin(), a.relative.end(), b.relative.begin(), b.relative.end(),
                    [](const fs::path& x, const fs::path& y) { return x.native() == y.native(); });
}

ResourceIdentity ResourceIdentity::from_input(std::string_view typed) {
  if (typed.starts_with("http://") || typed.starts_with("https://"))
    return {Url{std::string(typed)}};
  const fs::path path{std::string(typed)};
  // A .git entry marks a git working copy; the Repo keeps the path even when no remote is found.
  if (files::exists(path / ".git")) {
    std::optional<std::string> remote;
    // A git config is small; a huge file there is not read into memory.
    constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;
    // Reads at most kMaxConfigBytes + 1 bytes and gives files::as_text the limit; when it yields
    // no text the remote stays empty.
    if (auto config =
            files::as_text(files::read_file_prefix(path / ".git" / "config", kMaxConfigBytes + 1),
                           kMaxConfigBytes))
      remote = remote_from_git_config(*config);
    return {Repo{std::move(remote), path}};
  }
  return {Path{path}};
}

std::string ResourceIdentity::resolve() const {
  return std::visit(
      [](const auto& id) -> std::string {
        using T = std::decay_t<decltype(id)>;
        if constexpr (std::is_same_v<T, Url>) {
          return id.url;
        } else if constexpr (std::is_same_v<T, Repo>) {
          // Here the local copy wins while its path still exists, then the remote; reference below
          // reverses that order, preferring the remote.
          if (id.path && files::exists(*id.path)) return text::lossy(*id.path);
          if (id.remote) return *id.remote;
          return "(repository not found on this device)";
        } else if constexpr (std::is_same_v<T, Path>) {
          return text::lossy(id.path);
        } else {
          return "tree " + id.tree_id;
        }
      },
      value);
}

std::string ResourceIdentity::reference() const {
  return std::visit(
      [](const auto& id) -> std::string {
        using T = std::decay_t<decltype(id)>;
        if constexpr (std::is_same_v<T, Url>) {
          return id.url;
        } else if constexpr (std::is_same_v<T, Repo>) {
          if (id.remote) return *id.remote;
          if (id.path) return text::lossy(*id.path);
          return "(repository)";
        } else if constexpr (std::is_same_v<T, Path>) {
          return text::lossy(id.path);
        } else {
          return "tree " + id.tree_id;
        }
      },
      value);
}

// Each call draws a fresh id from ids::new_uuid_v4, so two links with the same label and identity
// still differ under operator==.
LinkedResource LinkedResource::create(std::string label, ResourceIdentity identity) {
  return LinkedResource{ids::new_uuid_v4(), std::move(label), std::move(identity)};
}

Tree Tree::create(std::string name, fs::path root) {
  Tree tree;
  tree.id = ids::new_uuid_v4();
  tree.name = std::move(name);
  tree.root = std::move(root);
  return tree;
}

// ---- writing ----

void write_json(json::PrettyWriter& w, Mode mode) {
  w.string(to_string(mode));
}
void write_json(json::PrettyWriter& w, LockPolicy policy) {
  w.string(to_string(policy));
}

void write_json(json::PrettyWriter& w, const Locks& locks) {
  w.begin_object();
  w.key("relative");
  w.begin_array();
  // Paths are written in the set's PathLess order, one array entry each.
  for (const auto& p : locks.relative) w.path(p.native());
  w.end_array();
  w.end_object();
}

void write_json(json::PrettyWriter& w, const ResourceIdentity& identity) {
  w.begin_object();
  w.key("kind");
  // The kind tag is written before that variant's fields, and read_identity reads the tag first. A
  // Repo writes null for a missing path, and optional_string handles a missing remote.
  std::visit(
      [&](const auto& id) {
        using T = std::decay_t<decltype(id)>;
        if constexpr (std::is_same_v<T, ResourceIdentity::Url>) {
          w.string("url");
          w.key("url");
          w.string(id.url);
        } else if constexpr (std::is_same_v<T, ResourceIdentity::Repo>) {
          w.string("repo");
          w.key("remote");
          w.optional_string(id.remote);
          w.key("path");
          if (id.path)
            w.path(id.path->native());
          else
            w.null();
        } else if constexpr (std::is_same_v<T, ResourceIdentity::Path>) {
          w.string("path");
          w.key("path");
          w.path(id.path.native());
        } else {
          w.string("tree");
          w.key("tree_id");
          w.string(id.tree_id);
        }
      },
      identity.value);
  w.end_object();
}

void write_json(json::PrettyWriter& w, const LinkedResource& link) {
  w.begin_object();
  w.key("id");
  w.string(link.id);
  w.key("label");
  w.string(link.label);
  w.key("identity");
  write_json(w, link.identity);
  w.end_object();
}

// Every field is written, defaults included, under the names read_tree looks up; a missing meeting
// source is written as null.
void write_json(json::PrettyWriter& w, const Tree& tree) {
  w.begin_object();
  w.key("id");
  w.string(tree.id);
  w.key("name");
  w.string(tree.name);
  w.key("root");
  w.path(tree.root.native());
  w.key("mode");
  write_json(w, tree.mode);
  w.key("lock_policy");
  write_json(w, tree.lock_policy);
  w.key("locks");
  write_json(w, tree.locks);
  w.key("settle_secs");
  w.number(tree.settle_secs);
  w.key("preferences");
  w.begin_array();
  for (const auto& p : tree.preferences) w.string(p);
  w.end_array();
  w.key("linked");
  w.begin_array();
  for (const auto& link : tree.linked) write_json(w, link);
  w.end_array();
  w.key("meeting_source");
  if (tree.meeting_source)
    meetings::write_json(w, *tree.meeting_source);
  else
    w.null();
  w.end_object();
}

// The whole list is one JSON array; finish yields the text or the writer's error.
json::Result<std::string> trees_to_json(const std::vector<Tree>& trees) {
  json::PrettyWriter w;
  w.begin_array();
  for (const auto& tree : trees) write_json(w, tree);
  w.end_array();
  return std::move(w).finish();
}

// ---- reading ----

json::Result<Mode> read_mode(const json::Value& v) {
  // read_variant gives the word's index in kModes, which casts to Mode because the two orders
  // match.
  return static_cast<Mode>(TOVIK_TRY(json::read_variant(v, "enum Mode", kModes)));
}

json::Result<LockPolicy> read_lock_policy(const json::Value& v) {
  return static_cast<LockPolicy>(TOVIK_TRY(json::read_variant(v, "enum LockPolicy", kPolicies)));
}

json::Result<Locks> read_locks(const json::Value& v) {
  Locks locks;
  TOVIK_TRY_VOID(json::read_record(
      v, "struct Locks", {{"relative", true, [&](const json::Value& list) -> json::Result<void> {
                             if (!list.is_array())
                               return std::unexpected(json::invalid_type(list, "a sequence"));
                             // Earlier entries are cleared first; paths that PathLess holds equal
                             // collapse to one entry on insert.
                             locks.relative.clear();
                             for (const auto& item : list.items)
                               locks.relative.insert(TOVIK_TRY(read_path(item)));
                             return {};
                           }}}));
  return locks;
}

json::Result<ResourceIdentity> read_identity(const json::Value& v) {
  // Anything but an object fails before the tag is looked up.
  if (!v.is_object())
    return std::unexpected(json::invalid_type(v, "internally tagged enum ResourceIdentity"));
  auto read = [&]() -> json::Result<ResourceIdentity> {
    // The tag's index in kIdentityKinds picks the variant, and a failed read_tag returns from the
    // lambda before the switch. The default case reads the fourth kind, tree.
    const std::size_t kind = TOVIK_TRY(json::read_tag(v, "kind", kIdentityKinds));
    switch (kind) {
      case 0: {
        ResourceIdentity::Url url;
        // Each variant reads only its own fields from the same object; the trailing argument names
        // the tag member that sits beside them.
        TOVIK_TRY_VOID(json::read_record(v, "struct variant ResourceIdentity::Url",
                                         {field("url", true, url.url, json::read_string)}, "kind"));
        return ResourceIdentity{url};
      }
      case 1: {
        ResourceIdentity::Repo repo;
        TOVIK_TRY_VOID(json::read_record(v, "struct variant ResourceIdentity::Repo",
                                         {field("remote", false, repo.remote, read_optional_string),
                                          field("path", false, repo.path, read_optional_path)},
                                         "kind"));
        return ResourceIdentity{repo};
      }
      case 2: {
        ResourceIdentity::Path path;
        TOVIK_TRY_VOID(json::read_record(v, "struct variant ResourceIdentity::Path",
                                         {field("path", true, path.path, read_path)}, "kind"));
        return ResourceIdentity{path};
      }
      default: {
        ResourceIdentity::Tree tree;
        TOVIK_TRY_VOID(json::read_record(v, "struct variant ResourceIdentity::Tree",
                                         {field("tree_id", true, tree.tree_id, json::read_string)},
                                         "kind"));
        return ResourceIdentity{tree};
      }
    }
  };
  auto identity = read();
  // An error from any step is passed through json::at_end_of with V before it returns.
  if (!identity) return std::unexpected(json::at_end_of(v, identity.error()));
  return identity;
}

json::Result<LinkedResource> read_linked_resource(const json::Value& v) {
  LinkedResource link;
  TOVIK_TRY_VOID(json::read_record(v, "struct LinkedResource",
                                   {field("id", true, link.id, json::read_string),
                                    field("label", true, link.label, json::read_string),
                                    field("identity", true, link.identity, read_identity)}));
  return link;
}

json::Result<Tree> read_tree(const json::Value& v) {
  // TREE starts from the defaults of struct Tree, so a field read_record leaves unset keeps
  // AutoTidy, AllUnlocked, 600 settle seconds, an empty list or no meeting source.
  Tree tree;
  auto read_links = [](const json::Value& list) -> json::Result<std::vector<LinkedResource>> {
    if (!list.is_array()) return std::unexpected(json::invalid_type(list, "a sequence"));
    std::vector<LinkedResource> out;
    for (const auto& item : list.items) out.push_back(TOVIK_TRY(read_linked_resource(item)));
    return out;
  };
  auto read_source =
      [](const json::Value& f) -> json::Result<std::optional<meetings::MeetingSourceConfig>> {
    // A null meeting_source means none, not an error.
    if (f.is_null()) return std::optional<meetings::MeetingSourceConfig>{};
    return std::optional(TOVIK_TRY(meetings::read_meeting_source_config(f)));
  };
  TOVIK_TRY_VOID(json::read_record(
      v, "struct Tree",
      {field("id", true, tree.id, json::read_string),
       field("name", true, tree.name, json::read_string), field("root", true, tree.root, read_path),
       field("mode", false, tree.mode, read_mode),
       field("lock_policy", false, tree.lock_policy, read_lock_policy),
       field("locks", false, tree.locks, read_locks),
       field("settle_secs", false, tree.settle_secs, json::read_u64),
       field("preferences", false, tree.preferences, read_string_list),
       field("linked", false, tree.linked, read_links),
       field("meeting_source", false, tree.meeting_source, read_source)}));
  return tree;
}

json::Result<std::vector<Tree>> trees_from_json(std::string_view text) {
  return json::read_document(text, [](const json::Value& v) -> json::Result<std::vector<Tree>> {
    if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
    std::vector<Tree> trees;
    // Reserves one slot per array item; the first tree that fails to read ends the whole read with
    // its error.
    trees.reserve(v.items.size());
    for (const auto& item : v.items) trees.push_back(TOVIK_TRY(read_tree(item)));
    return trees;
  });
}

json::Result<Judgment> judgment_from_json(std::string_view text) {
  return json::read_document(text, [](const json::Value& v) -> json::Result<Judgment> {
    // Fields read_record leaves unset keep Judgment's defaults: Approve and no renames.
    Judgment judgment;
    auto read_verdict = [](const json::Value& f) -> json::Result<Verdict> {
      return static_cast<Verdict>(TOVIK_TRY(json::read_variant(f, "enum Verdict", kVerdicts)));
    };
    auto read_renames =
        [](const json::Value& f) -> json::Result<std::map<std::string, std::string>> {
      // rename_folders must be an object whose values are all strings; keys are kept as written.
      if (!f.is_object()) return std::unexpected(json::invalid_type(f, "a map"));
      std::map<std::string, std::string> out;
      // A key given twice keeps its later value.
      for (const auto& m : f.members) out[m.key] = TOVIK_TRY(json::read_string(m.value));
      return out;
    };
    TOVIK_TRY_VOID(
        json::read_record(v, "struct Judgment",
                          {field("verdict", false, judgment.verdict, read_verdict),
                           field("rename_folders", false, judgment.rename_folders, read_renames)}));
    return judgment;
  });
}

}  // namespace tovik_core::types
