// A pass's receipt written as the pass goes, so that no crash leaves a change
// without a receipt. Before each batch of changes, the changes it is about to
// make are appended to receipts/{id}.journal and made durable (the receipt's
// own fields head the file); after the batch, what it did. Saving the
// finished receipt as receipts/{id}.json removes the journal. A journal left
// behind by a crash is completed at start from what the disk shows and saved
// as an ordinary receipt.
//
// The file, one JSON record a line: the receipt without actions; then per
// batch {"batch": [action, ...]} with each action in its receipt form (a
// document write also carrying "sha256", the digest of the text it writes),
// and {"done": N, "unchanged": [i, ...]} once the batch's first N actions
// were carried out, those at the listed indices having changed nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/receipt.hpp"

namespace tovik_core::journal {

// One change a pass is about to make, as its receipt records it once made.
// A document write carries the SHA-256 of the text it writes, by which it
// is recognised on disk.
struct Intent {
  AppliedAction action;
  std::string written_sha256;  // wrote-doc only
};

// The journal of one pass, written ahead of its changes in batches. The
// file appears with the first batch; it stays locked while this object
// lives, so the other program never takes a pass at work for a crashed one.
class Journal {
 public:
  // The journal of RECEIPT's pass; RECEIPT must outlive it.
  explicit Journal(const Receipt& receipt) : receipt_(receipt) {}

  // Adds INTENT to the next batch; when it cannot be written down (a path
  // that is not UTF-8, which no receipt could hold either) the batch is left
  // as it was.
  Result<void> add(const Intent& intent);
  // The number of intents in the next batch.
  std::size_t pending() const { return pending_; }
  // Makes the batch durable: its changes may be carried out afterwards.
  Result<void> write_ahead();
  // Notes that the batch's first DONE changes were carried out, those at
  // the indices UNCHANGED having found nothing to do.
  Result<void> settle(std::size_t done, const std::vector<std::size_t>& unchanged);
  // Removes the journal of a pass that changed nothing.
  void discard();

 private:
  const Receipt& receipt_;
  std::optional<files::Fd> file_;
  std::string batch_;
  std::size_t pending_ = 0;
};

// What recovery did, for the log.
struct Recovery {
  std::vector<std::string> completed;  // ids of the receipts it saved
  std::vector<std::string> warnings;   // what it had to leave, and why
};

// Completes every journal of a pass that no longer runs: a batch whose end
// was noted is taken as noted; of a batch cut short, a move counts as done
// when its `to` exists and its `from` does not, a made folder when it
// exists, a document write when the document holds the text written. The
// receipt is saved and the journal removed. A journal that cannot be read is
// set aside as {name}.unreadable-{time}, and one whose tree cannot be opened
// is left for a later start; nothing in the trees is touched.
Recovery recover_unfinished();

}  // namespace tovik_core::journal
