/*
 * Writes a pass's receipt journal ahead of its changes and completes journals that a crash left
 * behind. `Journal::add` serialises intents into `batch_`. `write_ahead` closes that batch and
 * either creates the locked file, headed by the receipt's own fields, or appends to it durably.
 * `settle` then appends the batch's end line, and `discard` drops the file. `recover_unfinished`
 * hands each journal in the receipts folder to `recover`, which parses it into a header and
 * batches, rebuilds the actions from ended batches or from what the tree shows, and then saves the
 * receipt, removes the journal or sets it aside.
 */
#include "core/journal.hpp"

#include <cerrno>
#include <expected>
#include <set>
#include <string_view>
#include <utility>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/storage.hpp"
#include "core/text.hpp"

namespace tovik_core::journal {

namespace fs = std::filesystem;

namespace {

// Only names ending in this, with something before it and not starting with a dot, are recovered
// as journals.
constexpr std::string_view kExtension = ".journal";

// A document longer than this was not written by a pass.
constexpr std::size_t kMaxDocBytes = std::size_t{64} << 20;

TovikError json_error(const json::Error& error) {
  return TovikError::json(error.to_string());
}

// The receipt's own fields, the journal's first line.
json::Result<std::string> header_of(const Receipt& receipt) {
  // The actions are left empty so that the header line carries none; recovery rebuilds them from
  // the batch lines.
  const Receipt header{receipt.id, receipt.tree_id, receipt.root, receipt.at, receipt.summary, {}};
  return receipt::to_json(header, true);
}

}  // namespace

Result<void> Journal::add(const Intent& intent) {
  json::PrettyWriter w(true);
  w.begin_object();
  receipt::write_action_members(w, intent.action);
  // Only document writes carry "sha256", which `shows_done` compares with the digest of the text
  // on disk.
  if (std::holds_alternative<AppliedAction::WroteDoc>(intent.action.value)) {
    w.key("sha256");
    w.string(intent.written_sha256);
  }
  w.end_object();
  auto text = std::move(w).finish();
  // This returns before `batch_` or `pending_` change, so a failed intent leaves the batch as it
  // was.
  if (!text) return std::unexpected(json_error(text.error()));
  // The first intent opens the record and later ones add a comma: two adds give {"batch":[A,B,
  // which `write_ahead` closes with ]}\n.
  batch_ += pending_ == 0 ? "{\"batch\":[" : ",";
  batch_ += *text;
  ++pending_;
  return {};
}

Result<void> Journal::write_ahead() {
  if (pending_ == 0) return {};
  // The batch is taken out and `pending_` reset before writing, so even a failed write leaves
  // nothing for the next call.
  std::string bytes = std::exchange(batch_, {}) + "]}\n";
  pending_ = 0;
  const fs::path path = storage::journal_path(receipt_.id);
  // Once the file exists, each later batch is appended after the header that was written with the
  // first.
  if (file_) return files::at(path, files::append_durably(file_->get(), bytes));
  auto header = header_of(receipt_);
  if (!header) return std::unexpected(json_error(header.error()));
  const fs::path folder = path.parent_path();
  TOVIK_TRY_VOID(files::at(folder, files::create_dir_all(folder)));
  // The header and the first batch go in a single create; the kept `Fd` holds the lock for as long
  // as this `Journal` lives.
  auto created = files::create_locked(path, *header + "\n" + bytes);
  if (!created) return std::unexpected(TovikError::io_at(path, created.error()));
  file_.emplace(std::move(*created));
  return {};
}

Result<void> Journal::settle(std::size_t done, const std::vector<std::size_t>& unchanged) {
  // Without a file no batch was written ahead, so there is nothing to settle.
  if (!file_) return {};
  // For example, done 3 with unchanged {1} gives {"done":3,"unchanged":[1]}.
  std::string line = "{\"done\":" + std::to_string(done) + ",\"unchanged\":[";
  for (std::size_t i = 0; i < unchanged.size(); ++i)
    line += (i == 0 ? "" : ",") + std::to_string(unchanged[i]);
  line += "]}\n";
  // Not synced: the next batch's write makes it durable, and without it the
  // batch is judged from the disk.
  return files::at(storage::journal_path(receipt_.id), files::write_to_fd(file_->get(), line));
}

void Journal::discard() {
  if (!file_) return;
  (void)files::remove_own_file(storage::journal_path(receipt_.id));
  // Dropping the `Fd` means a later `write_ahead` would create the file anew with a header.
  file_.reset();
}

namespace {

// One batch line, together with the end line that may follow it.
struct Batch {
  std::vector<Intent> intents;
  std::optional<std::size_t> done;  // none when the pass stopped inside it
  std::set<std::size_t> unchanged;
};

struct Parsed {
  Receipt receipt;  // the header: no actions
  std::vector<Batch> batches;
};

json::Result<Intent> read_intent(const json::Value& item) {
  Intent intent{TOVIK_TRY(receipt::read_action(item)), {}};
  if (const json::Value* sha = item.find("sha256"))
    intent.written_sha256 = TOVIK_TRY(json::read_string(*sha));
  return intent;
}

// A record either opens a new batch or ends the last one. An end before any batch, or a second end
// for the same batch, is rejected.
json::Result<void> read_record(const json::Value& record, std::vector<Batch>& batches) {
  if (const json::Value* items = record.find("batch")) {
    if (!items->is_array()) return std::unexpected(json::invalid_type(*items, "a sequence"));
    Batch& batch = batches.emplace_back();
    for (const auto& item : items->items) batch.intents.push_back(TOVIK_TRY(read_intent(item)));
    return {};
  }
  const json::Value* done = record.find("done");
  if (!done) return std::unexpected(json::invalid_type(record, "a batch or its end"));
  if (batches.empty() || batches.back().done)
    return std::unexpected(json::error_at("the end of a batch that was not begun", done->start));
  Batch& batch = batches.back();
  batch.done = TOVIK_TRY(json::read_u64(*done));
  if (const json::Value* unchanged = record.find("unchanged")) {
    if (!unchanged->is_array())
      return std::unexpected(json::invalid_type(*unchanged, "a sequence"));
    for (const auto& index : unchanged->items)
      batch.unchanged.insert(TOVIK_TRY(json::read_u64(index)));
  }
  return {};
}

// The journal's records. A last line without its line break was cut short
// by the crash: its batch was never made durable, so none of it was done.
std::expected<Parsed, std::string> parse(std::string_view text) {
  // The first whole line is the header and each later line one record; `number` prefixes errors
  // with their line.
  Parsed parsed;
  bool headed = false;
  std::size_t number = 0;
  while (true) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++number;
    if (!headed) {
      auto header = receipt::from_json(line);
      if (!header) return std::unexpected("line 1: " + header.error().to_string());
      parsed.receipt = std::move(*header);
      headed = true;
      continue;
    }
    auto read = json::read_document(
        line, [&](const json::Value& record) { return read_record(record, parsed.batches); });
    if (!read)
      return std::unexpected("line " + std::to_string(number) + ": " + read.error().to_string());
  }
  // Text with no line break at all has no header, so it cannot be recovered.
  if (!headed) return std::unexpected(std::string("it holds no whole first line"));
  return parsed;
}

// Whether the disk shows INTENT carried out.
bool shows_done(const files::Tree& tree, const Intent& intent) {
  return std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, AppliedAction::CreatedDir>) {
          return tree.exists(a.path);
        } else if constexpr (std::is_same_v<A, AppliedAction::Moved>) {
          // A move counts as done only when `to` exists and `from` is gone.
          return tree.entry_exists(a.to) && !tree.entry_exists(a.from);
        } else {
          const auto text = tree.read_prefix(a.path, kMaxDocBytes, false);
          // A document that cannot be read, or whose digest differs, counts as not written.
          return text && digest::sha256_hex(*text) == intent.written_sha256;
        }
      },
      intent.action.value);
}

std::string shown(const fs::path& path) {
  return text::lossy(path);
}

void set_aside(const fs::path& path, const std::string& reason, Recovery& out) {
  const auto aside = files::set_aside_unreadable(path);
  if (aside)
    out.warnings.push_back("tovik set the receipt journal " + shown(path) + " aside as " +
                           shown(*aside) + ": it cannot be read (" + reason + ")");
  else
    out.warnings.push_back("tovik cannot read the receipt journal " + shown(path) + " (" + reason +
                           ") and could not set it aside: " + aside.error().to_string());
}

void recover(const fs::path& path, std::string_view id, Recovery& out) {
  // Locked while its pass is at work, in this program or the other.
  const auto held = files::open_locked(path);
  if (!held) {
    // A missing file (ENOENT) or a lock held by a running pass (EWOULDBLOCK) is skipped without a
    // warning.
    const int code = held.error().code;
    if (code != ENOENT && code != EWOULDBLOCK)
      out.warnings.push_back("tovik could not open the receipt journal " + shown(path) + ": " +
                             held.error().to_string());
    return;
  }
  // A receipt saved before its journal could go stands for it.
  if (storage::load_receipt(id)) {
    (void)files::remove_own_file(path);
    return;
  }

  const auto text = files::read_text_file(path);
  // This starts out as an error so that each branch below can simply assign to it.
  std::expected<Parsed, std::string> parsed = std::unexpected(std::string());
  if (text)
    parsed = parse(*text);
  else
    parsed = std::unexpected(text.error().to_string());
  // The header must name the same receipt as the file name, or the journal is set aside.
  if (parsed && parsed->receipt.id != id)
    parsed = std::unexpected("it names the receipt " + parsed->receipt.id);
  if (!parsed) return set_aside(path, parsed.error(), out);

  Receipt receipt = std::move(parsed->receipt);
  std::optional<files::Tree> tree;
  for (const Batch& batch : parsed->batches) {
    if (batch.done) {
      // `std::min` bounds a done count larger than the batch; the indices listed as unchanged add
      // no action.
      for (std::size_t i = 0; i < std::min(*batch.done, batch.intents.size()); ++i)
        if (!batch.unchanged.contains(i)) receipt.actions.push_back(batch.intents[i].action);
      continue;
    }
    // The tree is opened only once, and only when some batch has no end line.
    if (!tree) {
      auto opened = files::Tree::open(receipt.root);
      if (!opened) {
        out.warnings.push_back("tovik left the receipt journal " + shown(path) +
                               " for a later start: its folder " + shown(receipt.root) +
                               " cannot be opened: " + opened.error().to_string());
        return;
      }
      tree.emplace(std::move(*opened));
    }
    // Each intent of an unended batch is judged on its own, so a later one can count while an
    // earlier one does not.
    for (const Intent& intent : batch.intents)
      if (shows_done(*tree, intent)) receipt.actions.push_back(intent.action);
  }

  // When no change is shown, no receipt is saved and the journal is simply removed.
  if (receipt.actions.empty()) {
    (void)files::remove_own_file(path);
    return;
  }
  if (auto saved = storage::save_receipt(receipt); !saved) {
    out.warnings.push_back("tovik could not save the receipt of the journal " + shown(path) + ": " +
                           saved.error().to_string());
    return;
  }
  // The journal is left in place here, since only its id is recorded.
  out.completed.push_back(receipt.id);
}

}  // namespace

Recovery recover_unfinished() {
  Recovery out;
  const fs::path folder = storage::receipts_dir();
  const auto entries = files::list_dir(folder);
  if (!entries) {
    // A receipts folder that does not exist yet means there is nothing to recover, and no warning
    // is given.
    if (!entries.error().not_found())
      out.warnings.push_back("tovik could not look for unfinished receipts in " + shown(folder) +
                             ": " + entries.error().to_string());
    return out;
  }
  for (const files::DirEntry& entry : *entries) {
    const std::string_view name = entry.name;
    if (!name.ends_with(kExtension) || name.size() == kExtension.size() || name.front() == '.')
      continue;
    recover(folder / entry.name, name.substr(0, name.size() - kExtension.size()), out);
  }
  return out;
}

}  // namespace tovik_core::journal
