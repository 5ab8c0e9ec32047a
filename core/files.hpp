// The one place that touches a path through the system: whole-file writes
// that never leave a half-written file, folder creation with ancestors,
// bounded reads of regular files only, moves that never replace, and the
// same steps inside a tree, where no link can carry them out of it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tovik_core::files {

namespace fs = std::filesystem;

template <typename T>
using IoResult = std::expected<T, IoError>;

// An owned file descriptor, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  bool ok() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_;
};

// Creates PATH and every missing ancestor (mode 0777 less the umask); an
// existing folder is fine.
IoResult<void> create_dir_all(const fs::path& path);

// Creates the one folder PATH (mode 0777 less the umask); its parent must
// exist. For folders a receipt records: nothing above them is made.
IoResult<void> create_dir(const fs::path& path);

// Replaces the contents of PATH with BYTES through a temporary file in the
// same folder that is synced and renamed over it, so a reader sees the old
// file or the new one, never part of one. An existing file keeps its
// permission bits.
IoResult<void> write_file_atomic(const fs::path& path, std::string_view bytes);

// Creates PATH with BYTES, failing with EEXIST when anything is there already.
IoResult<void> write_file_exclusive(const fs::path& path, std::string_view bytes);

// The whole content of the regular file PATH as UTF-8 text. A folder fails
// with EISDIR, any other non-regular file without being waited on, and
// content that is not UTF-8 with "stream did not contain valid UTF-8".
IoResult<std::string> read_text_file(const fs::path& path);

// At most MAX_BYTES bytes from the start of the regular file PATH; other
// kinds of file fail without being opened for a wait. Symbolic links are
// followed only when FOLLOW_LINKS is set.
IoResult<std::string> read_file_prefix(const fs::path& path, std::size_t max_bytes,
                                       bool follow_links = true);

// Renames FROM to TO unless something already exists at TO (EEXIST then),
// atomically, so a file that appears at TO meanwhile is never replaced.
IoResult<void> rename_no_replace(const fs::path& from, const fs::path& to);

// Whether a new file can be written in the folder DIR, found by writing one
// that leaves no name behind.
IoResult<void> check_writable_dir(const fs::path& dir);

// Writes all of BYTES to the open descriptor FD, retrying short writes.
IoResult<void> write_to_fd(int fd, std::string_view bytes);

// Appends BYTES to the file open at FD and waits until they are on disk.
IoResult<void> append_durably(int fd, std::string_view bytes);

// Creates PATH holding BYTES, on disk with its name, and returns it open for
// appending under an exclusive lock (flock) that lasts as long as the
// descriptor: nobody ever finds the file without its first bytes or while
// its writer is at work. EEXIST when anything is at PATH.
IoResult<Fd> create_locked(const fs::path& path, std::string_view bytes);

// Makes the names in the folder DIR (created, renamed, removed) durable.
IoResult<void> sync_dir(const fs::path& dir);

// Renames the program's own file PATH, which it cannot read, out of the way
// as "{PATH}.unreadable-{UTC time, e.g. 20261214T180501Z}" ("-2", "-3"...
// added when that is taken; nothing is replaced) and gives the new path.
IoResult<fs::path> set_aside_unreadable(const fs::path& path);

// Removes the file PATH; only ever for the program's own files.
IoResult<void> remove_own_file(const fs::path& path);

// Opens the file PATH (not through a link) and takes its exclusive lock
// without waiting: EWOULDBLOCK while another holds it, ENOENT when the file
// was removed meanwhile.
IoResult<Fd> open_locked(const fs::path& path);

// Whether anything, a dangling symbolic link included, exists at PATH.
bool entry_exists(const fs::path& path);

// Whether a status call on PATH succeeds, symbolic links followed; any
// failure counts as nothing there.
bool exists(const fs::path& path);

// BYTES, a read bounded at MAX_BYTES + 1, as text: EFBIG when it went past
// MAX_BYTES, "stream did not contain valid UTF-8" when it is not UTF-8.
IoResult<std::string> as_text(IoResult<std::string> bytes, std::size_t max_bytes);

// Whether PATH holds a NUL byte, which the system would take for its end.
bool has_nul(const fs::path& path);

// Whether a status call on PATH, links followed, finds a regular file.
bool is_regular_file(const fs::path& path);

// What stands at PATH itself, a link not followed: a folder, a symbolic
// link, or no folder at all (nothing, or something else).
enum class FolderState { Folder, Link, Missing };
FolderState folder_state(const fs::path& path);

// One entry of a folder listing, typed by the entry itself (a link is
// neither a folder nor a regular file).
struct DirEntry {
  std::string name;  // the raw file name
  bool is_dir = false;
  bool is_regular = false;
};

// The entries of the folder PATH, without "." and "..", in the order the
// system gives them. A link at PATH itself is followed only when
// FOLLOW_LINK is set (ELOOP otherwise).
IoResult<std::vector<DirEntry>> list_dir(const fs::path& path, bool follow_link = true);

// An I/O failure on PATH as the core reports it, "io error at {path}: ...".
template <typename T>
Result<T> at(const fs::path& path, IoResult<T> result) {
  if (!result) return std::unexpected(TovikError::io_at(path, std::move(result).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// A tree's root folder, opened once; every path inside the tree is reached
// from it. Writes and moves meet no symbolic link on the way (ELOOP), and
// reads may follow links only while they stay below the root (EXDEV), so
// neither a link nor a folder swapped for one mid-pass can carry them out
// of the tree. The root itself may be a link. Paths given are relative and
// plain (the callers check them).
class Tree {
 public:
  static IoResult<Tree> open(const fs::path& root);

  const fs::path& root() const { return root_; }
  fs::path full(const fs::path& rel) const { return root_ / rel; }

  // A status call on REL succeeds, links below the root followed.
  bool exists(const fs::path& rel) const;
  // Anything at REL itself, a link included.
  bool entry_exists(const fs::path& rel) const;
  // At most MAX_BYTES bytes of the regular file REL; a link at its end is
  // followed only when FOLLOW_LAST is set.
  IoResult<std::string> read_prefix(const fs::path& rel, std::size_t max_bytes,
                                    bool follow_last = true) const;
  // REL and every missing folder above it.
  IoResult<void> create_dir_all(const fs::path& rel) const;
  // The one folder REL; its parent must exist.
  IoResult<void> create_dir(const fs::path& rel) const;
  // Removes REL when it is an empty folder.
  IoResult<void> remove_empty_dir(const fs::path& rel) const;
  // As write_file_atomic: a temporary file renamed over REL.
  IoResult<void> write_whole(const fs::path& rel, std::string_view bytes) const;
  // Creates REL with BYTES whole or not at all; EEXIST when anything is there.
  IoResult<void> write_new(const fs::path& rel, std::string_view bytes) const;
  // Renames FROM to TO; EEXIST when anything is at TO.
  IoResult<void> rename_no_replace(const fs::path& from, const fs::path& to) const;

 private:
  friend class Folders;
  Tree(fs::path root, Fd fd) : root_(std::move(root)), fd_(std::move(fd)) {}
  // The folder holding REL, opened with no link on the way, and REL's name.
  IoResult<std::pair<Fd, std::string>> open_parent(const fs::path& rel) const;

  fs::path root_;
  Fd fd_;
};

// The folders of a tree that one pass works in, each opened or made once and
// then held, so a move is one rename between two held folders. Each is
// reached from the tree's root with no link on the way, as Tree reaches it,
// and a held folder stays that folder: a link swapped in for it later cannot
// carry a move out of the tree. A few hundred are held at most.
class Folders {
 public:
  explicit Folders(const Tree& tree) : tree_(tree) {}

  // REL and every missing folder above it, made as Tree::create_dir_all
  // makes them.
  IoResult<void> create_dir_all(const fs::path& rel);
  // Makes the folder REL (and the missing folders above it); false when
  // something is at REL already.
  IoResult<bool> create_dir(const fs::path& rel);
  // Renames FROM to TO, whose folder must exist; EEXIST when anything is
  // at TO. What was held below either path is let go.
  IoResult<void> rename_no_replace(const fs::path& from, const fs::path& to);

 private:
  // The held folder REL (plain components joined by "/"), opened or, with
  // MAKE, made first when it is missing.
  IoResult<int> folder(const std::string& rel, bool make);
  void let_go_below(const std::string& rel);
  void make_room();

  const Tree& tree_;
  std::map<std::string, Fd> held_;
};

// Opens REL below the folder DIR_FD: with NO_LINKS no symbolic link may be
// met on the way (ELOOP), else links are followed while they stay below
// (EXDEV otherwise). Without openat2 in the kernel, every component is
// walked with links refused.
IoResult<Fd> open_beneath(int dir_fd, const fs::path& rel, int flags, bool no_links);

// Tests only: walk component by component as on a kernel without openat2.
void use_openat2_for_testing(bool use);

}  // namespace tovik_core::files
