// The shared records: trees with their modes, lock policies, locks and linked
// resources, their JSON forms in trees.json, and the model's judgement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/meeting_config.hpp"
#include "core/paths.hpp"

namespace tovik_core::types {

namespace fs = std::filesystem;

enum class Mode { AskFirst, AutoTidy, FreeRein };
enum class LockPolicy { AllLocked, AllUnlocked, AutoConfigure };

// "ask-first", "auto-tidy", "free-rein".
std::string_view to_string(Mode mode);
// "all-locked", "all-unlocked", "auto-configure".
std::string_view to_string(LockPolicy policy);
std::optional<Mode> parse_mode(std::string_view word);
std::optional<LockPolicy> parse_lock_policy(std::string_view word);

// The locked subtrees of a tree, kept in component order; a path equal to
// one already present (by components) is not added again.
struct Locks {
  std::set<fs::path, paths::PathLess> relative;

  // Whether REL equals or lies under a locked path; the empty lock locks all.
  bool is_locked(const fs::path& rel) const;
  // Removes the entry equal to REL by components, and no other; none is fine.
  void unlock(const fs::path& rel);

  // SUBPATH, as a person or an agent wrote it, in the form the locks and the
  // tending passes compare: "." components dropped, ".." folded into the
  // name before it, a path inside ROOT given absolutely (as written, or once
  // links are resolved) made relative. A path that needs none of this stays
  // as written; one that leaves the tree is refused.
  static Result<std::string> subpath_in_tree(const fs::path& root, const std::string& subpath);

  friend bool operator==(const Locks& a, const Locks& b);
};

struct ResourceIdentity {
  struct Url {
    std::string url;
    friend bool operator==(const Url&, const Url&) = default;
  };
  struct Repo {
    std::optional<std::string> remote;
    std::optional<fs::path> path;
    friend bool operator==(const Repo&, const Repo&) = default;
  };
  struct Path {
    fs::path path;
    friend bool operator==(const Path&, const Path&) = default;
  };
  struct Tree {
    std::string tree_id;
    friend bool operator==(const Tree&, const Tree&) = default;
  };
  std::variant<Url, Repo, Path, Tree> value;

  // What a user typed: a web address, a git working copy, or a path.
  static ResourceIdentity from_input(std::string_view typed);
  // Where the resource is on this device.
  std::string resolve() const;
  // How the agent documents and briefs name the resource.
  std::string reference() const;

  friend bool operator==(const ResourceIdentity&, const ResourceIdentity&) = default;
};

struct LinkedResource {
  std::string id;
  std::string label;
  ResourceIdentity identity;

  static LinkedResource create(std::string label, ResourceIdentity identity);

  friend bool operator==(const LinkedResource&, const LinkedResource&) = default;
};

struct Tree {
  std::string id;
  std::string name;
  fs::path root;
  Mode mode = Mode::AutoTidy;
  LockPolicy lock_policy = LockPolicy::AllUnlocked;
  Locks locks;
  std::uint64_t settle_secs = 600;
  std::vector<std::string> preferences;
  std::vector<LinkedResource> linked;
  std::optional<meetings::MeetingSourceConfig> meeting_source;

  // A new tree with a fresh id and every other field at its default.
  static Tree create(std::string name, fs::path root);

  friend bool operator==(const Tree&, const Tree&) = default;
};

enum class Verdict { Approve, Skip, Revise };

// The model's answer to a proposed plan; only ever read.
struct Judgment {
  Verdict verdict = Verdict::Approve;
  std::map<std::string, std::string> rename_folders;
};

// JSON forms.
void write_json(json::PrettyWriter& w, Mode mode);
void write_json(json::PrettyWriter& w, LockPolicy policy);
void write_json(json::PrettyWriter& w, const Locks& locks);
void write_json(json::PrettyWriter& w, const ResourceIdentity& identity);
void write_json(json::PrettyWriter& w, const LinkedResource& link);
void write_json(json::PrettyWriter& w, const Tree& tree);

json::Result<Mode> read_mode(const json::Value& v);
json::Result<LockPolicy> read_lock_policy(const json::Value& v);
json::Result<Locks> read_locks(const json::Value& v);
json::Result<ResourceIdentity> read_identity(const json::Value& v);
json::Result<LinkedResource> read_linked_resource(const json::Value& v);
json::Result<Tree> read_tree(const json::Value& v);

// trees.json: an array of trees.
json::Result<std::string> trees_to_json(const std::vector<Tree>& trees);
json::Result<std::vector<Tree>> trees_from_json(std::string_view text);

json::Result<Judgment> judgment_from_json(std::string_view text);

}  // namespace tovik_core::types

namespace tovik_core {
using types::LinkedResource;
using types::LockPolicy;
using types::Locks;
using types::Mode;
using types::ResourceIdentity;
using types::Tree;
}  // namespace tovik_core
