// What the user undid, remembered in the state folder ("undone.json") so
// that both programs honour it across restarts: which receipts were undone
// and how it went, and each move an undo put back. No tending by a tree's
// mode carries such a move out again while the file stays where the undo put
// it, unchanged; a file moved or edited since is free again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/apply.hpp"
#include "core/engine.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/receipt.hpp"

namespace tovik_core::undone {

namespace fs = std::filesystem;

// The newest undone receipts kept; older ones are forgotten first.
inline constexpr std::size_t RECEIPTS_KEPT = 200;

// A regular file as an undo left it, its link not followed: any change to
// it (moved, written, replaced) changes one of these.
struct Stamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// One move an undo put back: the file stands at `from` again.
struct PutBack {
  fs::path root;  // the receipt's root, absolute
  fs::path from;  // relative to root: where the file is again
  fs::path to;    // relative to root: where the pass had put it
  Stamp stamp;
  friend bool operator==(const PutBack&, const PutBack&) = default;
};

// One undone receipt, and how the undo went in the panel's words.
struct UndoneReceipt {
  std::string receipt_id;
  std::string at;       // RFC 3339 UTC of the undo
  std::string outcome;  // UndoReport::outcome()
  friend bool operator==(const UndoneReceipt&, const UndoneReceipt&) = default;
};

struct Record {
  std::vector<UndoneReceipt> receipts;  // oldest first, at most RECEIPTS_KEPT
  std::vector<PutBack> moves;
  friend bool operator==(const Record&, const Record&) = default;

  // The entry of the receipt ID, if it was undone.
  const UndoneReceipt* find(std::string_view receipt_id) const;
};

// state_dir() / "undone.json".
fs::path record_path();

// The record on disk; an empty one when there is no file. A file that cannot
// be read is an error (IoAt or Json).
Result<Record> load();

// How the undo of a receipt is remembered.
struct Noted {
  // The outcome the record keeps for the receipt: this undo's, or an
  // earlier one's when this one put nothing back (a second undo keeps the
  // words of the one that did the work).
  std::string outcome;
  // A record that could not be read was set aside here, and a new one begun.
  std::optional<fs::path> set_aside;
};

// Remembers an undo of RECEIPT that went as REPORT says, at AT: the receipt
// with its outcome (an entry of the same receipt is replaced; past
// RECEIPTS_KEPT the oldest go), and each move REPORT put back with its
// file's stamp as it is now. Moves of the same file remembered before are
// replaced, and moves whose file is gone or changed are forgotten, so the
// file only grows with what still holds. A move whose file is no regular
// file now, whose paths are not UTF-8, or whose file is dated before 1970
// cannot be held and is not remembered. Read and written whole under the
// lock "undone.json.lock" beside it, so two programs never lose each
// other's entries. A record that cannot be read is set aside as
// "undone.json.unreadable-{time}" and a new one begun: what was undone
// before is lost, what is undone from now on is not.
Result<Noted> note_undo(const Receipt& receipt, const apply::UndoReport& report, std::string at);

// The user's words for a record that could not be read and was set aside
// at ASIDE.
std::string set_aside_text(const fs::path& aside);

// An undo carried out and remembered (see undo_and_remember).
struct Undone {
  apply::UndoReport report;
  Noted noted;  // outcome: the report's when nothing could be remembered
  // Why the record could not be written, if so: tending may then move the
  // files again.
  std::optional<TovikError> not_remembered;
};

// Undoes RECEIPT (apply::undo) and remembers it (note_undo), holding the
// record's lock throughout: before the first file goes back, each file the
// undo is about to put back is remembered as it will stand, so neither a
// tending in the other program while the undo runs nor a crash part-way
// ever moves a file the undo already put back. A receipt undo refuses is
// the error, and the record is left as it was.
Result<Undone> undo_and_remember(const Receipt& receipt, std::string at);

// CHOSEN (a mode's choice from a plan, see apply::select_for_mode) split in
// two: what may still be carried out, and what RECORD says the user undid
// under ROOT (the same folder, however named) with the file at `from`
// unchanged since, wherever the plan would take it now. Moves and renames
// are held, each with its whole group (apply::groups_of): a folder a held
// move would fill is neither made nor half filled. A create-dir is held
// when only held moves would fill it. Both keep plan order. Only files the
// record names under ROOT are looked at, so a tree with nothing undone
// costs nothing.
struct Split {
  apply::ActionRefs now;
  apply::ActionRefs held;
};
Split hold_back(const fs::path& root, const apply::ActionRefs& chosen, const Record& record);

// The record held for one tending by mode: while it lives no undo runs in
// either program, so none can put a file back under the tending's hands.
class Held {
 public:
  const Record& record() const { return *record_; }
  // Where an unreadable record was set aside as this hold began, if it was.
  const std::optional<fs::path>& set_aside() const { return set_aside_; }

 private:
  friend class Reader;
  explicit Held(files::Fd lock) : lock_(std::move(lock)) {}
  files::Fd lock_;
  std::shared_ptr<const Record> record_;
  std::optional<fs::path> set_aside_;
};

// The record as the file holds it now, read again only when the file
// changed: a caller that tends often (the daemon) keeps one of these, one
// thread's own.
class Reader {
 public:
  // The current record, read without waiting for anyone (the panel's
  // look); an unreadable file reads as empty (and is logged).
  const Record& current();
  // The current record under the record's shared lock, which the returned
  // hold keeps; an unreadable file is set aside, and the hold says where.
  Result<Held> hold();

 private:
  // Shared with the holds given out, which may outlive it.
  std::shared_ptr<const Record> record_ = std::make_shared<const Record>();
  std::optional<Stamp> seen_;
  bool loaded_ = false;
};

}  // namespace tovik_core::undone
