/*
 * Checks that each TovikError variant's to_string gives its fixed text with the path, id, IO error
 * or message put in its place. The cases cover an IO error that has an error number and one that
 * has only plain text, and an "other" error whose text passes through unchanged.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace tovik_core::error {
namespace {

TEST(TovikError, EveryVariantHasItsText) {
  // This path holds a byte that is not valid UTF-8. The destination case checks that to_string
  // puts a replacement in that byte's place rather than copying it.
  const std::filesystem::path p = "/t/a\xFF.md";
  const std::pair<TovikError, std::string> cases[] = {
      {TovikError::io_at("/s/trees.json", IoError::from_errno(ENOENT)),
       "io error at /s/trees.json: No such file or directory (os error 2)"},
      {TovikError::io(IoError::from_text("stream did not contain valid UTF-8")),
       "io error: stream did not contain valid UTF-8"},
      {TovikError::json("missing field `root` at line 1 column 9"),
       "serialization error: missing field `root` at line 1 column 9"},
      {TovikError::outside_root("../x"), "path ../x is not inside the tree root"},
      {TovikError::destination_exists(p), "destination already exists: /t/a\xEF\xBF\xBD.md"},
      {TovikError::refusing_delete("a"),
       "refusing to delete a: tovik never deletes unless asked by name"},
      {TovikError::locked_subtree("code"), "locked subtree code may not be moved"},
      {TovikError::receipt_not_found(""), "receipt  not found"},
      {TovikError::tree_not_found("t1"), "tree t1 not found"},
      {TovikError::link_not_found("l1"), "no linked resource with id l1"},
      {TovikError::not_a_folder("/f"), "/f is not a folder"},
      {TovikError::already_adopted("/f"), "/f is already adopted as a tree"},
      {TovikError::already_exists("/f"), "/f already exists"},
      {TovikError::other(""), ""},
      {TovikError::other("index error: x"), "index error: x"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so one wrong text still lets every later case be checked.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace tovik_core::error
