/*
 * Tests for the core types: how trees read from and write to JSON (defaults, key order, round
 * trips, and error messages with their line and column), the tagged resource identity and meeting
 * source records, the judgment record, lock matching and lock removal by path components, the form
 * of fresh identifiers, and how user input is sorted into URLs, repositories and paths. Small
 * helpers turn each result into one string, so a success and a failure compare against a single
 * expected text. Repository cases build a temporary folder holding git config files.
 */
#include "core/types.hpp"

#include <gtest/gtest.h>

#include "core/test_support.hpp"

namespace tovik_core::types {
namespace {

using testing::TempDir;

// Gives "ok" on success, or else the error's full text, which includes its position.
std::string trees_error(std::string_view text) {
  auto trees = trees_from_json(text);
  return trees ? "ok" : trees.error().to_string();
}

// Gives the written text, or else the error text, so a failed write can be compared as a string.
std::string write_trees(const std::vector<Tree>& trees) {
  auto text = trees_to_json(trees);
  return text ? *text : text.error().to_string();
}

// The unknown key "extra" is skipped when reading. Writing emits every key in a fixed order and
// fills in the defaults: auto-tidy mode, all-unlocked policy, 600 settle seconds, and a null
// meeting source.
TEST(TreeJson, MinimalTreeReadsWithDefaultsAndWritesEveryKey) {
  auto trees = trees_from_json(R"([{"root": "/r", "name": "N", "id": "x", "extra": [1]}])");
  ASSERT_TRUE(trees) << trees.error().to_string();
  EXPECT_EQ(write_trees(*trees),
            "[\n"
            "  {\n"
            "    \"id\": \"x\",\n"
            "    \"name\": \"N\",\n"
            "    \"root\": \"/r\",\n"
            "    \"mode\": \"auto-tidy\",\n"
            "    \"lock_policy\": \"all-unlocked\",\n"
            "    \"locks\": {\n"
            "      \"relative\": []\n"
            "    },\n"
            "    \"settle_secs\": 600,\n"
            "    \"preferences\": [],\n"
            "    \"linked\": [],\n"
            "    \"meeting_source\": null\n"
            "  }\n"
            "]");
}

TEST(TreeJson, FullTreeRoundTrips) {
  // Quotes and non-ASCII letters in the name check that escaping survives a write and a read.
  Tree tree = Tree::create("Ünïcode \"name\"", "/home/u/proj");
  tree.mode = Mode::FreeRein;
  tree.lock_policy = LockPolicy::AutoConfigure;
  tree.locks.relative = {"a-b", "a b", "a/b", ""};
  // The largest u64 value shows that settle_secs is read back without loss.
  tree.settle_secs = 18446744073709551615u;
  tree.preferences = {"keep decks together", "line\nbreak"};
  // One linked resource of each identity kind, so every tagged variant makes the round trip.
  tree.linked = {
      LinkedResource::create("site", {ResourceIdentity::Url{"https://x.test/a"}}),
      LinkedResource::create("code", {ResourceIdentity::Repo{std::nullopt, fs::path("/src")}}),
      LinkedResource::create("doc", {ResourceIdentity::Path{"/d"}}),
      LinkedResource::create("other", {ResourceIdentity::Tree{"t-1"}})};
  tree.meeting_source = meetings::MeetingSourceConfig{
      false, {meetings::MeetingSourceKind::Obsidian{"/v", "Meetings"}}};
  const std::string text = write_trees({tree});
  auto back = trees_from_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front(), tree);
  // The value must read back equal, and the second write must match the first byte for byte.
  EXPECT_EQ(write_trees(*back), text);
}

// Each message is followed by its position. For the first case, "[{"id":"x","name":"n"}]" puts its
// closing brace at column 22, which is where the missing `root` is reported. For the duplicate
// case, column 15 is the last character of the second "id" key.
TEST(TreeJson, ReadErrorsNameTheProblemAndPosition) {
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"id":"x","name":"n"}])", "missing field `root` at line 1 column 22"},
      {R"([{"id":"x","name":"n","root":"/r","locks":{}}])",
       "missing field `relative` at line 1 column 44"},
      {R"([{"id":"x","name":"n","root":"/r","mode":"Auto-Tidy"}])",
       "unknown variant `Auto-Tidy`, expected one of `ask-first`, `auto-tidy`, `free-rein` at line "
       "1 column 52"},
      {R"([{"id":"x","name":"n","root":"/r","mode":null}])",
       "invalid type: null, expected enum Mode at line 1 column 45"},
      {R"([{"id":"x","name":"n","root":"/r","settle_secs":-1}])",
       "invalid value: integer `-1`, expected u64 at line 1 column 50"},
      {R"([{"id":"x","id":"y","name":"n","root":"/r"}])",
       "duplicate field `id` at line 1 column 15"},
      {R"([5])", "invalid type: integer `5`, expected struct Tree at line 1 column 2"},
      {R"({})", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"([{"id":"x","name":"n","root":"/r","lock_policy":"none"}])",
       "unknown variant `none`, expected one of `all-locked`, `all-unlocked`, `auto-configure` at "
       "line 1 column 54"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(trees_error(text), "" + error) << text;
}

// An empty list is written compactly as "[]", while empty input is an error at column 0.
TEST(TreeJson, EmptyArrayAndEmptyFile) {
  EXPECT_EQ(write_trees({}), "[]");
  EXPECT_EQ(trees_error(""), "EOF while parsing a value at line 1 column 0");
}

// Wraps the identity in a minimal tree with one linked resource, reads it, and writes back only
// that identity. A failed read gives the bare message, without a position.
std::string identity_after_round_trip(std::string_view object) {
  const std::string text =
      std::string(
          R"([{"id":"x","name":"n","root":"/r","linked":[{"id":"l","label":"L","identity":)") +
      std::string(object) + "}]}]";
  auto trees = trees_from_json(text);
  if (!trees) return trees.error().message;
  json::PrettyWriter w;
  write_json(w, trees->front().linked.front().identity);
  return *std::move(w).finish();
}

// On reading, the "kind" tag may come after the other fields; on writing, it always comes first. A
// repo read with only its tag is written with a null remote and a null path.
TEST(IdentityJson, TagMayStandAnywhereAndIsWrittenFirst) {
  EXPECT_EQ(identity_after_round_trip(R"({"url":"https://a","kind":"url"})"),
            "{\n  \"kind\": \"url\",\n  \"url\": \"https://a\"\n}");
  EXPECT_EQ(identity_after_round_trip(R"({"kind":"repo"})"),
            "{\n  \"kind\": \"repo\",\n  \"remote\": null,\n  \"path\": null\n}");
  EXPECT_EQ(identity_after_round_trip(R"({"kind":"url"})"), "missing field `url`");
  EXPECT_EQ(identity_after_round_trip(R"({"url":"https://a"})"), "missing field `kind`");
  EXPECT_EQ(identity_after_round_trip(R"({"kind":"web"})"),
            "unknown variant `web`, expected one of `url`, `repo`, `path`, `tree`");
  EXPECT_EQ(identity_after_round_trip(R"({"kind":1})"),
            "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(identity_after_round_trip(R"({"kind":"tree","kind":"tree","tree_id":"t"})"),
            "duplicate field `kind`");
  // A bad first tag is the first problem, ahead of the second tag.
  EXPECT_EQ(identity_after_round_trip(R"({"kind":"web","kind":"url","url":"x"})"),
            "unknown variant `web`, expected one of `url`, `repo`, `path`, `tree`");
  // The null first tag is reported even though a valid tag follows it.
  EXPECT_EQ(identity_after_round_trip(R"({"kind":null,"kind":"url","url":"x"})"),
            "invalid type: null, expected variant identifier");
  // A bare string is not accepted where a tagged record is expected.
  EXPECT_EQ(identity_after_round_trip(R"("https://a")"),
            "invalid type: string \"https://a\", expected internally tagged enum ResourceIdentity");
}

// The value 7 sits at column 100, but the error is placed at column 101, the closing brace of the
// identity record.
TEST(IdentityJson, ErrorsInsideTaggedRecordsStandAtTheirClosingBrace) {
  EXPECT_EQ(
      trees_error(
          "[{\"id\":\"x\",\"name\":\"n\",\"root\":\"/r\",\"linked\":[{\"id\":\"l\",\"label\":\"L\","
          "\"identity\":{\"kind\":\"path\",\"path\":7}}]}]"),
      "invalid type: integer `7`, expected a string at line 1 column 101");
}

// "enabled" defaults to true. The writer puts enabled first, then source, then that source's
// fields, writing an absent subdir as null.
TEST(MeetingSourceJson, ReadsDefaultsAndWritesEnabledThenSourceThenFields) {
  auto read = [](std::string_view source) {
    return trees_from_json(std::string(R"([{"id":"x","name":"n","root":"/r","meeting_source":)") +
                           std::string(source) + "}]");
  };
  auto vault = read(R"({"vault":"/v","source":"obsidian"})");
  ASSERT_TRUE(vault) << vault.error().to_string();
  json::PrettyWriter w;
  meetings::write_json(w, *vault->front().meeting_source);
  EXPECT_EQ(*std::move(w).finish(),
            "{\n  \"enabled\": true,\n  \"source\": \"obsidian\",\n  \"vault\": \"/v\",\n  "
            "\"subdir\": null\n}");
  auto missing = read(R"({"enabled":false})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `source`");
  auto unknown = read(R"({"source":"drive"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown variant `drive`, expected `folder` or `obsidian`");
  // Fields may come in any order, and an explicit false for enabled is kept.
  auto folder = read(R"({"source":"folder","dir":"/notes","enabled":false})");
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->front().meeting_source->enabled);
}

// A lock path that is not UTF-8 makes the whole write fail with this message rather than produce
// text.
TEST(TreeJson, PathsThatAreNotUtf8CannotBeWritten) {
  Tree tree = Tree::create("n", "/ok");
  tree.locks.relative.insert(fs::path("bad\xFF"));
  EXPECT_EQ(write_trees({tree}), "path contains invalid UTF-8 characters");
}

// "a//b/" equals "a/b" by components, so it is dropped as a duplicate and the first spelling is
// kept. Comparison goes component by component, so "a/b", whose first component is "a", sorts
// before "a b" and "a-b".
TEST(Locks, ComponentOrderAndFirstSpellingKept) {
  auto trees = trees_from_json(
      R"([{"id":"x","name":"n","root":"/r","locks":{"relative":["a-b","a b","a/b","a//b/"]}}])");
  ASSERT_TRUE(trees);
  std::vector<std::string> order;
  for (const auto& p : trees->front().locks.relative) order.push_back(p.native());
  EXPECT_EQ(order, (std::vector<std::string>{"a/b", "a b", "a-b"}));
}

// A lock covers itself and everything below it, matched by whole components: "ab" is not under
// "a", case matters, "./a" does not match "a", and a trailing slash makes no difference. An empty
// lock covers every path, including the empty one, and an empty path lies under no named lock.
TEST(Locks, IsLockedByComponents) {
  struct Case {
    std::vector<std::string> locks;
    std::string path;
    bool locked;
  };
  const Case cases[] = {
      {{"a"}, "a", true},  {{"a"}, "a/b/c", true}, {{"a"}, "ab", false}, {{"a"}, "b/a", false},
      {{"a"}, "", false},  {{""}, "", true},       {{""}, "x/y", true},  {{"a/b"}, "a", false},
      {{"A"}, "a", false}, {{"./a"}, "a", false},  {{}, "a", false},     {{"a/"}, "a/b", true},
  };
  for (const auto& c : cases) {
    Locks locks;
    for (const auto& l : c.locks) locks.relative.insert(l);
    EXPECT_EQ(locks.is_locked(c.path), c.locked) << c.path;
  }
}

// An empty object reads as approve with no renames. A repeated rename key keeps its last value,
// and a capitalised verdict or a null rename target fails the read.
TEST(Judgment, ReadsVerdictAndRenames) {
  auto empty = judgment_from_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->verdict, Verdict::Approve);
  EXPECT_TRUE(empty->rename_folders.empty());
  auto revise = judgment_from_json(R"({"verdict":"revise","rename_folders":{"a":"x","a":"y"}})");
  ASSERT_TRUE(revise);
  EXPECT_EQ(revise->verdict, Verdict::Revise);
  EXPECT_EQ(revise->rename_folders.at("a"), "y");
  EXPECT_FALSE(judgment_from_json(R"({"verdict":"Skip"})"));
  EXPECT_FALSE(judgment_from_json(R"({"rename_folders":{"a":null}})"));
}

// These are the standard UUID text checks: 36 characters, the version digit 4 at index 14, and one
// of 8, 9, a or b at index 19.
TEST(Identifiers, AreFreshVersionFourUuids) {
  const Tree a = Tree::create("a", "/a"), b = Tree::create("b", "/b");
  EXPECT_NE(a.id, b.id);
  ASSERT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '4');
  EXPECT_NE(std::string("89ab").find(a.id[19]), std::string::npos);
}

TEST(ResourceIdentity, FromInputTellsUrlsReposAndPaths) {
  TempDir dir;
  dir.write("repo/.git/config",
            "[core]\n\tbare = false\r\n[remote \"upstream\"]\n\turl = https://up.test/x.git\n"
            "[remote \"origin\"]\n  URL = git@origin.test:me/x.git  \n\turl = second\n");
  // None of these sections yields a remote, so the repository is recorded with none.
  dir.write("other/.git/config",
            "[remote \"a\"]\n[branch \"main\"]\n\turl = ignored\n[remote \"b\" ]\nurl=x\n");
  // A ".git" that is a file rather than a folder still marks a repository, and no remote is read
  // from it.
  dir.write("worktree/.git", "gitdir: elsewhere\n");

  EXPECT_EQ(ResourceIdentity::from_input("https://x"),
            ResourceIdentity{ResourceIdentity::Url{"https://x"}});
  EXPECT_EQ(ResourceIdentity::from_input("http://"),
            ResourceIdentity{ResourceIdentity::Url{"http://"}});
  EXPECT_EQ(ResourceIdentity::from_input("HTTPS://x"),
            ResourceIdentity{ResourceIdentity::Path{"HTTPS://x"}});
  EXPECT_EQ(ResourceIdentity::from_input(" https://x"),
            ResourceIdentity{ResourceIdentity::Path{" https://x"}});

  const auto repo = ResourceIdentity::from_input((dir / "repo").native());
  EXPECT_EQ(repo,
            (ResourceIdentity{ResourceIdentity::Repo{"git@origin.test:me/x.git", dir / "repo"}}));
  const auto other = ResourceIdentity::from_input((dir / "other").native());
  EXPECT_EQ(other, (ResourceIdentity{ResourceIdentity::Repo{std::nullopt, dir / "other"}}));
  const auto worktree = ResourceIdentity::from_input((dir / "worktree").native());
  EXPECT_EQ(worktree, (ResourceIdentity{ResourceIdentity::Repo{std::nullopt, dir / "worktree"}}));
}

// A path with an embedded NUL is kept as a plain path and is never checked as the shorter path
// before the NUL. Resolving it as a repository reports it as not found.
TEST(ResourceIdentity, NulInAPathNeverStatsTheShorterPath) {
  TempDir dir;
  dir.write("repo/.git/config", "[remote \"origin\"]\nurl = x\n");
  const std::string typed = (dir / "repo").native() + std::string("\0x", 2);
  EXPECT_EQ(ResourceIdentity::from_input(typed),
            ResourceIdentity{ResourceIdentity::Path{fs::path(typed)}});
  const ResourceIdentity repo{ResourceIdentity::Repo{std::nullopt, fs::path(typed)}};
  EXPECT_EQ(repo.resolve(), "(repository not found on this device)");
}

// Without an "origin", the first remote that has a url is used.
TEST(ResourceIdentity, FirstOtherRemoteIsTheFallback) {
  TempDir dir;
  dir.write("r/.git/config", "[remote \"b\"]\nurl = first\n[remote \"c\"]\nurl = second\n");
  EXPECT_EQ(ResourceIdentity::from_input((dir / "r").native()),
            (ResourceIdentity{ResourceIdentity::Repo{"first", dir / "r"}}));
}

// resolve gives the local folder when it exists, otherwise the remote, otherwise the not-found
// text. reference gives the remote when one is set, even an empty one, otherwise the path,
// otherwise "(repository)". A tree resolves as "tree" followed by its id.
TEST(ResourceIdentity, ResolveAndReference) {
  TempDir dir;
  const ResourceIdentity gone{ResourceIdentity::Repo{std::nullopt, fs::path("/no/such/repo")}};
  EXPECT_EQ(gone.resolve(), "(repository not found on this device)");
  EXPECT_EQ(gone.reference(), "/no/such/repo");
  const ResourceIdentity bare{ResourceIdentity::Repo{}};
  EXPECT_EQ(bare.resolve(), "(repository not found on this device)");
  EXPECT_EQ(bare.reference(), "(repository)");
  const ResourceIdentity here{ResourceIdentity::Repo{"", dir.path()}};
  EXPECT_EQ(here.resolve(), dir.path().native());
  EXPECT_EQ(here.reference(), "");
  const ResourceIdentity remote_only{ResourceIdentity::Repo{"git@x", fs::path("/no/such")}};
  EXPECT_EQ(remote_only.resolve(), "git@x");
  EXPECT_EQ((ResourceIdentity{ResourceIdentity::Tree{"abc"}}).resolve(), "tree abc");
  EXPECT_EQ((ResourceIdentity{ResourceIdentity::Path{"/p\xFF"}}).reference(), "/p\xEF\xBF\xBD");
}

// Lookups and lock removal used by the tool server.

std::vector<std::string> listed(const Locks& locks) {
  // The lock paths as strings, in the set's order.
  std::vector<std::string> out;
  for (const auto& path : locks.relative) out.push_back(path.string());
  return out;
}

// Only the entry equal to the argument by components is removed: a trailing slash or doubled
// slashes still match, and locks below it stay. An empty argument removes only the empty lock,
// case matters, and unlocking a path that was never locked changes nothing.
TEST(LocksUnlock, RemovesOnlyTheEntryEqualByComponents) {
  struct Case {
    std::vector<std::string> locked;
    std::string unlock;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {{"docs", "docs/a", "src"}, "docs", {"docs/a", "src"}},
      {{"docs", "docs/a"}, "docs/a/", {"docs"}},
      {{"docs/a"}, "docs//./a", {}},
      {{"", "docs"}, "", {"docs"}},
      {{"docs", "src"}, "", {"docs", "src"}},
      {{"docs"}, "never-locked", {"docs"}},
      {{"Docs"}, "docs", {"Docs"}},
  };
  for (const auto& c : cases) {
    Locks locks;
    for (const auto& path : c.locked) locks.relative.insert(path);
    locks.unlock(c.unlock);
    EXPECT_EQ(listed(locks), c.left) << "unlocking \"" << c.unlock << "\"";
  }
}

}  // namespace
}  // namespace tovik_core::types
