/*
 * File helpers for Linux built on raw system calls, each returning its failure as an IoError.
 * Whole-file writes go through a synced temporary that is renamed into place, and reads are
 * bounded and accept only regular files. Locked files are created already written and synced. Tree
 * confines every lookup to its root descriptor with openat2 RESOLVE_BENEATH, or with a walk that
 * refuses links where openat2 is missing. Folders adds a cache of open folder descriptors keyed by
 * relative path, which a rename or a full cache drops.
 */
#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>

#include "core/ids.hpp"
#include "core/text.hpp"

namespace tovik_core::files {

// A negative descriptor means the holder is empty, so nothing is closed.
Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes whatever was held before taking FD; a negative FD leaves the holder empty.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// The system would cut such a path short at the NUL and act on another file.
bool has_nul(const fs::path& path) {
  return path.native().find('\0') != std::string::npos;
}

namespace {

IoError nul_in_path() {
  return IoError::from_text("file name contained an unexpected NUL byte");
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. On error the
// bytes already written stay written.
IoResult<void> write_all_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Declared ahead because open_regular hands its descriptor on to it.
IoResult<Fd> check_regular(Fd fd);

// Opens PATH for reading without blocking on a FIFO and checks that it is a
// regular file.
IoResult<Fd> open_regular(const fs::path& path, bool follow_links) {
  if (has_nul(path)) return std::unexpected(nul_in_path());
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. O_NOCTTY stops a terminal
  // device from becoming the controlling terminal.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!follow_links) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (!fd.ok()) return std::unexpected(IoError::last());
  return check_regular(std::move(fd));
}

// Checks the descriptor already opened, not the path again, so the file judged is the one that
// will be read. A folder gives EISDIR, and a FIFO, device or socket gives plain text.
IoResult<Fd> check_regular(Fd fd) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_text("not a regular file"));
  return fd;
}

// Reads until end of file or MAX_BYTES, at most 64 KiB per call, so the result may be shorter than
// asked. A MAX_BYTES of 0 returns empty without reading.
IoResult<std::string> read_up_to(int fd, std::size_t max_bytes) {
  std::string out;
  char buffer[65536];
  while (out.size() < max_bytes) {
    const std::size_t want = std::min(sizeof buffer, max_bytes - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

// Recursion runs only on ENOENT. For a path a/b/c where only a exists, mkdir a/b/c fails with
// ENOENT, a/b is made, then a/b/c is tried again. An empty path counts as done.
IoResult<void> create_dir_all(const fs::path& path) {
  if (path.empty()) return {};
  if (has_nul(path)) return std::unexpected(nul_in_path());
  const auto is_dir = [&] {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  // Try the folder itself first: the error then is the system's own for it,
  // kept before the status call that may overwrite errno.
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const IoError failed = IoError::last();
  // Any other error, such as EEXIST, counts as success when a folder is already there. A file
  // already at that name yields EEXIST.
  if (failed.code != ENOENT) {
    if (is_dir()) return {};
    return std::unexpected(failed);
  }
  const fs::path parent = path.parent_path();
  // A root, or a relative name with no parent, has nothing left to make, so the first ENOENT is
  // returned.
  if (parent.empty() || parent == path) return std::unexpected(failed);
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const IoError again = IoError::last();
  // Another process may have made the folder between the two calls, so its presence wins over the
  // error.
  if (is_dir()) return {};
  return std::unexpected(again);
}

// One level only; the 0777 mode is narrowed by the umask.
IoResult<void> create_dir(const fs::path& path) {
  if (has_nul(path)) return std::unexpected(nul_in_path());
  if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(IoError::last());
  return {};
}

namespace {

// Writes BYTES whole to a fresh temporary file in the folder DIR_FD and
// renames it to NAME: over what is there (an existing regular file keeps its
// permission bits), or with NO_REPLACE never over anything (EEXIST).
IoResult<void> write_via_temp(int dir_fd, const std::string& name, const std::string& temp,
                              std::string_view bytes, bool no_replace) {
  mode_t mode = 0666;
  struct stat existing;
  // Under NO_REPLACE the rename fails anyway if anything exists at NAME, so no lookup is made. A
  // link at NAME is not followed, so the target's bits are never copied.
  const bool had_file = !no_replace &&
                        ::fstatat(dir_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(existing.st_mode);
  if (had_file) mode = existing.st_mode & 07777;
  // O_EXCL with O_NOFOLLOW: the temporary must be new, so nothing is written through a link
  // planted at its name.
  Fd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.ok()) return std::unexpected(IoError::last());
  // Every later failure removes the temporary, so no stray file is left in the folder.
  auto fail = [&](IoError e) -> IoResult<void> {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  // The umask applies at creation; an existing file's own bits are kept.
  if (had_file && ::fchmod(fd.get(), mode) != 0) return fail(IoError::last());
  if (auto w = write_all_bytes(fd.get(), bytes); !w) return fail(w.error());
  // Synced before the rename, so NAME never points at data that is not yet on disk.
  if (::fsync(fd.get()) != 0) return fail(IoError::last());
  // Released first so the Fd does not close it a second time; a failed close counts as a failed
  // write.
  if (::close(fd.release()) != 0) return fail(IoError::last());
  // The rename swaps the name in one step, so a reader sees either the old content or the new
  // content whole. The folder entry itself is not synced here.
  if (::renameat2(dir_fd, temp.c_str(), dir_fd, name.c_str(), no_replace ? RENAME_NOREPLACE : 0) !=
      0)
    return fail(IoError::last());
  return {};
}

std::string temp_name_for(const std::string& name) {
  // For "a.md" this gives ".a.md.tmp-" followed by a fresh UUID: hidden by the dot, and unique in
  // its folder.
  return "." + name + ".tmp-" + ids::new_uuid_v4();
}

}  // namespace

IoResult<void> write_file_atomic(const fs::path& path, std::string_view bytes) {
  if (has_nul(path)) return std::unexpected(nul_in_path());
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // O_PATH is enough, since the folder is used only as a base for the *at calls.
  Fd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.ok()) return std::unexpected(IoError::last());
  const std::string name = path.filename().native();
  return write_via_temp(dir_fd.get(), name, temp_name_for(name), bytes, false);
}

IoResult<void> write_file_exclusive(const fs::path& path, std::string_view bytes) {
  if (has_nul(path)) return std::unexpected(nul_in_path());
  // O_EXCL fails with EEXIST on any entry at PATH, a dangling link included. If writing fails
  // afterwards, the file keeps the bytes already written.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.ok()) return std::unexpected(IoError::last());
  return write_all_bytes(fd.get(), bytes);
}

IoResult<std::string> as_text(IoResult<std::string> bytes, std::size_t max_bytes) {
  if (!bytes) return bytes;
  // An oversized result gives EFBIG, and invalid UTF-8 gives a plain-text error. An error from the
  // read passes through as it is.
  if (bytes->size() > max_bytes) return std::unexpected(IoError::from_errno(EFBIG));
  if (!text::is_valid_utf8(*bytes))
    return std::unexpected(IoError::from_text("stream did not contain valid UTF-8"));
  return bytes;
}

IoResult<std::string> read_text_file(const fs::path& path) {
  auto fd = open_regular(path, true);
  if (!fd) return std::unexpected(fd.error());
  // npos - 1 acts as no bound; the read stops at end of file.
  return as_text(read_up_to(fd->get(), std::string::npos - 1), std::string::npos - 1);
}

IoResult<std::string> read_file_prefix(const fs::path& path, std::size_t max_bytes,
                                       bool follow_links) {
  auto fd = open_regular(path, follow_links);
  if (!fd) return std::unexpected(fd.error());
  // Raw bytes with no UTF-8 check, so the prefix may end in the middle of a character.
  return read_up_to(fd->get(), max_bytes);
}

IoResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (has_nul(from) || has_nul(to)) return std::unexpected(nul_in_path());
  // RENAME_NOREPLACE gives EEXIST instead of replacing TO. Relative paths resolve against the
  // working folder.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(IoError::last());
  return {};
}

IoResult<void> check_writable_dir(const fs::path& dir) {
  if (has_nul(dir)) return std::unexpected(nul_in_path());
  // An O_TMPFILE file has no name and disappears on close, so the probe leaves nothing behind.
  // Writing to it shows that the folder accepts new data.
  Fd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd.ok()) return write_all_bytes(fd.get(), "probe");
  const IoError failed = IoError::last();
  // EOPNOTSUPP and EISDIR are the errors from a system or file system that cannot make unnamed
  // files; any other error is real.
  if (failed.code != EOPNOTSUPP && failed.code != EISDIR) return std::unexpected(failed);
  // A file system without unnamed files: a named one, removed at once.
  const fs::path probe = dir / (".probe-" + ids::new_uuid_v4());
  Fd named(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!named.ok()) return std::unexpected(IoError::last());
  ::unlink(probe.c_str());
  return write_all_bytes(named.get(), "probe");
}

IoResult<void> write_to_fd(int fd, std::string_view bytes) {
  return write_all_bytes(fd, bytes);
}

IoResult<void> append_durably(int fd, std::string_view bytes) {
  if (auto written = write_all_bytes(fd, bytes); !written) return written;
  // fdatasync flushes the data and the size needed to read it back, not every item of metadata.
  if (::fdatasync(fd) != 0) return std::unexpected(IoError::last());
  return {};
}

namespace {

// BYTES written to the fresh file FD, which is then locked and synced.
IoResult<void> fill_locked(int fd, std::string_view bytes) {
  // The lock is taken before any byte is written, so once the file has a name it is already
  // locked. The lock belongs to the open file, so the returned Fd keeps holding it.
  if (::flock(fd, LOCK_EX) != 0) return std::unexpected(IoError::last());
  return append_durably(fd, bytes);
}

// Gives the unnamed file FD (O_TMPFILE) the name NAME in DIR_FD; ENOENT
// when the system has no /proc to name it through.
IoResult<void> link_unnamed(int fd, int dir_fd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // AT_SYMLINK_FOLLOW makes linkat link the open file that /proc/self/fd/N points to, not the link
  // itself. A name already taken gives EEXIST, so nothing is replaced.
  if (::linkat(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return std::unexpected(IoError::last());
  return {};
}

}  // namespace

// Returns the new file still locked, with BYTES written and synced. An existing NAME fails with
// EEXIST on either path, through linkat or RENAME_NOREPLACE.
IoResult<Fd> create_locked(const fs::path& path, std::string_view bytes) {
  if (has_nul(path)) return std::unexpected(nul_in_path());
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = path.filename().native();
  // O_RDONLY rather than O_PATH, because the fsync at the end needs a real descriptor.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.ok()) return std::unexpected(IoError::last());

  // Written whole before it gets its name; a file system without unnamed
  // files (or a system without /proc) takes a named temporary instead.
  bool named = false;
  Fd fd(::openat(dir_fd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (fd.ok()) {
    if (auto filled = fill_locked(fd.get(), bytes); !filled) return std::unexpected(filled.error());
    auto linked = link_unnamed(fd.get(), dir_fd.get(), name);
    // ENOENT is taken to mean no /proc, so the named path below runs and reset drops the unnamed
    // copy. Any other error, EEXIST included, ends the call.
    if (!linked && linked.error().code != ENOENT) return std::unexpected(linked.error());
    named = linked.has_value();
  } else if (errno != EOPNOTSUPP && errno != EISDIR) {
    return std::unexpected(IoError::last());
  }
  if (!named) {
    const std::string temp = temp_name_for(name);
    // The lock and the sync come before the rename, so the name appears only on a full, locked
    // file.
    fd.reset(::openat(dir_fd.get(), temp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd.ok()) return std::unexpected(IoError::last());
    auto filled = fill_locked(fd.get(), bytes);
    // On a failed fill or rename, the temporary is removed.
    if (filled && ::renameat2(dir_fd.get(), temp.c_str(), dir_fd.get(), name.c_str(),
                              RENAME_NOREPLACE) != 0)
      filled = std::unexpected(IoError::last());
    if (!filled) {
      ::unlinkat(dir_fd.get(), temp.c_str(), 0);
      return std::unexpected(filled.error());
    }
  }
  // The new name itself must be on disk before anyone relies on the file.
  if (::fsync(dir_fd.get()) != 0) return std::unexpected(IoError::last());
  return fd;
}

IoResult<void> sync_dir(const fs::path& dir) {
  if (has_nul(dir)) return std::unexpected(nul_in_path());
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Opened as a real descriptor, because fsync does not work on an O_PATH one.
  if (!fd.ok() || ::fsync(fd.get()) != 0) return std::unexpected(IoError::last());
  return {};
}

IoResult<fs::path> set_aside_unreadable(const fs::path& path) {
  // The stamp is in UTC from the strftime format, so the name does not depend on the local time
  // zone.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = path.native() + ".unreadable-" + stamp;
  // On a clash the names become base-2, base-3 and so on. The loop ends only when a rename
  // succeeds or fails with something other than EEXIST.
  for (int n = 1;; ++n) {
    fs::path aside = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    auto renamed = rename_no_replace(path, aside);
    if (renamed) return aside;
    if (renamed.error().code != EEXIST) return std::unexpected(renamed.error());
  }
}

IoResult<void> remove_own_file(const fs::path& path) {
  if (has_nul(path)) return std::unexpected(nul_in_path());
  // unlink removes a link itself, never its target, and fails on a folder.
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::last());
  return {};
}

IoResult<Fd> open_locked(const fs::path& path) {
  if (has_nul(path)) return std::unexpected(nul_in_path());
  // O_RDONLY is enough for flock, and O_NOFOLLOW refuses a link at PATH.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) return std::unexpected(IoError::last());
  auto regular = check_regular(std::move(fd));
  if (!regular) return std::unexpected(regular.error());
  // LOCK_NB: a file already locked by another holder fails at once with EWOULDBLOCK instead of
  // waiting.
  if (::flock(regular->get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(IoError::last());
  struct stat st;
  if (::fstat(regular->get(), &st) != 0) return std::unexpected(IoError::last());
  // Removed by its last holder between the open and the lock.
  if (st.st_nlink == 0) return std::unexpected(IoError::from_errno(ENOENT));
  return regular;
}

bool entry_exists(const fs::path& path) {
  if (has_nul(path)) return false;
  struct stat st;
  // lstat counts a dangling link as present, where exists below follows links and does not.
  return ::lstat(path.c_str(), &st) == 0;
}

bool exists(const fs::path& path) {
  if (has_nul(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const fs::path& path) {
  if (has_nul(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A link is reported as Link even when it points to a folder; a regular file or any other
// non-folder counts as Missing.
FolderState folder_state(const fs::path& path) {
  struct stat st;
  if (has_nul(path) || ::lstat(path.c_str(), &st) != 0) return FolderState::Missing;
  if (S_ISLNK(st.st_mode)) return FolderState::Link;
  return S_ISDIR(st.st_mode) ? FolderState::Folder : FolderState::Missing;
}

IoResult<std::vector<DirEntry>> list_dir(const fs::path& path, bool follow_link) {
  if (has_nul(path)) return std::unexpected(nul_in_path());
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::unexpected(IoError::last());
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd));
  // fdopendir owns FD only once it succeeds, so a failure has to close it here.
  if (!dir) {
    const IoError failed = IoError::last();
    ::close(fd);
    return std::unexpected(failed);
  }
  std::vector<DirEntry> entries;
  while (true) {
    // Cleared first, because readdir returns null both at the end and on error; only errno tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(IoError::last());
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirEntry listed{std::string(name), entry->d_type == DT_DIR, entry->d_type == DT_REG};
    // Some file systems give no type in the entry, so fstatat fills it in. If that fails too, both
    // flags stay false, and links are never counted as folders or regular files. Entries come in
    // readdir's order, unsorted.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        listed.is_dir = S_ISDIR(st.st_mode);
        listed.is_regular = S_ISREG(st.st_mode);
      }
    }
    entries.push_back(std::move(listed));
  }
}

// ---- inside a tree ----

namespace {

// Process-wide and atomic: the first ENOSYS turns it off for every later call on every thread.
std::atomic<bool> g_use_openat2{true};

// The plain components of REL; "." ones are dropped.
std::vector<std::string> parts_of(const fs::path& rel) {
  std::vector<std::string> parts;
  for (const auto& part : rel) {
    const std::string& text = part.native();
    if (text.empty() || text == "." || text == "/") continue;
    parts.push_back(text);
  }
  return parts;
}

// Where openat2 is missing: one component at a time, links refused.
IoResult<Fd> walk_beneath(int dir_fd, const std::vector<std::string>& parts, int flags) {
  Fd current(::openat(dir_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.ok()) return std::unexpected(IoError::last());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") return std::unexpected(IoError::from_errno(EXDEV));
    struct stat st;
    if (::fstatat(current.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(IoError::last());
    if (S_ISLNK(st.st_mode)) return std::unexpected(IoError::from_errno(ELOOP));
    const bool last = i + 1 == parts.size();
    const int step_flags =
        last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(::openat(current.get(), parts[i].c_str(), step_flags));
    if (!next.ok()) return std::unexpected(IoError::last());
    current = std::move(next);
  }
  if (parts.empty()) {
    // With no parts, the start folder was opened only as O_PATH, so "." is opened again with the
    // caller's FLAGS.
    Fd self(::openat(dir_fd, ".", flags));
    if (!self.ok()) return std::unexpected(IoError::last());
    return self;
  }
  return current;
}

}  // namespace

void use_openat2_for_testing(bool use) {
  g_use_openat2 = use;
}

IoResult<Fd> open_beneath(int dir_fd, const fs::path& rel, int flags, bool no_links) {
  if (has_nul(rel)) return std::unexpected(nul_in_path());
  const std::vector<std::string> parts = parts_of(rel);
  if (g_use_openat2) {
    std::string joined;
    for (const auto& part : parts) joined += (joined.empty() ? "" : "/") + part;
    if (joined.empty()) joined = ".";
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // RESOLVE_BENEATH rejects any lookup that would leave DIR_FD, whether through "..", an
    // absolute link or a link leading outside. RESOLVE_NO_SYMLINKS also refuses links inside.
    how.resolve = RESOLVE_BENEATH | (no_links ? RESOLVE_NO_SYMLINKS : 0);
    // EAGAIN: a rename elsewhere raced the lookup, which the kernel will not
    // vouch for; a few tries, then the system's error.
    for (int tries = 0;; ++tries) {
      const long fd = ::syscall(SYS_openat2, dir_fd, joined.c_str(), &how, sizeof how);
      if (fd >= 0) return Fd(static_cast<int>(fd));
      if (errno == EINTR || (errno == EAGAIN && tries < 64)) continue;
      // Only ENOSYS falls back to the walk; every other error, including EAGAIN after 64 tries, is
      // returned as it is.
      if (errno != ENOSYS) return std::unexpected(IoError::last());
      g_use_openat2 = false;
      break;
    }
  }
  return walk_beneath(dir_fd, parts, flags | O_CLOEXEC);
}

IoResult<Tree> Tree::open(const fs::path& root) {
  if (has_nul(root)) return std::unexpected(nul_in_path());
  // The root itself may be a link, followed here once.
  Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(IoError::last());
  return Tree(root, std::move(fd));
}

// For "a/b/c.md" this gives the folder a/b, opened with links refused, and the name "c.md", left
// unresolved. The caller's *at call then acts on the entry itself. An empty REL or one ending in
// ".." gives EINVAL.
IoResult<std::pair<Fd, std::string>> Tree::open_parent(const fs::path& rel) const {
  if (has_nul(rel)) return std::unexpected(nul_in_path());
  std::vector<std::string> parts = parts_of(rel);
  if (parts.empty() || parts.back() == "..") return std::unexpected(IoError::from_errno(EINVAL));
  std::string name = std::move(parts.back());
  parts.pop_back();
  fs::path parent;
  for (const auto& part : parts) parent /= part;
  auto dir = open_beneath(fd_.get(), parent, O_PATH | O_DIRECTORY, true);
  if (!dir) return std::unexpected(dir.error());
  return std::pair<Fd, std::string>(std::move(*dir), std::move(name));
}

bool Tree::exists(const fs::path& rel) const {
  // Links are followed inside the tree, so a link whose target is missing or outside resolves to
  // an error and reports false.
  return open_beneath(fd_.get(), rel, O_PATH, false).has_value();
}

bool Tree::entry_exists(const fs::path& rel) const {
  if (has_nul(rel)) return false;
  if (exists(rel)) return true;
  // A link whose target is missing or outside is still something there.
  std::vector<std::string> parts = parts_of(rel);
  // An empty REL names the root itself.
  if (parts.empty()) return true;
  const std::string name = parts.back();
  parts.pop_back();
  fs::path parent;
  for (const auto& part : parts) parent /= part;
  auto dir = open_beneath(fd_.get(), parent, O_PATH | O_DIRECTORY, false);
  struct stat st;
  return dir && ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

IoResult<std::string> Tree::read_prefix(const fs::path& rel, std::size_t max_bytes,
                                        bool follow_last) const {
  // With FOLLOW_LAST false, the parent folders may contain links but the last component may not:
  // O_NOFOLLOW and no_links make a link there fail with ELOOP.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow_last ? 0 : O_NOFOLLOW);
  // A placeholder only; both branches assign it.
  IoResult<Fd> fd = std::unexpected(IoError{});
  if (follow_last) {
    fd = open_beneath(fd_.get(), rel, flags, false);
  } else {
    std::vector<std::string> parts = parts_of(rel);
    if (parts.empty()) return std::unexpected(IoError::from_errno(EISDIR));
    const std::string name = parts.back();
    parts.pop_back();
    fs::path parent;
    for (const auto& part : parts) parent /= part;
    auto dir = open_beneath(fd_.get(), parent, O_PATH | O_DIRECTORY, false);
    if (!dir) return std::unexpected(dir.error());
    fd = open_beneath(dir->get(), name, flags, true);
  }
  if (!fd) return std::unexpected(fd.error());
  auto regular = check_regular(std::move(*fd));
  if (!regular) return std::unexpected(regular.error());
  return read_up_to(regular->get(), max_bytes);
}

IoResult<void> Tree::create_dir_all(const fs::path& rel) const {
  if (has_nul(rel)) return std::unexpected(nul_in_path());
  Fd current(::openat(fd_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.ok()) return std::unexpected(IoError::last());
  // One component at a time with links refused, so a link or a ".." component fails instead of
  // being made or followed. EEXIST is tolerated in case another process made the folder in
  // between.
  for (const std::string& part : parts_of(rel)) {
    auto next = open_beneath(current.get(), part, O_PATH | O_DIRECTORY, true);
    if (!next && next.error().code == ENOENT) {
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(IoError::last());
      next = open_beneath(current.get(), part, O_PATH | O_DIRECTORY, true);
    }
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  return {};
}

IoResult<void> Tree::create_dir(const fs::path& rel) const {
  auto parent = open_parent(rel);
  if (!parent) return std::unexpected(parent.error());
  // Gives EEXIST when anything is already at the name.
  if (::mkdirat(parent->first.get(), parent->second.c_str(), 0777) != 0)
    return std::unexpected(IoError::last());
  return {};
}

IoResult<void> Tree::remove_empty_dir(const fs::path& rel) const {
  auto parent = open_parent(rel);
  if (!parent) return std::unexpected(parent.error());
  // AT_REMOVEDIR fails with ENOTEMPTY on a folder with content, so nothing inside is ever removed.
  if (::unlinkat(parent->first.get(), parent->second.c_str(), AT_REMOVEDIR) != 0)
    return std::unexpected(IoError::last());
  return {};
}

IoResult<void> Tree::write_whole(const fs::path& rel, std::string_view bytes) const {
  auto parent = open_parent(rel);
  if (!parent) return std::unexpected(parent.error());
  const auto& [dir, name] = *parent;
  // Replaces an existing file in one step, keeping its permission bits.
  return write_via_temp(dir.get(), name, temp_name_for(name), bytes, false);
}

IoResult<void> Tree::write_new(const fs::path& rel, std::string_view bytes) const {
  auto parent = open_parent(rel);
  if (!parent) return std::unexpected(parent.error());
  // Named apart from the file, whose own name may already be near the limit.
  return write_via_temp(parent->first.get(), parent->second,
                        ".tovik-" + ids::new_uuid_v4() + ".tmp", bytes, true);
}

IoResult<void> Tree::rename_no_replace(const fs::path& from, const fs::path& to) const {
  auto source = open_parent(from);
  if (!source) return std::unexpected(source.error());
  auto target = open_parent(to);
  if (!target) return std::unexpected(target.error());
  // Parents on different file systems make the rename fail with EXDEV.
  if (::renameat2(source->first.get(), source->second.c_str(), target->first.get(),
                  target->second.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(IoError::last());
  return {};
}

namespace {

// Above this many held folders a pass lets them all go and opens afresh:
// far below the usual limit of 1024 descriptors.
constexpr std::size_t kMaxHeld = 256;

// REL's plain components joined by "/": the key a folder is held by.
std::string key_of(const fs::path& rel) {
  std::string key;
  for (const auto& part : parts_of(rel)) {
    if (!key.empty()) key += '/';
    key += part;
  }
  return key;
}

// The folder part and the name of KEY.
std::pair<std::string, std::string> split_key(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  if (slash == std::string::npos) return {"", key};
  return {key.substr(0, slash), key.substr(slash + 1)};
}

}  // namespace

// Opens each missing ancestor recursively and holds every folder it opens. The returned number is
// borrowed and stays valid until its key is dropped. The empty key gives the tree's own root
// descriptor, which Folders does not hold. A held key is not looked up again, so a folder moved by
// anyone else still resolves through its old descriptor.
IoResult<int> Folders::folder(const std::string& rel, bool make) {
  if (rel.empty()) return tree_.fd_.get();
  if (const auto held = held_.find(rel); held != held_.end()) return held->second.get();
  const auto [parent_key, name] = split_key(rel);
  auto parent = folder(parent_key, make);
  if (!parent) return parent;
  auto opened = open_beneath(*parent, name, O_PATH | O_DIRECTORY, true);
  if (make && !opened && opened.error().code == ENOENT) {
    if (::mkdirat(*parent, name.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(IoError::last());
    opened = open_beneath(*parent, name, O_PATH | O_DIRECTORY, true);
  }
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->get();
  held_.emplace(rel, std::move(*opened));
  return fd;
}

void Folders::let_go_below(const std::string& rel) {
  held_.erase(rel);
  // Every key that starts with REL and "/": '0' comes right after '/'.
  held_.erase(held_.lower_bound(rel + '/'), held_.lower_bound(rel + '0'));
}

void Folders::make_room() {
  if (held_.size() >= kMaxHeld) held_.clear();
}

IoResult<void> Folders::create_dir_all(const fs::path& rel) {
  if (has_nul(rel)) return std::unexpected(nul_in_path());
  make_room();
  auto made = folder(key_of(rel), true);
  if (!made) return std::unexpected(made.error());
  return {};
}

IoResult<bool> Folders::create_dir(const fs::path& rel) {
  if (has_nul(rel)) return std::unexpected(nul_in_path());
  make_room();
  const std::string key = key_of(rel);
  // False means nothing was made here: the key is the root, is already held, or an entry of any
  // kind is already at the name. True means this call made the folder, which is then held.
  if (key.empty() || held_.contains(key)) return false;
  const auto [parent_key, name] = split_key(key);
  if (name == "..") return std::unexpected(IoError::from_errno(EINVAL));
  auto parent = folder(parent_key, true);
  if (!parent) return std::unexpected(parent.error());
  if (::mkdirat(*parent, name.c_str(), 0777) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(IoError::last());
  }
  auto made = open_beneath(*parent, name, O_PATH | O_DIRECTORY, true);
  if (!made) return std::unexpected(made.error());
  held_.emplace(key, std::move(*made));
  return true;
}

IoResult<void> Folders::rename_no_replace(const fs::path& from, const fs::path& to) {
  if (has_nul(from) || has_nul(to)) return std::unexpected(nul_in_path());
  const std::string from_key = key_of(from), to_key = key_of(to);
  const auto [from_dir, from_name] = split_key(from_key);
  const auto [to_dir, to_name] = split_key(to_key);
  for (const auto* name : {&from_name, &to_name})
    if (name->empty() || *name == "..") return std::unexpected(IoError::from_errno(EINVAL));
  make_room();
  // make is false, so missing parent folders are never created for a rename.
  auto source = folder(from_dir, false);
  if (!source) return std::unexpected(source.error());
  auto target = folder(to_dir, false);
  if (!target) return std::unexpected(target.error());
  if (::renameat2(*source, from_name.c_str(), *target, to_name.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(IoError::last());
  // A folder that moved is no longer at its old key.
  let_go_below(from_key);
  let_go_below(to_key);
  return {};
}

}  // namespace tovik_core::files
