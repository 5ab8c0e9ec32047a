/*
 * Builds the JSON the pages read from core records: trees, settings, proposals, planned actions,
 * receipts, daemon status, conflicts and history. It also holds the three view commands
 * get_overview, get_changes and daemon_status. Every object is built through Object, so its
 * members come out in the order they are added. Change rows join the history feed with the trees'
 * current names and with each change's undo state, which is gathered from this run's daemon
 * reports, the set of undos in progress and the remembered record. A busy store or proposals guard
 * answers a busy text. A busy status guard gives an empty conflict list in the overview but a busy
 * answer from daemon_status.
 */
#include "app/views.hpp"

#include <array>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/clock.hpp"
#include "core/meetings.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tovik_app_lib {

namespace fs = std::filesystem;
namespace engine = tovik_core::engine;
namespace meetings = tovik_core::meetings;
using tovik_core::text::lossy;

namespace {

// An object whose members are appended in the order given. The initializer
// list form builds a temporary array per member and copies every value,
// which shows in views of thousands of rows.
class Object {
 public:
  // Works on rvalues only, so calls chain on a temporary. The member is appended straight to the
  // object's underlying container, skipping keyed insertion, so members keep the order of the add
  // calls.
  Object&& add(std::string_view key, Json value) && {
    auto& members = static_cast<Json::object_t::Container&>(value_.get_ref<Json::object_t&>());
    members.emplace_back(std::string(key), std::move(value));
    return std::move(*this);
  }
  // Moves the built object out, so each Object can be converted once.
  operator Json() && { return std::move(value_); }

 private:
  Json value_ = Json::object();
};

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Takes any range of paths, such as a tree's lock set or a vector. Each path goes through lossy,
// so paths that are not UTF-8 still give text.
Json path_texts(const auto& paths) {
  Json out = Json::array();
  for (const fs::path& path : paths) out.push_back(lossy(path));
  return out;
}

// Reserves room for every item up front, then appends one built view per item in the items' order.
template <typename Item, typename Build>
Json array_of(const std::vector<Item>& items, Build build) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(items.size());
  for (const Item& item : items) out.push_back(build(item));
  return out;
}

// The folder a move goes into: the target's parent and "/", or "the root".
std::string destination_folder(const fs::path& target) {
  // Trailing slashes are trimmed, but a lone "/" is kept, so that "docs/old/" gives parent "docs"
  // and the text "docs/", not "docs/old/". A bare "notes.md" has an empty parent and gives "the
  // root".
  std::string text = target.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path parent = fs::path(text).parent_path();
  if (parent.empty()) return "the root";
  return lossy(parent) + "/";
}

// Summaries read, for example, "new folder x", "a.md into docs/", "a.md to b.md" or "gather 3
// files into all.md". Any variant not tested here falls to the "update" wording.
std::string action_summary(const engine::PlannedAction& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, engine::PlannedAction::CreateDir>) {
          return "new folder " + lossy(a.path);
        } else if constexpr (std::is_same_v<T, engine::PlannedAction::Move>) {
          return display_path(a.from) + " into " + destination_folder(a.to);
        } else if constexpr (std::is_same_v<T, engine::PlannedAction::Rename>) {
          return display_path(a.from) + " to " + display_path(a.to);
        } else if constexpr (std::is_same_v<T, engine::PlannedAction::Merge>) {
          return "gather " + std::to_string(a.from.size()) + " files into " + lossy(a.to);
        } else {
          return "update " + lossy(a.path);
        }
      },
      action.value);
}

// A CreateDir is always shown as "high". Every other variant shows its own confidence.
std::string_view action_confidence(const engine::PlannedAction& action) {
  return std::visit(
      [](const auto& a) -> std::string_view {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, engine::PlannedAction::CreateDir>)
          return "high";
        else
          return engine::to_string(a.confidence);
      },
      action.value);
}

// Every variant carries a reason, so the visit needs no branches. The reference points into ACTION
// and lives only as long as it does.
const std::string& action_reason(const engine::PlannedAction& action) {
  return std::visit([](const auto& a) -> const std::string& { return a.reason; }, action.value);
}

}  // namespace

// Shows only the last component, for example "a/b.md" gives "b.md". When that component is "/",
// "." or "..", or the path has no components, the whole path is shown instead, so "a/.." stays
// "a/..".
std::string display_path(const fs::path& path) {
  const auto parts = tovik_core::paths::components(path);
  if (!parts.empty()) {
    const std::string_view last = parts.back();
    if (last != "/" && last != "." && last != "..") return tovik_core::text::lossy_utf8(last);
  }
  return lossy(path);
}

std::string now_rfc3339() { return tovik_core::clock::now_rfc3339(); }

// Picks the word by the variant's index, so the four words must stay in the same order as the
// alternatives of the identity variant.
std::string_view identity_kind_word(const tovik_core::ResourceIdentity& identity) {
  static constexpr std::array<std::string_view, 4> kWords = {"url", "repo", "path", "tree"};
  return kWords[identity.value.index()];
}

Json action_view(const engine::PlannedAction& action) {
  return Object()
      .add("op", action.op())
      .add("summary", action_summary(action))
      .add("reason", action_reason(action))
      .add("confidence", action_confidence(action));
}

// Counts only moves, created folders and written docs; applied actions of any other kind are in no
// count.
Json receipt_view(const tovik_core::Receipt& receipt) {
  std::uint64_t moved = 0, dirs_created = 0, docs_written = 0;
  for (const auto& action : receipt.actions) {
    if (std::holds_alternative<tovik_core::AppliedAction::Moved>(action.value)) ++moved;
    if (std::holds_alternative<tovik_core::AppliedAction::CreatedDir>(action.value)) ++dirs_created;
    if (std::holds_alternative<tovik_core::AppliedAction::WroteDoc>(action.value)) ++docs_written;
  }
  return Object()
      .add("id", receipt.id)
      .add("tree_id", optional_text(receipt.tree_id))
      .add("summary", receipt.summary)
      .add("moved", moved)
      .add("dirs_created", dirs_created)
      .add("docs_written", docs_written)
      .add("at", receipt.at);
}

Json linked_view(const tovik_core::LinkedResource& link) {
  return Object()
      .add("id", link.id)
      .add("label", link.label)
      .add("kind", identity_kind_word(link.identity))
      .add("location", link.identity.resolve());
}

// Any kind that is not Folder is read as Obsidian, and std::get throws if it is neither. Fields
// that the chosen kind lacks stay null, so the page always sees the same keys.
Json meeting_source_view(const meetings::MeetingSourceConfig& source) {
  Json dir = nullptr, vault = nullptr, subdir = nullptr;
  std::string_view kind = "folder", kind_label = "folder";
  if (const auto* folder = std::get_if<meetings::MeetingSourceKind::Folder>(&source.kind.value)) {
    dir = lossy(folder->dir);
  } else {
    const auto& obsidian = std::get<meetings::MeetingSourceKind::Obsidian>(source.kind.value);
    kind = "obsidian";
    kind_label = "obsidian vault";
    vault = lossy(obsidian.vault);
    subdir = optional_text(obsidian.subdir);
  }
  return Object()
      .add("enabled", source.enabled)
      .add("kind", kind)
      .add("kind_label", kind_label)
      .add("location", meetings::location(source))
      .add("dir", std::move(dir))
      .add("vault", std::move(vault))
      .add("subdir", std::move(subdir));
}

// locked_count and locked_paths both come from the same relative lock set, so they always agree.
Json overview_trees(const tovik_core::Tree& tree) {
  return Object()
      .add("id", tree.id)
      .add("name", tree.name)
      .add("root", lossy(tree.root))
      .add("mode", tovik_core::types::to_string(tree.mode))
      .add("lock_policy", tovik_core::types::to_string(tree.lock_policy))
      .add("settle_secs", tree.settle_secs)
      .add("locked_count", tree.locks.relative.size())
      .add("locked_paths", path_texts(tree.locks.relative))
      .add("preferences", tree.preferences)
      .add("linked", array_of(tree.linked, linked_view))
      .add("meeting_source", tree.meeting_source ? meeting_source_view(*tree.meeting_source) : Json(nullptr));
}

Json settings_view(const tovik_core::Settings& settings) {
  return Object()
      .add("default_mode", tovik_core::types::to_string(settings.default_mode))
      .add("default_lock_policy", tovik_core::types::to_string(settings.default_lock_policy))
      .add("default_settle_secs", settings.default_settle_secs)
      .add("notify", settings.notify);
}

Json proposal_view(const Proposal& proposal) {
  return Object()
      .add("id", proposal.id)
      .add("tree_id", proposal.tree_id)
      .add("tree_name", proposal.tree_name)
      .add("summary", proposal.summary)
      .add("actions", array_of(proposal.actions, action_view))
      .add("created_at", proposal.created_at);
}

Json conflict_count_view(const ConflictCount& count) {
  return Object()
      .add("tree_id", count.tree_id)
      .add("tree_name", count.tree_name)
      .add("count", count.count);
}

// remaining_secs is null when the row has no countdown.
Json tending_view(const TendingView& row) {
  return Object()
      .add("id", row.id)
      .add("name", row.name)
      .add("mode", tovik_core::types::to_string(row.mode))
      .add("settling", row.settling)
      .add("remaining_secs", row.remaining_secs ? Json(*row.remaining_secs) : Json(nullptr))
      .add("locked_count", row.locked_count)
      .add("missing", row.missing);
}

Json activity_view(const ActivityEntry& entry) {
  return Object()
      .add("at", entry.at)
      .add("tree", entry.tree)
      .add("kind", entry.kind)
      .add("text", entry.text);
}

Json status_view(const DaemonStatus& status, bool tending) {
  return Object()
      .add("tending", tending)
      .add("trees", array_of(status.trees, tending_view))
      .add("activity", array_of(status.activity, activity_view))
      .add("conflicts", array_of(status.conflicts, conflict_count_view));
}

Json preview_view(std::string_view tree_id, const engine::Plan& plan,
                  const std::vector<fs::path>& doc_paths) {
  return Object()
      .add("tree_id", tree_id)
      .add("summary", plan.summary)
      .add("actions", array_of(plan.actions, action_view))
      .add("doc_writes", path_texts(doc_paths))
      .add("is_empty", plan.actions.empty() && doc_paths.empty());
}

Json tree_node_view(const TreeNode& node) {
  return Object()
      .add("rel", lossy(node.rel))
      .add("name", tovik_core::paths::file_name_text(node.rel))
      .add("depth", node.depth)
      .add("locked", node.locked)
      .add("locked_here", node.locked_here);
}

Json code_check_view(const tovik_core::policy::CodeCheck& check) {
  return Object()
      .add("folder", check.path)
      .add("repos", path_texts(check.repos));
}

Json search_hit_view(const tovik_core::index::SearchHit& hit, std::string_view tree_name) {
  return Object()
      .add("tree_id", hit.tree_id)
      .add("tree_name", tree_name)
      .add("rel_path", hit.rel_path)
      .add("snippet", hit.snippet);
}

Json conflict_view(const tovik_core::conflicts::Conflict& conflict, const ShownText& copy,
                   const ShownText& base) {
  return Object()
      .add("copy", lossy(conflict.copy))
      .add("base", lossy(conflict.base))
      .add("base_exists", conflict.base_exists)
      .add("kind", tovik_core::conflicts::kind_label(conflict.kind))
      .add("copy_text", copy.text)
      .add("base_text", base.text)
      .add("copy_note", optional_text(copy.note))
      .add("base_note", optional_text(base.note));
}

Json catch_up_view(const tovik_core::catchup::CatchUp& catch_up) {
  return Object()
      .add("tree_name", catch_up.tree_name)
      .add("text", catch_up.text);
}

Json sign_in_start_view(const tovik_llm::account::SignInStart& start) {
  return Object()
      .add("nonce", start.nonce)
      .add("link", optional_text(start.link));
}

Json account_state_view(std::string_view state,
                        const std::optional<tovik_llm::account::AccountStatus>& account) {
  return Object()
      .add("state", state)
      .add("account", account ? Json(Object().add("email", account->email)) : Json(nullptr));
}

Json undo_outcome_view(const UndoOutcome& outcome) {
  return Object()
      .add("receipt_id", outcome.receipt_id)
      .add("done", outcome.done)
      .add("text", outcome.text);
}

namespace {

// How far along the undo of ID is: "undone" (with what it did), "failed"
// (with why), "undoing" while the daemon has yet to report, else "".
struct UndoState {
  std::string_view state;
  std::string outcome;
};

// Reports are searched newest first, so a later report for the same id wins. Once reported, an id
// leaves UNDOING for good. This run's reports come before the in-progress set, which comes before
// the record of earlier runs. Example: an id that is both in UNDOING and in the record shows
// "undoing".
UndoState undo_state(const std::string& id, const tovik_core::undone::Record& remembered,
                     const std::vector<UndoOutcome>& reported, std::set<std::string>& undoing) {
  // This run's word is the newest; the record holds undos of earlier runs.
  for (auto it = reported.rbegin(); it != reported.rend(); ++it)
    if (it->receipt_id == id) {
      undoing.erase(id);
      return {it->done ? "undone" : "failed", it->text};
    }
  if (undoing.contains(id)) return {"undoing", ""};
  if (const auto* entry = remembered.find(id)) return {"undone", entry->outcome};
  return {"", ""};
}

// RecentChange views of CHANGES, with how far each one's undo went and the
// names their trees have now.
Json change_rows(AppState& state, std::span<const tovik_core::history::Change> changes) {
  Json rows = Json::array();
  std::vector<tovik_core::Tree> trees;
  if (auto store = state.store->lock()) trees = (*store)->trees;
  std::vector<UndoOutcome> reported;
  if (auto status = state.status->lock()) reported = (*status)->undos;
  const auto& remembered = state.memory->undone.current();
  for (const auto& change : changes) {
    std::string name = display_path(change.root);
    if (change.tree_id)
      for (const auto& tree : trees)
        if (tree.id == *change.tree_id) name = tree.name;
    const UndoState undo = undo_state(change.id, remembered, reported, *state.undoing);
    rows.push_back(Object()
                       .add("id", change.id)
                       .add("tree_id", optional_text(change.tree_id))
                       .add("tree_name", name)
                       .add("at", change.at)
                       .add("text", change.text)
                       .add("undo", undo.state)
                       .add("outcome", undo.outcome));
  }
  return rows;
}

// The changes from OFFSET on, at most LIMIT of them, and whether any lie
// beyond: older ones on disk, or some still being read.
struct ChangePage {
  std::vector<tovik_core::history::Change> changes;
  bool more = false;
};

// Both ends are clamped to the feed's size. With 5 changes, offset 7 gives from 5 and to 5, an
// empty page; offset 2 with limit 10 gives changes 2 to 4. more is true when changes remain past
// the page, or while the feed is still being read and already holds some; an empty feed still
// being read gives false.
ChangePage change_page(AppState& state, std::size_t offset, std::size_t limit) {
  const ChangeFeed::Snapshot known = state.changes->snapshot();
  const auto& all = *known.changes;
  const std::size_t from = std::min(offset, all.size());
  const std::size_t to = from + std::min(limit, all.size() - from);
  return {{all.begin() + from, all.begin() + to},
          to < all.size() || (!known.complete && !all.empty())};
}

}  // namespace

// A bad offset or limit returns its error through TOVIK_TRY. The limit defaults to CHANGES_PAGE
// and is capped at MAX_CHANGES_PAGE whatever was asked.
CommandResult get_changes(CommandContext& context, const Args& args) {
  const auto offset = TOVIK_TRY(args.optional_unsigned_integer("offset"));
  const auto limit = TOVIK_TRY(args.optional_unsigned_integer("limit"));
  const ChangePage page =
      change_page(context.state, offset.value_or(0),
                  std::min<std::uint64_t>(limit.value_or(CHANGES_PAGE), MAX_CHANGES_PAGE));
  return Object()
      .add("changes", change_rows(context.state, page.changes))
      .add("more", page.more);
}

// The recent rows are built before the store guard is taken here, because change_rows takes that
// guard itself. Example: with more than RECENT_CHANGES changes, only the newest RECENT_CHANGES are
// listed and older is true.
CommandResult get_overview(CommandContext& context, const Args&) {
  AppState& state = context.state;
  const ChangePage newest = change_page(state, 0, RECENT_CHANGES);
  Json recent = change_rows(state, newest.changes);
  auto store = TOVIK_TRY(lock_state(state));
  // The proposals guard is taken while the store guard is still held, and only a busy proposals
  // guard stops the answer; a busy status guard just leaves the conflicts empty.
  auto proposals = state.proposals->lock();
  if (!proposals) return std::unexpected(std::string("tovik's proposals are busy"));
  Json conflicts = Json::array();
  if (auto status = state.status->lock())
    conflicts = array_of((*status)->conflicts, conflict_count_view);
  return Object()
      .add("trees", array_of(store->trees, overview_trees))
      .add("settings", settings_view(store->settings))
      .add("proposals", array_of(**proposals, proposal_view))
      .add("conflicts", std::move(conflicts))
      .add("tending", state.tending->load())
      .add("recent", std::move(recent))
      .add("older", newest.more)
      .add("nothing_deleted", true);
}

// Copies the published status while holding its guard, then drops that guard before taking the
// store's.
CommandResult daemon_status(CommandContext& context, const Args&) {
  AppState& state = context.state;
  DaemonStatus copy;
  {
    auto status = state.status->lock();
    if (!status) return std::unexpected(std::string("tovik's status is busy"));
    copy = **status;
  }
  // The daemon publishes only when it wakes, so a mode or a lock changed since
  // would show stale for as long as the trees stay quiet: those two come from
  // the store as it is now.
  if (auto store = state.store->lock()) {
    for (auto& row : copy.trees) {
      if (const auto* tree = (*store)->get(row.id)) {
        row.mode = tree->mode;
        row.locked_count = tree->locks.relative.size();
      }
    }
  }
  // Tending comes from the shared flag as it is at answer time, not from the copied status.
  return status_view(copy, state.tending->load());
}

// The table maps each command name to its function. It is static, so the returned span stays valid
// for the whole run.
std::span<const Command> view_commands() {
  static constexpr Command kCommands[] = {
      {"get_overview", get_overview},
      {"get_changes", get_changes},
      {"daemon_status", daemon_status},
  };
  return kCommands;
}

}  // namespace tovik_app_lib
