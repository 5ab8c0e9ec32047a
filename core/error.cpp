/*
 * Builds TovikError values through named factories, each setting kind_ plus one payload (path_,
 * io_ or text_), and turns them into readable text. IoError pairs an errno code with its system
 * message. TovikError::to_string picks the wording by kind_ and nests the IoError's own text for
 * the two I/O kinds.
 */
#include "core/error.hpp"

#include <cstring>

#include "core/text.hpp"

namespace tovik_core::error {

IoError IoError::from_errno(int code) {
  // Stack space for strerror_r; the pointer it returns is used only within this call.
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return IoError{code, text};
}

// A zero code means no OS error lies behind the message; otherwise the code is appended, e.g. code
// 2 gives "<message> (os error 2)".
std::string IoError::to_string() const {
  if (code == 0) return message;
  return message + " (os error " + std::to_string(code) + ")";
}

// io_at keeps both the path and the OS error; io below keeps only the error.
TovikError TovikError::io_at(std::filesystem::path path, IoError source) {
  TovikError e(Kind::IoAt);
  e.path_ = std::move(path);
  e.io_ = std::move(source);
  return e;
}

TovikError TovikError::io(IoError source) {
  TovikError e(Kind::Io);
  e.io_ = std::move(source);
  return e;
}

TovikError TovikError::json(std::string message) {
  TovikError e(Kind::Json);
  e.text_ = std::move(message);
  return e;
}

// Shared by the factories whose kind carries only a path; with_text does the same for text-only
// kinds.
TovikError TovikError::with_path(Kind kind, std::filesystem::path path) {
  TovikError e(kind);
  e.path_ = std::move(path);
  return e;
}

TovikError TovikError::with_text(Kind kind, std::string text) {
  TovikError e(kind);
  e.text_ = std::move(text);
  return e;
}

TovikError TovikError::outside_root(std::filesystem::path p) {
  return with_path(Kind::OutsideRoot, std::move(p));
}
TovikError TovikError::destination_exists(std::filesystem::path p) {
  return with_path(Kind::DestinationExists, std::move(p));
}
TovikError TovikError::refusing_delete(std::filesystem::path p) {
  return with_path(Kind::RefusingDelete, std::move(p));
}
TovikError TovikError::locked_subtree(std::filesystem::path p) {
  return with_path(Kind::LockedSubtree, std::move(p));
}
TovikError TovikError::receipt_not_found(std::string id) {
  return with_text(Kind::ReceiptNotFound, std::move(id));
}
TovikError TovikError::tree_not_found(std::string id) {
  return with_text(Kind::TreeNotFound, std::move(id));
}
TovikError TovikError::link_not_found(std::string id) {
  return with_text(Kind::LinkNotFound, std::move(id));
}
TovikError TovikError::not_a_folder(std::filesystem::path p) {
  return with_path(Kind::NotAFolder, std::move(p));
}
TovikError TovikError::already_adopted(std::filesystem::path p) {
  return with_path(Kind::AlreadyAdopted, std::move(p));
}
TovikError TovikError::already_exists(std::filesystem::path p) {
  return with_path(Kind::AlreadyExists, std::move(p));
}
TovikError TovikError::other(std::string text) {
  return with_text(Kind::Other, std::move(text));
}

std::string TovikError::to_string() const {
  // The path is converted once, even for kinds that print only text_ or io_.
  const std::string p = text::lossy(path_);
  switch (kind_) {
    case Kind::IoAt:
      return "io error at " + p + ": " + io_.to_string();
    case Kind::Io:
      return "io error: " + io_.to_string();
    case Kind::Json:
      return "serialization error: " + text_;
    case Kind::OutsideRoot:
      return "path " + p + " is not inside the tree root";
    case Kind::DestinationExists:
      return "destination already exists: " + p;
    case Kind::RefusingDelete:
      return "refusing to delete " + p + ": tovik never deletes unless asked by name";
    case Kind::LockedSubtree:
      return "locked subtree " + p + " may not be moved";
    case Kind::ReceiptNotFound:
      return "receipt " + text_ + " not found";
    case Kind::TreeNotFound:
      return "tree " + text_ + " not found";
    case Kind::LinkNotFound:
      return "no linked resource with id " + text_;
    case Kind::NotAFolder:
      return p + " is not a folder";
    case Kind::AlreadyAdopted:
      return p + " is already adopted as a tree";
    case Kind::AlreadyExists:
      return p + " already exists";
    case Kind::Other:
      return text_;
  }
  // Reached only when kind_ holds a value outside the listed cases.
  return text_;
}

}  // namespace tovik_core::error
