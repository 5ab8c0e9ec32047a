#include "core/contract.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tovik_core::contract {

namespace {

constexpr std::string_view kWhereHeading = "## Where things live";
constexpr std::string_view kLinkedHeading = "## Linked resources";
constexpr std::string_view kNothingYet = "- (nothing here yet)";
constexpr std::string_view kNoneYet = "- (none yet)";
constexpr std::string_view kImportLine = "@AGENTS.md";

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kFolderDescriptions = {{
    {"work", "work in progress"},
    {"drafts", "work in progress"},
    {"working", "work in progress"},
    {"data", "data files"},
    {"briefs", "current, forward-looking notes"},
    {"images", "images"},
    {"archive", "older material, kept"},
    {"meetings", "meeting notes"},
    {"reference", "source material you draw from"},
    {"references", "source material you draw from"},
    {"presentations", "slide decks"},
}};

using LineTest = bool (*)(std::string_view line);

// A name that stands for an entry of its own (not the root, "." or "..").
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "/" && name != "." && name != "..";
}

// TEXT (valid UTF-8) without Unicode white space at its start, or its end.
std::string_view trim_start(std::string_view text) {
  const std::string_view kept = text::trim(text);
  return kept.empty() ? text.substr(text.size()) : text.substr(kept.data() - text.data());
}
std::string_view trim_end(std::string_view text) {
  const std::string_view kept = text::trim(text);
  return text.substr(0, kept.empty() ? 0 : kept.data() + kept.size() - text.data());
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool is_where_line(std::string_view line) {
  const std::string_view rest = trim_start(without_line_end(line));
  return rest.starts_with("- `") || rest == kNothingYet;
}

bool is_linked_line(std::string_view line) {
  const std::string_view rest = trim_start(without_line_end(line));
  return rest.starts_with("- `") || rest == kNoneYet;
}

// Each line keeps its LF (and the CR before it); a last piece without LF is
// a line too.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::size_t len = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

bool is_fence_line(std::string_view lead) {
  return lead.starts_with("```") || lead.starts_with("~~~");
}

// The first line equal to HEADING outside fenced code blocks.
std::optional<std::size_t> find_heading(const std::vector<std::string_view>& lines,
                                        std::string_view heading) {
  bool fenced = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_fence_line(trim_start(lines[i]))) {
      fenced = !fenced;
      continue;
    }
    if (!fenced && without_line_end(lines[i]) == heading) return i;
  }
  return std::nullopt;
}

// The run of fence characters that opened a fence still open after the last
// line; empty when every fence is closed.
std::string_view open_fence(const std::vector<std::string_view>& lines) {
  std::string_view opener;
  for (const std::string_view line : lines) {
    const std::string_view lead = trim_start(line);
    if (!is_fence_line(lead)) continue;
    opener = opener.empty() ? lead.substr(0, lead.find_first_not_of(lead.front())) : "";
  }
  return opener;
}

// Appends each LF-separated piece of LINES (one trailing CR dropped), each
// followed by END.
void push_lines(std::string& out, std::string_view lines, std::string_view end) {
  for (std::string_view piece : split_lines(lines)) {
    if (piece.ends_with('\n')) piece.remove_suffix(1);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    out += piece;
    out += end;
  }
}

// TEXT with the generated lines under HEADING replaced by NEW_LINES, or with
// the section added at the end when the heading is missing. Everything
// outside the generated block is kept byte for byte.
std::string splice_section(std::string_view text, std::string_view heading,
                           std::string_view new_lines, LineTest is_generated) {
  const std::string_view end = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const std::vector<std::string_view> lines = split_lines(text);
  std::string out;
  const std::optional<std::size_t> found = find_heading(lines, heading);
  if (!found) {
    out = trim_end(text);
    // A section added inside an open fence would never be found again and
    // would be added anew on every pass.
    if (const std::string_view fence = open_fence(lines); !fence.empty())
      out.append(end).append(fence);
    out.append(end).append(end).append(heading).append(end).append(end);
    push_lines(out, new_lines, end);
    return out;
  }
  const std::size_t h = *found;
  std::size_t j = h + 1;
  while (j < lines.size() && text::is_blank(lines[j])) ++j;
  std::size_t block_end = j;
  while (block_end < lines.size() && is_generated(lines[block_end])) ++block_end;

  for (std::size_t i = 0; i <= h; ++i) out += lines[i];
  if (!out.ends_with('\n')) out += end;
  if (j == h + 1) {
    out += end;
  } else {
    for (std::size_t i = h + 1; i < j; ++i) out += lines[i];
    // The last blank line may lack its line ending; the new lines start on
    // a line of their own.
    if (!out.ends_with('\n')) out += end;
  }
  push_lines(out, new_lines, end);
  for (std::size_t i = block_end; i < lines.size(); ++i) out += lines[i];
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// TEXT for one generated line: a line feed would split the line, and the
// part after it would be kept as the user's own text and repeated on every
// pass, so it is shown as U+FFFD.
std::string one_line(std::string text) {
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at))
    text.replace(at, 1, "\xef\xbf\xbd");
  return text;
}

std::optional<std::string_view> folder_description(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  for (const auto& [folder, description] : kFolderDescriptions)
    if (folder == lower) return description;
  return std::nullopt;
}

// The body of "## Where things live": the visible top-level entries, folders
// first, each kept in scan order.
std::string where_lines(const scan::Scan& scan) {
  std::vector<std::string> folders;
  std::vector<std::string> others;
  for (const auto& entry : scan.entries) {
    if (paths::components(entry.rel_path).size() != 1) continue;
    const std::string name = one_line(paths::file_name_text(entry.rel_path));
    if (!is_plain_name(name) || name.starts_with('.') || scan::is_noise(name)) continue;
    if (entry.is_dir) {
      const auto description = folder_description(name);
      folders.push_back("- `" + name + "/`" +
                        (description ? " (" + std::string(*description) + ")" : ""));
    } else if (name != "AGENTS.md" && name != "CLAUDE.md") {
      others.push_back("- `" + name + "`");
    }
  }
  folders.insert(folders.end(), others.begin(), others.end());
  if (folders.empty()) return std::string(kNothingYet);
  return join_lines(folders);
}

std::string project_name(const fs::path& root) {
  const std::string name = paths::file_name_text(root);
  return is_plain_name(name) ? name : "this project";
}

std::string_view kind_word(const ResourceIdentity& identity) {
  constexpr std::array<std::string_view, 4> kWords = {"url", "repo", "path", "tree"};
  return kWords[identity.value.index()];
}

std::string linked_lines(const std::vector<LinkedResource>& linked) {
  std::vector<std::string> lines;
  for (const auto& link : linked)
    lines.push_back("- `" + one_line(link.label) + "` (" + std::string(kind_word(link.identity)) +
                    "): " + one_line(link.identity.reference()));
  return join_lines(lines);
}

std::string agents_text(const std::optional<std::string>& existing, const fs::path& root,
                        const scan::Scan& scan, const std::vector<LinkedResource>& linked) {
  const std::string where = where_lines(scan);
  std::string start;
  if (existing) {
    start = splice_section(*existing, kWhereHeading, where, is_where_line);
  } else {
    start = "# " + project_name(root) + "\n\n" + std::string(kWhereHeading) + "\n\n" + where + "\n";
  }
  if (!linked.empty())
    return splice_section(start, kLinkedHeading, linked_lines(linked), is_linked_line);
  // A tree without links never gains the section, but one the document
  // already has is kept and says so.
  if (find_heading(split_lines(start), kLinkedHeading))
    return splice_section(start, kLinkedHeading, kNoneYet, is_linked_line);
  return start;
}

enum class DocState { Missing, Present, Unreadable };

struct Doc {
  DocState state;
  std::string text;
};

// Far beyond any agent document; a larger one is left alone rather than
// read whole into memory and into the receipt.
constexpr std::size_t kMaxDocBytes = std::size_t{1} << 20;

Doc read_doc(const files::Tree& tree, const fs::path& rel) {
  // Writing over a link would replace it with a file, for good: a linked
  // document (dangling or not) is left as the user arranged it.
  auto text = files::as_text(tree.read_prefix(rel, kMaxDocBytes + 1, false), kMaxDocBytes);
  if (!text) return {text.error().not_found() ? DocState::Missing : DocState::Unreadable, {}};
  return {DocState::Present, std::move(*text)};
}

bool imports_agents(std::string_view text) {
  for (std::string_view line : split_lines(text))
    if (text::trim(line) == kImportLine) return true;
  return false;
}

}  // namespace

std::optional<std::string> read_doc_text(const files::Tree& tree, const fs::path& rel) {
  Doc doc = read_doc(tree, rel);
  if (doc.state != DocState::Present) return std::nullopt;
  return std::move(doc.text);
}

std::vector<DocWrite> plan_contract(const fs::path& root, const scan::Scan& scan,
                                    const std::vector<LinkedResource>& linked) {
  std::vector<DocWrite> writes;
  std::optional<files::Tree> tree;
  if (auto opened = files::Tree::open(root)) tree.emplace(std::move(*opened));
  // A root that cannot be opened holds no documents to keep.
  const auto doc_at = [&](const char* rel) {
    return tree ? read_doc(*tree, rel) : Doc{DocState::Missing, {}};
  };

  const Doc agents = doc_at("AGENTS.md");
  if (agents.state == DocState::Missing) {
    writes.push_back({"AGENTS.md", agents_text(std::nullopt, root, scan, linked)});
  } else if (agents.state == DocState::Present) {
    std::string fresh = agents_text(agents.text, root, scan, linked);
    if (fresh != agents.text) writes.push_back({"AGENTS.md", std::move(fresh)});
  }

  const Doc claude = doc_at("CLAUDE.md");
  if (claude.state == DocState::Missing) {
    writes.push_back({"CLAUDE.md", std::string(kImportLine) + "\n"});
  } else if (claude.state == DocState::Present && !imports_agents(claude.text)) {
    writes.push_back({"CLAUDE.md", std::string(kImportLine) + "\n\n" + claude.text});
  }
  return writes;
}

}  // namespace tovik_core::contract
