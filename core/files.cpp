#include "core/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/ids.hpp"
#include "core/text.hpp"

namespace tovik_core::files {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The system would cut such a path short at the NUL and act on another file.
bool has_nul(const fs::path& path) {
  return path.native().find('\0') != std::string::npos;
}

IoError nul_in_path() {
  return IoError::from_text("file name contained an unexpected NUL byte");
}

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

// Opens PATH for reading without blocking on a FIFO and checks that it is a
// regular file.
IoResult<Fd> open_regular(const fs::path& path, bool follow_links) {
  if (has_nul(path)) return std::unexpected(nul_in_path());
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!follow_links) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (!fd.ok()) return std::unexpected(IoError::last());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_text("not a regular file"));
  return fd;
}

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

IoResult<void> create_dir_all(const fs::path& path) {
  if (path.empty()) return {};
  if (has_nul(path)) return std::unexpected(nul_in_path());
  const auto is_dir = [&] {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  // Try the folder itself first: the error then is the system's own for it.
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  if (errno != ENOENT) {
    if (is_dir()) return {};
    return std::unexpected(IoError::last());
  }
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return std::unexpected(IoError::from_errno(ENOENT));
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0 || is_dir()) return {};
  return std::unexpected(IoError::last());
}

IoResult<void> create_dir(const fs::path& path) {
  if (has_nul(path)) return std::unexpected(nul_in_path());
  if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(IoError::last());
  return {};
}

IoResult<void> write_file_atomic(const fs::path& path, std::string_view bytes) {
  if (has_nul(path)) return std::unexpected(nul_in_path());
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const fs::path temp = dir / ("." + path.filename().native() + ".tmp-" + ids::new_uuid_v4());
  mode_t mode = 0666;
  struct stat existing;
  const bool had_file = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  if (had_file) mode = existing.st_mode & 07777;
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.ok()) return std::unexpected(IoError::last());
  auto fail = [&](IoError e) -> IoResult<void> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  // The umask applies at creation; an existing file's own bits are kept.
  if (had_file && ::fchmod(fd.get(), mode) != 0) return fail(IoError::last());
  if (auto w = write_all_bytes(fd.get(), bytes); !w) return fail(w.error());
  if (::fsync(fd.get()) != 0) return fail(IoError::last());
  if (::close(fd.release()) != 0) return fail(IoError::last());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(IoError::last());
  return {};
}

IoResult<void> write_file_exclusive(const fs::path& path, std::string_view bytes) {
  if (has_nul(path)) return std::unexpected(nul_in_path());
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.ok()) return std::unexpected(IoError::last());
  return write_all_bytes(fd.get(), bytes);
}

IoResult<std::string> read_text_file(const fs::path& path) {
  auto fd = open_regular(path, true);
  if (!fd) return std::unexpected(fd.error());
  auto text = read_up_to(fd->get(), std::string::npos - 1);
  if (!text) return text;
  if (!text::is_valid_utf8(*text))
    return std::unexpected(IoError::from_text("stream did not contain valid UTF-8"));
  return text;
}

IoResult<std::string> read_file_prefix(const fs::path& path, std::size_t max_bytes,
                                       bool follow_links) {
  auto fd = open_regular(path, follow_links);
  if (!fd) return std::unexpected(fd.error());
  return read_up_to(fd->get(), max_bytes);
}

IoResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (has_nul(from) || has_nul(to)) return std::unexpected(nul_in_path());
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(IoError::last());
  return {};
}

IoResult<void> write_to_fd(int fd, std::string_view bytes) {
  return write_all_bytes(fd, bytes);
}

bool entry_exists(const fs::path& path) {
  if (has_nul(path)) return false;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace tovik_core::files
