#include "core/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"

namespace tovik_core::scan {

namespace {

// Linux keeps no cloud-placeholder flag: every file's content is on the disk.
bool is_cloud_placeholder(const struct stat& /*st*/) {
  return false;
}

// The entry filter: hidden names and noise are left out, and a folder left out
// is never entered. (The root is never offered to it.)
bool visible_entries(std::string_view name) {
  return !name.starts_with('.') && !is_noise(name);
}

struct Child {
  std::size_t offset;
  std::size_t length;
  unsigned char type;
};

// A depth-first walk that lists each folder's names in byte order, which
// yields the component order directly: a folder, then everything beneath it,
// then its next sibling. One fstatat per entry, links never followed.
class Walker {
 public:
  explicit Walker(std::vector<ScanEntry>& out) : out_(out) {}

  void walk(int dir_fd, const std::string& rel, std::uint64_t depth) {
    std::string names;
    std::vector<Child> children;
    if (!read_names(dir_fd, names, children)) return;
    std::sort(children.begin(), children.end(), [&](const Child& a, const Child& b) {
      return std::string_view(names).substr(a.offset, a.length) <
             std::string_view(names).substr(b.offset, b.length);
    });

    std::string child_rel;
    for (const Child& child : children) {
      const std::string_view raw = std::string_view(names).substr(child.offset, child.length);
      // NAMES holds a NUL after each name, so RAW.data() is a C string.
      const char* c_name = raw.data();
      std::string lossy_holder;
      const std::string_view name =
          text::is_valid_utf8(raw) ? raw : std::string_view(lossy_holder = text::lossy_utf8(raw));
      if (!visible_entries(name)) continue;

      ScanEntry entry;
      struct stat st;
      if (::fstatat(dir_fd, c_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.size = static_cast<std::uint64_t>(st.st_size);
        entry.modified = FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                  static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
        entry.dataless = is_cloud_placeholder(st);
        entry.is_dir = S_ISDIR(st.st_mode);
      } else if (errno == ENOENT) {
        continue;  // vanished since the listing
      } else {
        entry.is_dir = child.type == DT_DIR;
      }

      child_rel.assign(rel);
      if (!child_rel.empty()) child_rel += '/';
      child_rel.append(raw);
      entry.rel_path = fs::path(child_rel);
      entry.depth = depth;
      entry.kind = entry.is_dir ? FileKind::File : classify(name);
      entry.date = parse_date(name);
      const bool descend = entry.is_dir;
      out_.push_back(std::move(entry));

      if (descend) {
        // O_NOFOLLOW: a folder swapped for a link since the stat is not entered.
        const files::Fd sub(
            ::openat(dir_fd, c_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.ok()) walk(sub.get(), child_rel, depth + 1);
      }
    }
  }

 private:
  // Every name in the folder except "." and "..", each stored with a NUL after
  // it. False when the folder cannot be listed at all.
  bool read_names(int dir_fd, std::string& names, std::vector<Child>& children) {
    buffer_.resize(64 * 1024);
    for (;;) {
      const ssize_t n = ::getdents64(dir_fd, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return !children.empty();  // keep what was listed before the failure
      }
      if (n == 0) return true;
      for (ssize_t pos = 0; pos < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buffer_.data() + pos);
        pos += d->d_reclen;
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        children.push_back(Child{names.size(), name.size(), d->d_type});
        names.append(name);
        names.push_back('\0');
      }
    }
  }

  std::vector<ScanEntry>& out_;
  std::vector<char> buffer_;
};

const RE2& date_re() {
  static const RE2 re(R"((\p{Nd}{4})[-_]?(\p{Nd}{2})[-_]?(\p{Nd}{2}))");
  return re;
}

const RE2& conflict_re() {
  static const RE2 re(R"((?i) copy( \p{Nd}+)?(\.[a-z0-9]+)?$|\(conflicted copy[^)]*\))");
  return re;
}

// The number written in ASCII digits, or none when any digit is not ASCII.
std::optional<unsigned> ascii_number(re2::StringPiece digits) {
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

void append_padded(std::string& out, unsigned value, int width) {
  const std::string digits = std::to_string(value);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

FileKind document_kind(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  static constexpr std::array<std::string_view, 7> kMeetingWords = {
      "meeting", "standup", "1on1", "kickoff", "review", "sync", "notes"};
  const bool has_word = std::any_of(kMeetingWords.begin(), kMeetingWords.end(),
                                    [&](std::string_view word) { return contains(lower, word); });
  if (has_word && parse_date(lower)) return FileKind::Meeting;
  if (contains(lower, "brief")) return FileKind::Brief;
  return FileKind::Note;
}

// Marks the extensions whose files are judged by the document rule.
constexpr FileKind kDocument = static_cast<FileKind>(-1);

struct ExtensionKind {
  std::string_view extension;
  FileKind kind;
};

constexpr std::array<ExtensionKind, 41> kExtensions = {{
    {"md", kDocument},
    {"txt", kDocument},
    {"rtf", kDocument},
    {"doc", kDocument},
    {"docx", kDocument},
    {"pages", kDocument},
    {"pdf", FileKind::Pdf},
    {"ppt", FileKind::Presentation},
    {"pptx", FileKind::Presentation},
    {"key", FileKind::Presentation},
    {"png", FileKind::Image},
    {"jpg", FileKind::Image},
    {"jpeg", FileKind::Image},
    {"gif", FileKind::Image},
    {"svg", FileKind::Image},
    {"webp", FileKind::Image},
    {"heic", FileKind::Image},
    {"tiff", FileKind::Image},
    {"py", FileKind::Code},
    {"js", FileKind::Code},
    {"ts", FileKind::Code},
    {"rs", FileKind::Code},
    {"go", FileKind::Code},
    {"rb", FileKind::Code},
    {"sh", FileKind::Code},
    {"tsx", FileKind::Code},
    {"jsx", FileKind::Code},
    {"cpp", FileKind::Code},
    {"css", FileKind::Code},
    {"java", FileKind::Code},
    {"c", FileKind::Code},
    {"h", FileKind::Code},
    {"json", FileKind::Data},
    {"yaml", FileKind::Data},
    {"toml", FileKind::Data},
    {"csv", FileKind::Data},
    {"tsv", FileKind::Data},
    {"yml", FileKind::Data},
    {"xml", FileKind::Data},
    {"html", FileKind::Page},
    {"htm", FileKind::Page},
}};

constexpr std::size_t kLongestExtension = 5;

}  // namespace

std::string_view to_string(FileKind kind) {
  switch (kind) {
    case FileKind::Meeting:
      return "meeting";
    case FileKind::Brief:
      return "brief";
    case FileKind::Note:
      return "note";
    case FileKind::Presentation:
      return "presentation";
    case FileKind::Pdf:
      return "pdf";
    case FileKind::Image:
      return "image";
    case FileKind::Code:
      return "code";
    case FileKind::Data:
      return "data";
    case FileKind::Page:
      return "page";
    case FileKind::File:
      return "file";
  }
  return "file";
}

Scan scan(const fs::path& root) {
  Scan result{root, {}};
  if (root.native().find('\0') != std::string::npos) return result;
  // The root itself is followed when it is a link; nothing below it is.
  const files::Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.ok()) return result;
  Walker walker(result.entries);
  walker.walk(root_fd.get(), std::string(), 1);
  return result;
}

FileKind classify(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string_view raw_ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (raw_ext.empty() || raw_ext.size() > kLongestExtension) return FileKind::File;
  std::array<char, kLongestExtension> buffer{};
  for (std::size_t i = 0; i < raw_ext.size(); ++i) {
    const char c = raw_ext[i];
    buffer[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view ext(buffer.data(), raw_ext.size());
  for (const auto& [extension, kind] : kExtensions) {
    if (extension != ext) continue;
    return kind == kDocument ? document_kind(name) : kind;
  }
  return FileKind::File;
}

bool is_noise(std::string_view name) {
  if (name == ".DS_Store" || name == "Thumbs.db" || name == ".localized") return true;
  if (name.starts_with('.') && (name.ends_with(".swp") || name.ends_with(".swo"))) return true;
  return name.ends_with('~');
}

std::optional<std::string> parse_date(std::string_view name) {
  // An all-ASCII name needs eight ASCII digits before the pattern can match.
  std::size_t digits = 0;
  bool ascii = true;
  for (const char c : name) {
    if (c >= '0' && c <= '9') ++digits;
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  }
  if (ascii && digits < 8) return std::nullopt;

  re2::StringPiece year_text, month_text, day_text;
  if (!RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), date_re(), &year_text,
                         &month_text, &day_text))
    return std::nullopt;
  const auto year = ascii_number(year_text);
  const auto month = ascii_number(month_text);
  const auto day = ascii_number(day_text);
  if (!year || !month || !day) return std::nullopt;
  if (*year < 1970 || *year > 2100 || *month < 1 || *month > 12 || *day < 1 || *day > 31)
    return std::nullopt;
  std::string date;
  date.reserve(10);
  append_padded(date, *year, 4);
  date += '-';
  append_padded(date, *month, 2);
  date += '-';
  append_padded(date, *day, 2);
  return date;
}

bool is_conflict_artifact(std::string_view name) {
  if (contains(name, ".sync-conflict")) return true;
  return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), conflict_re());
}

}  // namespace tovik_core::scan
