#include "core/meetings.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/scan.hpp"
#include "core/text.hpp"

namespace tovik_core::meetings {

namespace {

// Far beyond any meeting note; a stray huge file fails instead of landing in
// memory whole.
constexpr std::size_t kMaxNoteBytes = std::size_t{16} << 20;

// The whole note at PATH as UTF-8 text from BYTES, its bounded read.
Result<std::string> note_text(const fs::path& path, files::IoResult<std::string> bytes) {
  return files::at(path, files::as_text(std::move(bytes), kMaxNoteBytes));
}

// The whole note at PATH as UTF-8 text; only regular files are opened, so a
// FIFO or device is never waited on.
Result<std::string> read_note(const fs::path& path) {
  return note_text(path, files::read_file_prefix(path, kMaxNoteBytes + 1));
}

// Calls ON_LINE with each line of TEXT (without its "\n" or "\r\n") until it
// returns true.
template <typename OnLine>
void for_each_line(std::string_view text, OnLine on_line) {
  while (true) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (on_line(line) || lf == std::string_view::npos) return;
    text.remove_prefix(lf + 1);
  }
}

// TEXT without the Unicode white space at its end.
std::string_view trim_end(std::string_view text) {
  const std::string_view kept = text::trim(text);
  if (kept.empty()) return text.substr(0, 0);
  return text.substr(0, static_cast<std::size_t>(kept.data() - text.data()) + kept.size());
}

bool is_ascii_digits(std::string_view piece) {
  return std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The date a note's front matter gives: only a block opened by "---" on the
// very first line counts, and only its first "date:" line is read.
std::optional<std::string> front_matter_date(std::string_view body) {
  std::optional<std::string> date;
  bool first = true;
  for_each_line(body, [&](std::string_view line) {
    line = text::trim(line);
    if (first) {
      first = false;
      return line != "---";
    }
    if (line == "---") return true;
    if (!line.starts_with("date:")) return false;
    date = scan::parse_date(text::trim(line.substr(5)));
    return true;
  });
  return date;
}

MeetingNote meeting_note(std::string body, std::string_view file_name, bool front_matter) {
  MeetingNote note;
  auto heading = first_heading(body);
  note.title = heading ? std::move(*heading) : title_from_file_name(file_name);
  note.date = scan::parse_date(file_name);
  if (!note.date && front_matter) note.date = front_matter_date(body);
  note.body = std::move(body);
  return note;
}

Result<MeetingNote> read_meeting_note(const fs::path& folder, std::string_view id,
                                      std::string_view file_name, bool front_matter) {
  std::string body = TOVIK_TRY(read_note(folder / fs::path(std::string(id))));
  return meeting_note(std::move(body), file_name, front_matter);
}

// An id of a walked source: any plain relative path below its root.
Result<MeetingNote> fetch_below(const fs::path& root, std::string_view id, bool front_matter) {
  const fs::path rel{std::string(id)};
  TOVIK_TRY_VOID(paths::check_inside(rel));
  return read_meeting_note(root, id, paths::file_name_text(rel), front_matter);
}

// Newest first: dated before undated, later dates first, then by KEY.
template <typename Key>
std::vector<MeetingEntry> newest_first(std::vector<MeetingEntry> entries, std::size_t limit,
                                       Key key) {
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const MeetingEntry& a, const MeetingEntry& b) {
                     if (a.date.has_value() != b.date.has_value()) return a.date.has_value();
                     if (a.date && *a.date != *b.date) return *a.date > *b.date;
                     return key(a) < key(b);
                   });
  if (entries.size() > limit) entries.resize(limit);
  return entries;
}

const std::string& by_id(const MeetingEntry& e) {
  return e.id;
}

MeetingEntry listed(std::string id, std::string_view file_name) {
  return MeetingEntry{std::move(id), title_from_file_name(file_name), scan::parse_date(file_name),
                      std::nullopt};
}

bool is_text_document(scan::FileKind kind) {
  return kind == scan::FileKind::Meeting || kind == scan::FileKind::Brief ||
         kind == scan::FileKind::Note;
}

// The filed note: heading, the date and attendee lines when there are any,
// then the body.
std::string filed_text(const MeetingNote& note) {
  std::string out = "# " + std::string(text::trim(note.title)) + "\n\n";
  if (note.date) out += "Date: " + *note.date + "\n";
  if (!note.attendees.empty()) {
    out += "Present: ";
    for (std::size_t i = 0; i < note.attendees.size(); ++i)
      out += (i ? ", " : "") + note.attendees[i];
    out += "\n";
  }
  if (note.date || !note.attendees.empty()) out += "\n";
  out += trim_end(note.body);
  out += "\n";
  return out;
}

}  // namespace

bool is_note_file(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  return lower.ends_with(".md") || lower.ends_with(".markdown") || lower.ends_with(".txt");
}

std::string title_from_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i <= stem.size();) {
    const std::size_t end = std::min(stem.find_first_of(" -_", i), stem.size());
    if (end > i) pieces.push_back(stem.substr(i, end - i));
    i = end + 1;
  }
  // A leading date or counter is not part of the title.
  auto first = std::find_if_not(pieces.begin(), pieces.end(), is_ascii_digits);
  if (first == pieces.end()) return std::string(stem);
  std::string title(*first);
  for (auto it = first + 1; it != pieces.end(); ++it) {
    title += ' ';
    title += *it;
  }
  return title;
}

std::optional<std::string> first_heading(std::string_view text) {
  std::optional<std::string> heading;
  for_each_line(text, [&](std::string_view line) {
    std::string_view rest = text::trim(line);
    if (!rest.starts_with('#')) return false;
    rest.remove_prefix(std::min(rest.find_first_not_of('#'), rest.size()));
    rest = text::trim(rest);
    if (rest.empty()) return false;
    heading = std::string(rest);
    return true;
  });
  return heading;
}

std::string slug(std::string_view title) {
  std::string out;
  bool gap = false;
  for (const char c : title) {
    if (!is_ascii_alnum(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += '-';
    gap = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out.empty() ? "note" : out;
}

Result<std::vector<MeetingEntry>> FolderSource::list_recent(std::size_t limit) const {
  std::vector<MeetingEntry> entries;
  // A folder that cannot be read lists no notes.
  for (const files::DirEntry& entry :
       files::list_dir(dir).value_or(std::vector<files::DirEntry>{})) {
    // Links are followed: a link to a note file is a note.
    if (!files::is_regular_file(dir / entry.name)) continue;
    std::string name = text::lossy(fs::path(entry.name));
    if (!is_note_file(name)) continue;
    entries.push_back(listed(name, name));
  }
  return newest_first(std::move(entries), limit, by_id);
}

Result<MeetingNote> FolderSource::fetch(std::string_view id) const {
  // Any single file name of the folder may be fetched; nothing that names
  // another folder may.
  if (id.find('/') != std::string_view::npos || id == "." || id == "..")
    return std::unexpected(TovikError::outside_root(fs::path(std::string(id))));
  return read_meeting_note(dir, id, id, false);
}

Result<std::vector<MeetingEntry>> ObsidianSource::list_recent(std::size_t limit) const {
  std::vector<MeetingEntry> entries;
  // Folders still to read, each with its path below the root as the id prefix.
  std::vector<std::pair<fs::path, std::string>> pending{{root, std::string()}};
  while (!pending.empty()) {
    auto [folder, prefix] = std::move(pending.back());
    pending.pop_back();
    for (files::DirEntry& entry :
         files::list_dir(folder).value_or(std::vector<files::DirEntry>{})) {
      const std::string& raw = entry.name;
      // Hidden names (the vault's own settings folder among them) are pruned;
      // a name that is not UTF-8 is not taken for hidden.
      if (raw.starts_with('.') && text::is_valid_utf8(raw)) continue;
      std::string rel = prefix.empty() ? raw : prefix + "/" + raw;
      if (entry.is_dir) {
        pending.emplace_back(folder / raw, std::move(rel));
      } else if (entry.is_regular) {
        const std::string name = text::lossy_utf8(raw);
        if (is_note_file(name)) entries.push_back(listed(text::lossy_utf8(rel), name));
      }
    }
  }
  return newest_first(std::move(entries), limit, by_id);
}

Result<MeetingNote> ObsidianSource::fetch(std::string_view id) const {
  return fetch_below(root, id, true);
}

Result<std::vector<MeetingEntry>> ArchiveMeetings::list_recent(std::size_t limit) const {
  std::vector<MeetingEntry> entries;
  const scan::Scan tree = scan::scan(root);
  for (const scan::ScanEntry& e : tree.entries) {
    if (e.is_dir || !is_text_document(e.kind)) continue;
    const auto parts = paths::components(e.rel_path);
    if (parts.empty()) continue;
    const std::string top = text::ascii_lower(text::lossy_utf8(parts.front()));
    if (top != "archive" && top != "meetings") continue;
    std::string id = text::lossy(e.rel_path);
    entries.push_back(
        MeetingEntry{id, title_from_file_name(paths::file_name_text(e.rel_path)), e.date, id});
  }
  return newest_first(
      std::move(entries), limit, [](const MeetingEntry& e) -> const auto& { return e.rel_path; });
}

Result<MeetingNote> ArchiveMeetings::fetch(std::string_view id) const {
  const fs::path rel{std::string(id)};
  TOVIK_TRY_VOID(paths::check_inside(rel));
  const fs::path full = root / rel;
  const files::Tree tree = TOVIK_TRY(files::at(full, files::Tree::open(root)));
  auto bytes = tree.read_prefix(rel, kMaxNoteBytes + 1);
  // A link on the way that leaves the tree leaves it as surely as "..".
  if (!bytes && bytes.error().code == EXDEV) return std::unexpected(TovikError::outside_root(rel));
  std::string body = TOVIK_TRY(note_text(full, std::move(bytes)));
  return meeting_note(std::move(body), paths::file_name_text(rel), false);
}

std::unique_ptr<MeetingSource> open(const MeetingSourceConfig& config) {
  if (const auto* folder = std::get_if<MeetingSourceKind::Folder>(&config.kind.value))
    return std::make_unique<FolderSource>(folder->dir);
  const auto& vault = std::get<MeetingSourceKind::Obsidian>(config.kind.value);
  fs::path root = vault.vault;
  if (vault.subdir) {
    const std::string_view subdir = text::trim(*vault.subdir);
    if (!subdir.empty()) root /= fs::path(std::string(subdir));
  }
  return std::make_unique<ObsidianSource>(std::move(root));
}

std::string location(const MeetingSourceConfig& config) {
  if (const auto* folder = std::get_if<MeetingSourceKind::Folder>(&config.kind.value))
    return text::lossy(folder->dir);
  const auto& vault = std::get<MeetingSourceKind::Obsidian>(config.kind.value);
  std::string place = text::lossy(vault.vault);
  if (vault.subdir) place += " (" + *vault.subdir + ")";
  return place;
}

Result<Receipt> file_meeting(const fs::path& root, const MeetingNote& note, std::string_view at,
                             const std::optional<std::string>& tree_id) {
  std::string file_name = slug(note.title) + ".md";
  if (note.date) file_name = *note.date + "-" + file_name;
  const fs::path rel("archive/" + file_name);
  // The file name must stay one name inside "archive": a date holding a
  // separator would file the note elsewhere, and a NUL would cut the path short.
  if (note.date && note.date->find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return std::unexpected(TovikError::outside_root(rel));
  TOVIK_TRY_VOID(paths::check_inside(rel));

  const fs::path dest = root / rel;
  // Without its root nothing is there, and making "archive" is the step that fails.
  const files::Tree tree = TOVIK_TRY(files::at(root / "archive", files::Tree::open(root)));
  if (tree.exists(rel)) return std::unexpected(TovikError::destination_exists(rel));

  Receipt receipt =
      Receipt::create(root, "filing \"" + note.title + "\" into archive", std::string(at));
  receipt.tree_id = tree_id;

  if (!tree.exists("archive")) {
    TOVIK_TRY_VOID(files::at(root / "archive", tree.create_dir("archive")));
    receipt.actions.push_back(AppliedAction{AppliedAction::CreatedDir{"archive"}});
  }

  // Whole or not at all: a note cut short by a failed write would count as
  // filed on every later run. One that appeared since the check is never
  // replaced.
  const std::string text = filed_text(note);
  if (auto written = tree.write_new(rel, text); !written) {
    if (written.error().code == EEXIST) return std::unexpected(TovikError::destination_exists(rel));
    return std::unexpected(TovikError::io_at(dest, written.error()));
  }
  receipt.actions.push_back(
      AppliedAction{AppliedAction::WroteDoc{rel, std::nullopt, digest::sha256_hex(text)}});
  return receipt;
}

Result<void> ingest_into(std::vector<Receipt>& filed, const MeetingSource& source,
                         const fs::path& root, std::size_t limit, std::string_view at,
                         const std::optional<std::string>& tree_id) {
  const std::vector<MeetingEntry> entries = TOVIK_TRY(source.list_recent(limit));
  for (const MeetingEntry& entry : entries) {
    // The listing order is fixed, so stopping at a note that cannot be read
    // would keep every later note from ever being filed.
    auto note = source.fetch(entry.id);
    if (!note) continue;
    auto receipt = file_meeting(root, *note, at, tree_id);
    if (receipt) {
      filed.push_back(std::move(*receipt));
    } else if (receipt.error().kind() != TovikError::Kind::DestinationExists) {
      return std::unexpected(std::move(receipt).error());
    }
  }
  return {};
}

Result<std::vector<Receipt>> ingest_recent(const MeetingSource& source, const fs::path& root,
                                           std::size_t limit, std::string_view at,
                                           const std::optional<std::string>& tree_id) {
  std::vector<Receipt> filed;
  TOVIK_TRY_VOID(ingest_into(filed, source, root, limit, at, tree_id));
  return filed;
}

Result<void> fetch_for_tree_into(std::vector<Receipt>& filed, const types::Tree& tree,
                                 std::string_view at, std::size_t limit) {
  if (!tree.meeting_source || !tree.meeting_source->enabled) return {};
  if (tree.locks.is_locked("archive"))
    return std::unexpected(TovikError::locked_subtree("archive"));
  const auto source = open(*tree.meeting_source);
  return ingest_into(filed, *source, tree.root, limit, at, tree.id);
}

Result<std::vector<Receipt>> fetch_for_tree(const types::Tree& tree, std::string_view at,
                                            std::size_t limit) {
  std::vector<Receipt> filed;
  TOVIK_TRY_VOID(fetch_for_tree_into(filed, tree, at, limit));
  return filed;
}

}  // namespace tovik_core::meetings
