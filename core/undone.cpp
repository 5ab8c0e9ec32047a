#include "core/undone.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <charconv>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <spdlog/spdlog.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/storage.hpp"
#include "core/text.hpp"

namespace tovik_core::undone {

namespace {

using engine::PlannedAction;
using receipt::AppliedAction;
using json::field;

// The stamp of what stands at PATH itself, a link not followed; none unless
// it is a regular file.
std::optional<Stamp> stamp_of(const fs::path& path) {
  struct stat st;
  if (files::has_nul(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::uint64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Whether the record's form can hold MOVE: its paths are UTF-8 text, and
// the writer has no negative numbers (a file dated before 1970).
bool storable(const PutBack& move) {
  return text::is_valid_utf8(move.root.native()) && text::is_valid_utf8(move.from.native()) &&
         text::is_valid_utf8(move.to.native()) && move.stamp.mtime_ns >= 0;
}

json::Result<std::string> to_json(const Record& record) {
  json::PrettyWriter w;
  w.begin_object();
  w.key("receipts");
  w.begin_array();
  for (const auto& r : record.receipts) {
    w.begin_object();
    w.key("receipt_id");
    w.string(r.receipt_id);
    w.key("at");
    w.string(r.at);
    w.key("outcome");
    w.string(r.outcome);
    w.end_object();
  }
  w.end_array();
  w.key("moves");
  w.begin_array();
  for (const auto& m : record.moves) {
    w.begin_object();
    w.key("root");
    w.path(m.root.native());
    w.key("from");
    w.path(m.from.native());
    w.key("to");
    w.path(m.to.native());
    w.key("device");
    w.number(m.stamp.device);
    w.key("inode");
    w.number(m.stamp.inode);
    w.key("size");
    w.number(m.stamp.size);
    w.key("mtime_ns");
    w.number(static_cast<std::uint64_t>(m.stamp.mtime_ns));
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return std::move(w).finish();
}

json::Result<std::int64_t> read_i64(const json::Value& v) {
  if (!v.is_integer_literal()) return std::unexpected(json::invalid_type(v, "i64"));
  std::int64_t out = 0;
  const char* last = v.text.data() + v.text.size();
  const auto [ptr, ec] = std::from_chars(v.text.data(), last, out);
  if (ec != std::errc() || ptr != last)
    return std::unexpected(
        json::error_at("invalid value: integer `" + v.text + "`, expected i64", v.end));
  return out;
}

// A list field, each item read by READ; an absent one is an empty list.
template <typename T, typename Read>
json::Field list_field(std::string_view key, std::vector<T>& target, Read read) {
  return {key, false, [&target, read](const json::Value& list) -> json::Result<void> {
            if (!list.is_array()) return std::unexpected(json::invalid_type(list, "a sequence"));
            target.clear();
            for (const auto& item : list.items) target.push_back(TOVIK_TRY(read(item)));
            return {};
          }};
}

json::Result<UndoneReceipt> read_receipt(const json::Value& v) {
  UndoneReceipt r;
  TOVIK_TRY_VOID(json::read_record(v, "struct UndoneReceipt",
                                   {field("receipt_id", true, r.receipt_id, json::read_string),
                                    field("at", true, r.at, json::read_string),
                                    field("outcome", true, r.outcome, json::read_string)}));
  return r;
}

json::Result<PutBack> read_move(const json::Value& v) {
  PutBack m;
  TOVIK_TRY_VOID(json::read_record(
      v, "struct PutBack",
      {field("root", true, m.root, json::read_string),
       field("from", true, m.from, json::read_string), field("to", true, m.to, json::read_string),
       field("device", true, m.stamp.device, json::read_u64),
       field("inode", true, m.stamp.inode, json::read_u64),
       field("size", true, m.stamp.size, json::read_u64),
       field("mtime_ns", true, m.stamp.mtime_ns, read_i64)}));
  return m;
}

json::Result<Record> from_json(std::string_view text) {
  return json::read_document(text, [](const json::Value& v) -> json::Result<Record> {
    Record r;
    TOVIK_TRY_VOID(json::read_record(v, "struct Record",
                                     {list_field("receipts", r.receipts, read_receipt),
                                      list_field("moves", r.moves, read_move)}));
    return r;
  });
}

// Holds a flock of KIND on "undone.json.lock" beside the record until it
// goes out of scope; makes the state folder and the lock file, so a shared
// lock is never passed over for want of the file.
Result<files::Fd> lock_record(int kind) {
  const fs::path folder = storage::state_dir();
  TOVIK_TRY_VOID(files::at(folder, files::create_dir_all(folder)));
  if (kind != LOCK_EX) {
    const fs::path lock = folder / "undone.json.lock";
    const files::Fd made(::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!made.ok()) return std::unexpected(TovikError::io_at(lock, IoError::last()));
  }
  return storage::lock_state_file("undone.json.lock", kind);
}

// The record on disk, with the caller holding its lock; one that cannot be
// read is set aside, the place named in SET_ASIDE, and reads as empty.
Result<Record> load_or_set_aside(std::optional<fs::path>& set_aside) {
  auto record = load();
  if (record) return record;
  const fs::path path = record_path();
  const auto aside = files::set_aside_unreadable(path);
  if (!aside) {
    // Another reader set it aside first: there is nothing now.
    if (aside.error().not_found()) return Record{};
    return std::unexpected(TovikError::io_at(path, aside.error()));
  }
  spdlog::warn("what was undone could not be read ({}); set aside as {}",
               record.error().to_string(), aside->native());
  set_aside = *aside;
  return Record{};
}

// A move of ROOT as RECORD keeps it, the file at FROM with STAMP; none when
// the record's form cannot hold it.
std::optional<PutBack> storable_move(const fs::path& root, const fs::path& from,
                                     const fs::path& to, std::optional<Stamp> stamp) {
  if (!stamp) return std::nullopt;
  PutBack move{root, from, to, *stamp};
  if (!storable(move)) return std::nullopt;
  return move;
}

// Puts MOVES into RECORD in place of what it held of the same files under
// the same root.
void replace_moves(Record& record, std::vector<PutBack> moves) {
  if (moves.empty()) return;
  std::unordered_set<std::string> from;
  for (const auto& move : moves) from.insert(paths::key_of(move.from));
  std::erase_if(record.moves, [&](const PutBack& old) {
    return from.contains(paths::key_of(old.from)) && paths::same_root(old.root, moves.front().root);
  });
  record.moves.insert(record.moves.end(), std::make_move_iterator(moves.begin()),
                      std::make_move_iterator(moves.end()));
}

// Notes in RECORD how the undo of RECEIPT went (see note_undo) and gives
// the outcome kept for it.
std::string remember(Record& record, const Receipt& receipt, const apply::UndoReport& report,
                     std::string at) {
  std::string outcome = report.outcome();
  // An undo that put nothing back keeps the words of the one that did.
  if (const auto* earlier = record.find(receipt.id);
      earlier && report.put_back.empty() && report.restored.empty())
    outcome = earlier->outcome;
  std::erase_if(record.receipts,
                [&](const UndoneReceipt& r) { return r.receipt_id == receipt.id; });
  record.receipts.push_back({receipt.id, std::move(at), outcome});
  if (record.receipts.size() > RECEIPTS_KEPT)
    record.receipts.erase(record.receipts.begin(),
                          record.receipts.end() - static_cast<std::ptrdiff_t>(RECEIPTS_KEPT));

  // Only what still holds is kept: the file must stand as the undo left it.
  std::erase_if(record.moves,
                [](const PutBack& old) { return stamp_of(old.root / old.from) != old.stamp; });
  std::vector<PutBack> added;
  for (const auto& moved : report.put_back)
    if (auto move = storable_move(receipt.root, moved.from, moved.to,
                                  stamp_of(receipt.root / moved.from)))
      added.push_back(std::move(*move));
  replace_moves(record, std::move(added));
  return outcome;
}

Result<void> save(const Record& record) {
  return storage::write_state_file(record_path(), [&record] { return to_json(record); });
}


}  // namespace

const UndoneReceipt* Record::find(std::string_view receipt_id) const {
  for (auto it = receipts.rbegin(); it != receipts.rend(); ++it)
    if (it->receipt_id == receipt_id) return &*it;
  return nullptr;
}

fs::path record_path() {
  return storage::state_dir() / "undone.json";
}

Result<Record> load() {
  const auto text = TOVIK_TRY(storage::read_state_file(record_path()));
  if (!text) return Record{};
  auto record = from_json(*text);
  if (!record) return std::unexpected(TovikError::json(record.error().to_string()));
  return std::move(*record);
}

Result<Noted> note_undo(const Receipt& receipt, const apply::UndoReport& report, std::string at) {
  const files::Fd lock = TOVIK_TRY(lock_record(LOCK_EX));
  Noted noted;
  Record record = TOVIK_TRY(load_or_set_aside(noted.set_aside));
  noted.outcome = remember(record, receipt, report, std::move(at));
  TOVIK_TRY_VOID(save(record));
  return noted;
}

std::string set_aside_text(const fs::path& aside) {
  return "tovik could not read what you undid before (undone.json) and set it aside as " +
         text::lossy(aside) +
         ": earlier undos could not be honoured, and what you undo from now on is "
         "remembered again";
}

Result<Undone> undo_and_remember(const Receipt& receipt, std::string at) {
  auto lock = lock_record(LOCK_EX);
  if (!lock) {
    auto report = TOVIK_TRY(apply::undo(receipt));
    std::string outcome = report.outcome();
    return Undone{std::move(report), {std::move(outcome), {}}, std::move(lock).error()};
  }
  Undone undone;
  auto loaded = load_or_set_aside(undone.noted.set_aside);
  if (!loaded) undone.not_remembered = std::move(loaded).error();
  Record record = loaded ? std::move(*loaded) : Record{};
  const Record before = record;

  // Each file about to go back, as it will stand at its old place: a
  // rename keeps the file's stamp.
  if (!undone.not_remembered) {
    std::vector<PutBack> coming;
    for (const auto& action : receipt.actions)
      if (const auto* moved = std::get_if<AppliedAction::Moved>(&action.value))
        if (auto move = storable_move(receipt.root, moved->from, moved->to,
                                      stamp_of(receipt.root / moved->to)))
          coming.push_back(std::move(*move));
    replace_moves(record, std::move(coming));
    if (auto saved = save(record); !saved) undone.not_remembered = std::move(saved).error();
  }

  auto report = apply::undo(receipt);
  if (!report) {
    if (!undone.not_remembered) (void)save(before);
    return std::unexpected(std::move(report).error());
  }
  undone.report = std::move(*report);
  if (undone.not_remembered) {
    undone.noted.outcome = undone.report.outcome();
    return undone;
  }
  undone.noted.outcome = remember(record, receipt, undone.report, std::move(at));
  if (auto saved = save(record); !saved) undone.not_remembered = std::move(saved).error();
  return undone;
}

Split hold_back(const fs::path& root, const apply::ActionRefs& chosen, const Record& record) {
  // The record's moves under ROOT by their `from`: each root text is
  // resolved once, and only files with an entry are looked at below.
  std::unordered_map<std::string, const PutBack*> undone;
  {
    std::optional<fs::path> wanted;
    std::unordered_map<std::string, bool> under_root;  // by the record's root text
    for (const auto& move : record.moves) {
      auto [it, fresh] = under_root.try_emplace(move.root.native(), false);
      if (fresh) {
        if (!wanted) wanted = paths::canonical_or_given(root);
        it->second = paths::same_path(move.root, root) ||
                     paths::same_path(paths::canonical_or_given(move.root), *wanted);
      }
      if (it->second) undone[paths::key_of(move.from)] = &move;
    }
  }
  if (undone.empty()) return {chosen, {}};

  std::vector<bool> held(chosen.size(), false);
  bool any_held = false;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const auto move = apply::move_of(chosen[i]);
    if (!move) continue;
    const auto found = undone.find(paths::key_of(*move->first));
    if (found == undone.end()) continue;
    held[i] = stamp_of(root / *move->first) == found->second->stamp;
    any_held = any_held || held[i];
  }
  if (!any_held) return {chosen, {}};

  // A group goes whole: carried out in part, the rest of it would be lifted
  // out again by the next plan and gathered by the one after.
  const std::vector<std::size_t> group = apply::groups_of(chosen);
  std::vector<bool> group_held(chosen.size(), false);
  for (std::size_t i = 0; i < chosen.size(); ++i)
    if (held[i]) group_held[group[i]] = true;
  std::vector<bool> keep(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) keep[i] = !group_held[group[i]];
  // A folder only held moves would fill is not made either; one that
  // nothing in the choice fills stays as chosen.
  const std::vector<bool> filled_by_kept = apply::with_filled_folders(chosen, keep);
  const std::vector<bool> filled_by_any =
      apply::with_filled_folders(chosen, std::vector<bool>(chosen.size(), true));
  for (std::size_t i = 0; i < chosen.size(); ++i)
    if (std::holds_alternative<PlannedAction::CreateDir>(chosen[i].get().value))
      keep[i] = filled_by_kept[i] || !filled_by_any[i];

  Split split;
  for (std::size_t i = 0; i < chosen.size(); ++i)
    (keep[i] ? split.now : split.held).push_back(chosen[i]);
  return split;
}

const Record& Reader::current() {
  const auto stamp = stamp_of(record_path());
  if (loaded_ && stamp == seen_) return *record_;
  // Stamped before reading: a write in between is read again next time.
  seen_ = stamp;
  loaded_ = true;
  auto record = load();
  if (!record)
    spdlog::warn("what was undone could not be read, so nothing is held back for it: {}",
                 record.error().to_string());
  record_ = std::make_shared<const Record>(record ? std::move(*record) : Record{});
  return *record_;
}

Result<Held> Reader::hold() {
  Held held(TOVIK_TRY(lock_record(LOCK_SH)));
  const auto stamp = stamp_of(record_path());
  if (!loaded_ || stamp != seen_) {
    // Under the lock nothing writes the record, so the stamp is the file read.
    record_ = std::make_shared<const Record>(TOVIK_TRY(load_or_set_aside(held.set_aside_)));
    seen_ = held.set_aside_ ? std::nullopt : stamp;
    loaded_ = true;
  }
  held.record_ = record_;
  return held;
}

}  // namespace tovik_core::undone
