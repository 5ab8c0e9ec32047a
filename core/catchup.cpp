#include "core/catchup.hpp"

#include <algorithm>
#include <utility>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/scan.hpp"
#include "core/text.hpp"

namespace tovik_core::catchup {

namespace {

constexpr std::size_t kExcerptBytes = 1500;
// How much of a file is read for the excerpt or a heading (one byte more
// tells whether it goes on): enough for any sensible file, and a huge one
// never lands in memory whole.
constexpr std::size_t kReadBytes = std::size_t{64} << 10;
// A former brief larger than this is not taken whole into the receipt.
constexpr std::size_t kMaxBriefBytes = std::size_t{16} << 20;

// Reads in ROOT go through its folder: a link that leaves the tree is no
// file of the project.
std::optional<files::Tree> open_tree(const fs::path& root) {
  auto tree = files::Tree::open(root);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

std::optional<std::string> contract_excerpt(const std::optional<files::Tree>& tree) {
  if (!tree) return std::nullopt;
  const auto head = tree->read_prefix("AGENTS.md", kReadBytes + 1);
  if (!head) return std::nullopt;
  const bool cut_short = head->size() > kReadBytes;
  // A character split by the read limit is not part of what was read.
  const std::string_view read = text::prefix_on_char_boundary(*head, kReadBytes);
  if (!text::is_valid_utf8(read)) return std::nullopt;
  const std::string_view trimmed = text::trim(read);
  if (trimmed.empty()) return std::nullopt;
  // A file that goes on past the read limit is long whatever its tail holds.
  if (!cut_short && trimmed.size() <= kExcerptBytes) return std::string(trimmed);
  const std::string_view window = text::prefix_on_char_boundary(
      read.substr(static_cast<std::size_t>(trimmed.data() - read.data())), kExcerptBytes);
  // The window starts with a visible character, so trimming only drops its end.
  return std::string(text::trim(window.substr(0, window.rfind('\n')))) + "\n(trimmed)";
}

std::string brief_heading(const std::optional<files::Tree>& tree, const fs::path& rel,
                          const std::string& file_name) {
  if (!tree) return file_name;
  const auto head = tree->read_prefix(rel, kReadBytes + 1);
  if (!head) return file_name;
  std::string_view text = *head;
  // Only whole lines count: the last one read may go on past the limit.
  if (text.size() > kReadBytes) text = text.substr(0, text.rfind('\n', kReadBytes - 1) + 1);
  if (!text::is_valid_utf8(text)) return file_name;
  return meetings::first_heading(text).value_or(file_name);
}

bool is_text_document(scan::FileKind kind) {
  return kind == scan::FileKind::Meeting || kind == scan::FileKind::Brief ||
         kind == scan::FileKind::Note;
}

std::vector<RecentBrief> recent_briefs(const fs::path& root, const std::optional<files::Tree>& dir,
                                       std::size_t limit) {
  std::vector<std::pair<RecentBrief, fs::path>> found;
  scan::Scan tree = scan::scan(root);
  for (scan::ScanEntry& e : tree.entries) {
    if (e.is_dir || e.dataless || !is_text_document(e.kind)) continue;
    const auto parts = paths::components(e.rel_path);
    if (parts.empty() || text::ascii_lower(text::lossy_utf8(parts.front())) != "briefs") continue;
    found.emplace_back(RecentBrief{text::lossy(e.rel_path), std::move(e.date), {}},
                       std::move(e.rel_path));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
    const RecentBrief& a = x.first;
    const RecentBrief& b = y.first;
    if (a.date.has_value() != b.date.has_value()) return a.date.has_value();
    if (a.date && *a.date != *b.date) return *a.date > *b.date;
    return a.path < b.path;
  });
  if (found.size() > limit) found.resize(limit);
  // Only the briefs kept are opened.
  std::vector<RecentBrief> briefs;
  for (auto& [brief, rel] : found) {
    brief.heading = brief_heading(dir, rel, paths::file_name_text(rel));
    briefs.push_back(std::move(brief));
  }
  return briefs;
}

std::string_view kind_word(const types::ResourceIdentity& identity) {
  static constexpr std::string_view kWords[] = {"url", "repo", "path", "tree"};
  return kWords[identity.value.index()];
}

std::string briefing(const CatchUp& c) {
  std::string out = "Where " + c.tree_name + " stands\n";
  if (c.contract_excerpt)
    out += "\nThe project, in its own words:\n\n" + *c.contract_excerpt + "\n";
  out += "\nRecent briefs:\n";
  for (const RecentBrief& b : c.recent_briefs)
    out += "- " + b.heading + (b.date ? " (" + *b.date + ")" : "") + " in " + b.path + "\n";
  if (c.recent_briefs.empty()) out += "- none yet\n";
  out += "\nRecent meetings:\n";
  for (const meetings::MeetingEntry& m : c.recent_meetings)
    out += "- " + m.title + (m.date ? " (" + *m.date + ")" : "") + " in " +
           m.rel_path.value_or("") + "\n";
  if (c.recent_meetings.empty()) out += "- none yet\n";
  if (!c.linked.empty()) {
    out += "\nWhat the project links to:\n";
    for (const std::string& line : c.linked) out += "- " + line + "\n";
  }
  return out;
}

}  // namespace

Result<CatchUp> catch_up(const types::Tree& tree, const meetings::MeetingSource& meetings,
                         std::size_t brief_limit, std::size_t meeting_limit) {
  CatchUp c;
  c.recent_meetings = TOVIK_TRY(meetings.list_recent(meeting_limit));
  c.tree_name = tree.name;
  const std::optional<files::Tree> dir = open_tree(tree.root);
  c.contract_excerpt = contract_excerpt(dir);
  c.recent_briefs = recent_briefs(tree.root, dir, brief_limit);
  for (const types::LinkedResource& link : tree.linked)
    c.linked.push_back(link.label + " (" + std::string(kind_word(link.identity)) +
                       "): " + link.identity.reference());
  c.text = briefing(c);
  return c;
}

Result<Receipt> write_brief(const fs::path& root, const CatchUp& brief, std::string_view at,
                            std::string_view tree_id) {
  Receipt receipt = Receipt::create(root, "refreshing the catch-up brief", std::string(at));
  receipt.tree_id = std::string(tree_id);
  const fs::path rel = "briefs/catch-up.md";
  const fs::path file = root / rel;
  // Without its root nothing is there, and making "briefs" is the step that fails.
  const files::Tree tree = TOVIK_TRY(files::at(root / "briefs", files::Tree::open(root)));

  // Undo gives back the former brief only when it reads as text; one that
  // does not is left alone rather than lost for good. A link that leaves the
  // tree is not read.
  std::optional<std::string> previous;
  auto former = files::as_text(tree.read_prefix(rel, kMaxBriefBytes + 1), kMaxBriefBytes);
  if (former)
    previous = std::move(*former);
  else if (tree.entry_exists(rel))
    return std::unexpected(TovikError::io_at(file, former.error()));

  if (!tree.entry_exists("briefs")) {
    TOVIK_TRY_VOID(files::at(root / "briefs", tree.create_dir("briefs")));
    receipt.actions.push_back(AppliedAction{AppliedAction::CreatedDir{"briefs"}});
  }
  // Neither "briefs" nor anything on the way may be a link.
  TOVIK_TRY_VOID(files::at(file, tree.write_whole(rel, brief.text)));
  receipt.actions.push_back(AppliedAction{AppliedAction::WroteDoc{
      "briefs/catch-up.md", std::move(previous), digest::sha256_hex(brief.text)}});
  return receipt;
}

}  // namespace tovik_core::catchup
