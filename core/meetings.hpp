// Meeting notes: the sources they come from (a plain folder, an Obsidian
// vault, a tree's own filed notes) and their filing into a tree's "archive"
// folder, one receipt per filed note.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/meeting_config.hpp"
#include "core/receipt.hpp"
#include "core/types.hpp"

namespace tovik_core::meetings {

namespace fs = std::filesystem;

// One listed note; listing never opens the file.
struct MeetingEntry {
  std::string id;                       // the handle `fetch` of the same source takes back
  std::string title;                    // made from the file name
  std::optional<std::string> date;      // YYYY-MM-DD from the file name
  std::optional<std::string> rel_path;  // tree-relative; set by ArchiveMeetings only

  friend bool operator==(const MeetingEntry&, const MeetingEntry&) = default;
};

// One fetched note.
struct MeetingNote {
  std::string title;
  std::string body;  // the file's content exactly as read
  std::vector<std::string> attendees;
  std::optional<std::string> date;

  friend bool operator==(const MeetingNote&, const MeetingNote&) = default;
};

class MeetingSource {
 public:
  virtual ~MeetingSource() = default;

  // Every note of the source, newest first, cut to its first LIMIT entries.
  virtual Result<std::vector<MeetingEntry>> list_recent(std::size_t limit) const = 0;
  // The note ID names; an ID that would leave the source's folder is refused
  // with OutsideRoot before anything is read.
  virtual Result<MeetingNote> fetch(std::string_view id) const = 0;
};

// The note files directly inside one folder.
class FolderSource final : public MeetingSource {
 public:
  explicit FolderSource(fs::path dir) : dir(std::move(dir)) {}
  Result<std::vector<MeetingEntry>> list_recent(std::size_t limit) const override;
  Result<MeetingNote> fetch(std::string_view id) const override;

  fs::path dir;
};

// The note files anywhere below a vault (or one of its sub-folders), hidden
// names left out.
class ObsidianSource final : public MeetingSource {
 public:
  explicit ObsidianSource(fs::path root) : root(std::move(root)) {}
  Result<std::vector<MeetingEntry>> list_recent(std::size_t limit) const override;
  Result<MeetingNote> fetch(std::string_view id) const override;

  fs::path root;
};

// The notes a tree keeps below its top-level "archive" and "meetings" folders.
class ArchiveMeetings final : public MeetingSource {
 public:
  explicit ArchiveMeetings(fs::path root) : root(std::move(root)) {}
  Result<std::vector<MeetingEntry>> list_recent(std::size_t limit) const override;
  Result<MeetingNote> fetch(std::string_view id) const override;

  fs::path root;
};

// A new source for CONFIG; its `enabled` flag is not consulted.
std::unique_ptr<MeetingSource> open(const MeetingSourceConfig& config);
// Where the notes are, as the user interface names the place.
std::string location(const MeetingSourceConfig& config);

// Name and text rules the sources and the catch-up share.
bool is_note_file(std::string_view name);
std::string title_from_file_name(std::string_view name);
// The first markdown heading of TEXT (valid UTF-8), without its "#"s.
std::optional<std::string> first_heading(std::string_view text);
// The lower-case ASCII words of TITLE joined by "-"; "note" when it has none.
std::string slug(std::string_view title);

// Writes NOTE as a new file in ROOT's "archive" folder and returns the
// receipt of that change; an occupied destination is DestinationExists and
// is never replaced. Locks are the caller's to test.
Result<Receipt> file_meeting(const fs::path& root, const MeetingNote& note, std::string_view at,
                             const std::optional<std::string>& tree_id);

// Files the LIMIT most recent notes of SOURCE that are not filed yet, one
// receipt per filed note in the source's order. A note that cannot be
// fetched is passed over.
Result<std::vector<Receipt>> ingest_recent(const MeetingSource& source, const fs::path& root,
                                           std::size_t limit, std::string_view at,
                                           const std::optional<std::string>& tree_id);

// `ingest_recent` over TREE's own enabled meeting source; a locked "archive"
// is LockedSubtree.
Result<std::vector<Receipt>> fetch_for_tree(const types::Tree& tree, std::string_view at,
                                            std::size_t limit);

// The same two, appending each note's receipt to FILED as it is filed: on
// failure FILED holds the notes filed before it, for the caller to record.
Result<void> ingest_into(std::vector<Receipt>& filed, const MeetingSource& source,
                         const fs::path& root, std::size_t limit, std::string_view at,
                         const std::optional<std::string>& tree_id);
Result<void> fetch_for_tree_into(std::vector<Receipt>& filed, const types::Tree& tree,
                                 std::string_view at, std::size_t limit);

}  // namespace tovik_core::meetings
