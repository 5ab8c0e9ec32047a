// File-system steps every module shares: whole-file writes that never leave a
// half-written file, folder creation with ancestors, bounded reads of regular
// files only, and moves that never replace.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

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
  Fd& operator=(Fd&&) = delete;
  ~Fd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  bool ok() const { return fd_ >= 0; }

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

// Writes all of BYTES to the open descriptor FD, retrying short writes.
IoResult<void> write_to_fd(int fd, std::string_view bytes);

// Whether anything, a dangling symbolic link included, exists at PATH.
bool entry_exists(const fs::path& path);

}  // namespace tovik_core::files
