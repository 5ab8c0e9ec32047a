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

// A relative path as one text, "." components left out, so "./a/b" and
// "a//b" find each other.
std::string key_of(const fs::path& rel) {
  std::string key;
  for (const std::string_view part : paths::components(rel)) {
    if (part == ".") continue;
    if (!key.empty()) key += '/';
    key += part;
  }
  return key;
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

// Holds an exclusive flock on "undone.json.lock" beside the record until it
// goes out of scope; makes the state folder.
Result<files::Fd> lock_record() {
  const fs::path folder = storage::state_dir();
  TOVIK_TRY_VOID(files::at(folder, files::create_dir_all(folder)));
  return storage::lock_state_file("undone.json.lock", LOCK_EX);
}

// The `from` and `to` of a move or rename; none for any other action.
std::optional<std::pair<const fs::path*, const fs::path*>> move_of(const PlannedAction& action) {
  if (const auto* m = std::get_if<PlannedAction::Move>(&action.value))
    return std::pair{&m->from, &m->to};
  if (const auto* r = std::get_if<PlannedAction::Rename>(&action.value))
    return std::pair{&r->from, &r->to};
  return std::nullopt;
}

// PATH and every folder above it, as keys.
void add_with_ancestors(std::unordered_set<std::string>& keys, const fs::path& path) {
  for (std::string key = key_of(path); !key.empty();) {
    if (!keys.insert(key).second) return;  // its ancestors are in already
    const std::size_t slash = key.rfind('/');
    key.resize(slash == std::string::npos ? 0 : slash);
  }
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

Result<void> note_undo(const Receipt& receipt, const apply::UndoReport& report, std::string at) {
  const files::Fd lock = TOVIK_TRY(lock_record());
  Record record = TOVIK_TRY(load());

  std::erase_if(record.receipts,
                [&](const UndoneReceipt& r) { return r.receipt_id == receipt.id; });
  record.receipts.push_back({receipt.id, std::move(at), report.outcome()});
  if (record.receipts.size() > RECEIPTS_KEPT)
    record.receipts.erase(record.receipts.begin(),
                          record.receipts.end() - static_cast<std::ptrdiff_t>(RECEIPTS_KEPT));

  std::vector<PutBack> added;
  std::unordered_set<std::string> added_from;
  for (const auto& moved : report.put_back) {
    const auto stamp = stamp_of(receipt.root / moved.from);
    if (!stamp) continue;  // gone or changed already: nothing to hold back
    PutBack move{receipt.root, moved.from, moved.to, *stamp};
    if (!storable(move)) continue;
    added_from.insert(key_of(move.from));
    added.push_back(std::move(move));
  }
  // Only what still holds is kept: the file must stand as the undo left it.
  std::erase_if(record.moves, [&](const PutBack& old) {
    if (added_from.contains(key_of(old.from)) && paths::same_root(old.root, receipt.root))
      return true;
    return stamp_of(old.root / old.from) != old.stamp;
  });
  record.moves.insert(record.moves.end(), std::make_move_iterator(added.begin()),
                      std::make_move_iterator(added.end()));

  return storage::write_state_file(record_path(), [&record] { return to_json(record); });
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
      if (it->second) undone[key_of(move.from)] = &move;
    }
  }
  if (undone.empty()) return {chosen, {}};

  std::vector<bool> held(chosen.size(), false);
  bool any_held = false;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const auto move = move_of(chosen[i]);
    if (!move) continue;
    const auto found = undone.find(key_of(*move->first));
    if (found == undone.end()) continue;
    held[i] = stamp_of(root / *move->first) == found->second->stamp;
    any_held = any_held || held[i];
  }

  if (any_held) {
    // A folder the held moves alone would fill is not made either.
    std::unordered_set<std::string> filled_by_held, filled_by_kept;
    for (std::size_t i = 0; i < chosen.size(); ++i)
      if (const auto move = move_of(chosen[i]))
        add_with_ancestors(held[i] ? filled_by_held : filled_by_kept, *move->second);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      const auto* dir = std::get_if<PlannedAction::CreateDir>(&chosen[i].get().value);
      if (!dir) continue;
      const std::string key = key_of(dir->path);
      held[i] = filled_by_held.contains(key) && !filled_by_kept.contains(key);
    }
  }

  Split split;
  for (std::size_t i = 0; i < chosen.size(); ++i)
    (held[i] ? split.held : split.now).push_back(chosen[i]);
  return split;
}

const Record& Reader::current() {
  const auto stamp = stamp_of(record_path());
  if (loaded_ && stamp == seen_) return record_;
  // Stamped before reading: a write in between is read again next time.
  seen_ = stamp;
  loaded_ = true;
  auto record = load();
  if (record) {
    record_ = std::move(*record);
  } else {
    spdlog::warn("what was undone could not be read, so nothing is held back for it: {}",
                 record.error().to_string());
    record_ = {};
  }
  return record_;
}

}  // namespace tovik_core::undone
