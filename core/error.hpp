// The core's one error type: every failure of a core operation is a value of
// TovikError, whose text both programs show unchanged.
#pragma once

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace tovik_core::error {

// An input/output failure: an operating-system error number with the
// system's description, or a plain text for failures that have no number.
struct IoError {
  int code = 0;         // errno, or 0 when the failure has no error number
  std::string message;  // the system's description, or the plain text

  static IoError from_errno(int code);
  static IoError from_text(std::string text) { return IoError{0, std::move(text)}; }
  static IoError last() { return from_errno(errno); }

  bool not_found() const { return code == ENOENT; }
  // "{description} (os error {n})", or the plain text.
  std::string to_string() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

class TovikError {
 public:
  enum class Kind {
    IoAt,
    Io,
    Json,
    OutsideRoot,
    DestinationExists,
    RefusingDelete,
    LockedSubtree,
    ReceiptNotFound,
    TreeNotFound,
    LinkNotFound,
    NotAFolder,
    AlreadyAdopted,
    AlreadyExists,
    Other,
  };

  static TovikError io_at(std::filesystem::path path, IoError source);
  static TovikError io(IoError source);
  static TovikError json(std::string message);  // the reader's or writer's full message
  static TovikError outside_root(std::filesystem::path path);
  static TovikError destination_exists(std::filesystem::path path);
  static TovikError refusing_delete(std::filesystem::path path);
  static TovikError locked_subtree(std::filesystem::path path);
  static TovikError receipt_not_found(std::string id);
  static TovikError tree_not_found(std::string id);
  static TovikError link_not_found(std::string id);
  static TovikError not_a_folder(std::filesystem::path path);
  static TovikError already_adopted(std::filesystem::path path);
  static TovikError already_exists(std::filesystem::path path);
  static TovikError other(std::string text);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& text() const { return text_; }
  const IoError& io_error() const { return io_; }

  // The variant's fixed text with its values in place.
  std::string to_string() const;

  friend bool operator==(const TovikError&, const TovikError&) = default;

 private:
  explicit TovikError(Kind kind) : kind_(kind) {}
  static TovikError with_path(Kind kind, std::filesystem::path path);
  static TovikError with_text(Kind kind, std::string text);

  Kind kind_;
  std::filesystem::path path_;
  std::string text_;
  IoError io_;
};

}  // namespace tovik_core::error

namespace tovik_core {
using error::IoError;
using error::TovikError;
template <typename T>
using Result = std::expected<T, TovikError>;
}  // namespace tovik_core

#include "core/try.hpp"
