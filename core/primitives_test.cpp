// The small shared primitives: component order, text, time, file writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/test_support.hpp"
#include "core/text.hpp"

namespace tovik_core {
namespace {

namespace fs = std::filesystem;

TEST(Paths, ComponentOrderPutsAFolderBeforeItsContents) {
  std::vector<fs::path> entries = {"a-b", "a b", "a/z.md", "Notes", "a"};
  // PathLess compares by component, so "a" and everything below it sort before "a b" and "a-b",
  // although space and hyphen are below the slash as plain bytes; "Notes" comes first since
  // capitals precede lower case.
  std::stable_sort(entries.begin(), entries.end(), paths::PathLess{});
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.native());
  EXPECT_EQ(order, (std::vector<std::string>{"Notes", "a", "a/z.md", "a b", "a-b"}));
}

TEST(Paths, ComponentsIgnoreRepeatedAndTrailingSeparators) {
  // Repeated and trailing slashes and inner "." components drop out, but a leading "./" or "/"
  // remains a component of its own.
  EXPECT_TRUE(paths::components_equal("a/b", "a//b/"));
  EXPECT_TRUE(paths::components_equal("a/./b", "a/b"));
  EXPECT_FALSE(paths::components_equal("./a", "a"));
  EXPECT_FALSE(paths::components_equal("/a", "a"));
  // ".." is not folded away: the path keeps four components, "/", "x", ".." and "y".
  EXPECT_EQ(paths::components("/x/../y").size(), 4u);
  EXPECT_TRUE(paths::has_component_prefix("a/b/c", "a/b"));
  // Prefix tests are by whole component, so "ab" is not under "a".
  EXPECT_FALSE(paths::has_component_prefix("ab", "a"));
  // The doubled slash in the full path does not stop the prefix "/r/t" from being removed.
  EXPECT_EQ(paths::strip_component_prefix("/r//t/a/b", "/r/t"), fs::path("a/b"));
}

TEST(Paths, OnlyPlainComponentsStayInside) {
  // A path stays inside when it holds no ".." and is not absolute; "." components and the empty
  // path are allowed.
  const std::pair<std::string, bool> cases[] = {{"a/b", true},  {"./a", true},   {"a/./b", true},
                                                {"", true},     {"../a", false}, {"a/../b", false},
                                                {"/etc", false}};
  for (const auto& [path, inside] : cases) {
    EXPECT_EQ(paths::is_plain_relative(path), inside) << path;
    EXPECT_EQ(paths::check_inside(path).has_value(), inside) << path;
  }
  // The refusal's text names the path as given.
  EXPECT_EQ(paths::check_inside("../x").error().to_string(),
            "path ../x is not inside the tree root");
}

TEST(Text, LossyDecodingReplacesEachBadSequence) {
  // Each bad sequence becomes one replacement sequence in its place; a valid multi-byte sequence
  // passes through unchanged.
  EXPECT_EQ(text::lossy_utf8("a\xFF"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(text::lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");              // one truncated sequence
  EXPECT_EQ(text::lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // two invalid bytes
  EXPECT_EQ(text::lossy_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // a surrogate
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  // Several kinds of Unicode white space are trimmed from both ends, while the space inside the
  // name is kept.
  EXPECT_EQ(text::trim("\xE3\x80\x80 \t\xC2\xA0name x\n\xE2\x80\xA8"), "name x");
  EXPECT_EQ(text::trim("\xE2\x80\x8B"
                       "a"),
            "\xE2\x80\x8B"
            "a");  // zero-width space is not white space
  EXPECT_TRUE(text::is_blank(" \xC2\x85 "));
  // A cut that would split a multi-byte character falls back to the last whole one: two bytes
  // asked, one given.
  EXPECT_EQ(text::prefix_on_char_boundary("a\xC3\xA9", 2), "a");
}

TEST(Clock, Rfc3339DropsZeroFractions) {
  using namespace std::chrono;
  const sys_days day = 2026y / 12 / 14;
  // Fractions get as many digits as they need: none for whole seconds, three for milliseconds,
  // nine for a single nanosecond.
  EXPECT_EQ(clock::format_rfc3339(day + 15h + 4min + 5s), "2026-12-14T15:04:05Z");
  EXPECT_EQ(clock::format_rfc3339(day + 123ms), "2026-12-14T00:00:00.123Z");
  EXPECT_EQ(clock::format_rfc3339(time_point_cast<system_clock::duration>(day + 1ns)),
            "2026-12-14T00:00:00.000000001Z");
}

TEST(Clock, Rfc3339ReadsBackWhatIsWrittenAndRefusesTheRest) {
  using namespace std::chrono;
  // Gives each expected value as microseconds since the epoch, the unit the parser returns.
  const auto us = [](sys_time<microseconds> t) {
    return std::optional<std::int64_t>(t.time_since_epoch().count());
  };
  const sys_days day = 2026y / 12 / 14;
  // Offsets are applied to reach UTC, so one o'clock at +01:00 and half past eleven the day before
  // at -00:30 both land on midnight; a lower-case "t" is accepted, fraction digits past
  // microseconds are cut rather than rounded, and one second before the epoch reads as a negative
  // count.
  const struct {
    const char* text;
    std::optional<std::int64_t> read;
  } cases[] = {
      {"2026-12-14T15:04:05Z", us(day + 15h + 4min + 5s)},
      {"2026-12-14T00:00:00.123Z", us(day + 123ms)},
      {"2026-12-14T00:00:00.0000019Z", us(day + 1us)},  // past microseconds: cut
      {"2026-12-14t01:00:00+01:00", us(day)},
      {"2026-12-13T23:30:00-00:30", us(day)},
      {"9999-12-31T23:59:59Z", us(sys_days(9999y / 12 / 31) + 23h + 59min + 59s)},
      {"1969-12-31T23:59:59Z", -1'000'000},
      {"zzz", std::nullopt},
      {"", std::nullopt},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-12-14T24:00:00Z", std::nullopt},
      {"2026-12-14T00:00:00", std::nullopt},
      {"2026-12-14T00:00:00.Z", std::nullopt},
      {"2026-12-14 00:00:00Z", std::nullopt},
      {"2026-12-14T00:00:00Zjunk", std::nullopt},
      {"+2026-12-14T00:00:00Z", std::nullopt},
  };
  // Refused: an impossible day, hour 24, a missing zone, an empty fraction, a space separator,
  // trailing text and a sign before the year.
  for (const auto& c : cases) EXPECT_EQ(clock::parse_rfc3339_us(c.text), c.read) << c.text;
}

TEST(Files, AtomicWriteKeepsPermissionsAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const auto file = dir.write("config.json", "old");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // The text is replaced, yet the owner-only permissions set just before survive the write.
  ASSERT_TRUE(files::write_file_atomic(file, "new"));
  EXPECT_EQ(dir.read("config.json"), "new");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The folder holds only the one file afterwards, so no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, ExclusiveWritesAndMovesNeverReplace) {
  testing::TempDir dir;
  dir.write("a", "A");
  dir.write("b", "B");
  // An existing target refuses the write or move with EEXIST and is left untouched; a free name
  // takes the move.
  EXPECT_EQ(files::write_file_exclusive(dir / "a", "x").error().code, EEXIST);
  EXPECT_EQ(files::rename_no_replace(dir / "a", dir / "b").error().code, EEXIST);
  EXPECT_EQ(dir.read("b"), "B");
  ASSERT_TRUE(files::rename_no_replace(dir / "a", dir / "c"));
  EXPECT_EQ(dir.read("c"), "A");
}

TEST(Files, ReadsOnlyRegularFilesAndBoundsTheRead) {
  testing::TempDir dir;
  dir.write("big", std::string(1000, 'x'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The read stops at the asked length although the file is longer.
  EXPECT_EQ(files::read_file_prefix(dir / "big", 10).value(), std::string(10, 'x'));
  EXPECT_FALSE(
      files::read_file_prefix(dir / "fifo", 10));  // returns at once, never waits for a writer
  // A folder is refused with EISDIR instead of being read.
  EXPECT_EQ(files::read_text_file(dir.path()).error().code, EISDIR);
  fs::create_symlink(dir / "big", dir / "link");
  // With follow_links false, a link is refused even though it leads to a regular file.
  EXPECT_FALSE(files::read_file_prefix(dir / "link", 10, /*follow_links=*/false));
}

TEST(Files, PathsWithANulAreRefusedNotCutShort) {
  testing::TempDir dir;
  dir.write("a", "kept");
  const fs::path nul = dir / std::string("a\0b", 3);
  // Cut at the NUL, this path would name the existing file "a"; every call must fail, and the
  // checks after them show "a" unchanged and nothing named "n", "d" or "c" made.
  EXPECT_FALSE(files::read_text_file(nul));
  EXPECT_FALSE(files::read_file_prefix(nul, 10));
  EXPECT_FALSE(files::write_file_atomic(nul, "lost"));
  EXPECT_FALSE(files::write_file_exclusive(dir / std::string("n\0b", 3), "x"));
  EXPECT_FALSE(files::create_dir_all(dir / std::string("d\0b", 3)));
  EXPECT_FALSE(files::rename_no_replace(nul, dir / "c"));
  EXPECT_FALSE(files::entry_exists(nul));
  EXPECT_EQ(dir.read("a"), "kept");
  EXPECT_FALSE(dir.exists("n"));
  EXPECT_FALSE(dir.exists("d"));
  EXPECT_FALSE(dir.exists("c"));
}

TEST(Files, CreateDirAllMakesAncestors) {
  testing::TempDir dir;
  ASSERT_TRUE(files::create_dir_all(dir / "a/b/c"));
  // A second call on an existing folder also succeeds.
  ASSERT_TRUE(files::create_dir_all(dir / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  dir.write("f", "");
  // A file standing where a parent folder should be gives ENOTDIR.
  EXPECT_EQ(files::create_dir_all(dir / "f/g").error().code, ENOTDIR);
}

}  // namespace
}  // namespace tovik_core
