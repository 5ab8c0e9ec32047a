/*
 * Tests receipt storage against a temporary state directory: the fixture points TOVIK_STATE_DIR at
 * its own TempDir, so every receipt is written and read there. make builds a receipt with one
 * action of each of three kinds. The tests pin the exact saved layout and round trip, the
 * filtering of ids and file names, how the latest receipt is chosen, and that failed saves leave
 * no file.
 */
#include "core/storage.hpp"

#include <gtest/gtest.h>

#include "core/test_support.hpp"

namespace tovik_core::storage {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

class ReceiptsTest : public ::testing::Test {
 protected:
  Receipt make(const std::filesystem::path& root, std::string at) {
    Receipt r = Receipt::create(root, "moved things", std::move(at));
    r.actions.push_back({AppliedAction::CreatedDir{"decks"}});
    r.actions.push_back({AppliedAction::Moved{"a.key", "decks/a.key"}});
    r.actions.push_back({AppliedAction::WroteDoc{"AGENTS.md", std::nullopt}});
    return r;
  }
  // Declared before env, so it is constructed first and its path exists when env's initializer
  // reads it.
  TempDir state;
  ScopedEnv env{"TOVIK_STATE_DIR", state.path().native()};
};

TEST_F(ReceiptsTest, SavedReceiptLoadsBackInItsLayout) {
  Receipt r = make("/tree", "2026-01-01T00:00:00Z");
  r.tree_id = "tree-id";
  ASSERT_TRUE(save_receipt(r));
  // Keys come in the order id, tree_id, root, at, summary, actions, with two-space indents and a
  // missing previous written as null.
  EXPECT_EQ(state.read("receipts/" + r.id + ".json"),
            "{\n  \"id\": \"" + r.id +
                "\",\n  \"tree_id\": \"tree-id\",\n  \"root\": \"/tree\",\n  \"at\": "
                "\"2026-01-01T00:00:00Z\",\n"
                "  \"summary\": \"moved things\",\n  \"actions\": [\n"
                "    {\n      \"op\": \"created-dir\",\n      \"path\": \"decks\"\n    },\n"
                "    {\n      \"op\": \"moved\",\n      \"from\": \"a.key\",\n      \"to\": "
                "\"decks/a.key\"\n    },\n"
                "    {\n      \"op\": \"wrote-doc\",\n      \"path\": \"AGENTS.md\",\n      "
                "\"previous\": null\n    }\n"
                "  ]\n}");
  auto back = load_receipt(r.id);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);
}

TEST_F(ReceiptsTest, MissingTreeIdReadsAsNone) {
  // Without a tree_id key the receipt reads as none and writes it back as null.
  state.write("receipts/x.json", R"({"id":"x","root":"/r","at":"t","summary":"s","actions":[]})");
  auto r = load_receipt("x");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->tree_id);
  EXPECT_TRUE(receipt::to_json(*r)->starts_with("{\n  \"id\": \"x\",\n  \"tree_id\": null,\n"));
}

TEST_F(ReceiptsTest, LoadRefusesIdsThatLeaveTheFolderAndReportsMissingOnes) {
  state.write("outside.json", R"({"id":"x","root":"/r","at":"t","summary":"s","actions":[]})");
  // The first two contain a slash and are refused unread; "nope" and "" name files that don't
  // exist, the latter receipts/.json.
  for (const std::string id : {"../outside", "/etc/passwd", "nope", ""})
    EXPECT_EQ(load_receipt(id).error().to_string(), "receipt " + id + " not found");
  state.write("receipts/bad.json", R"({"id":"x"})");
  // A file that exists but doesn't parse as a receipt is a Json error, not a missing receipt.
  EXPECT_EQ(load_receipt("bad").error().kind(), TovikError::Kind::Json);
  // The system would read "receipts/abc" for this id, a file no receipt is kept in.
  state.write("receipts/abc", R"({"id":"x","root":"/r","at":"t","summary":"s","actions":[]})");
  const std::string nul_id("abc\0", 4);
  EXPECT_EQ(load_receipt(nul_id).error(), TovikError::receipt_not_found(nul_id));
}

TEST_F(ReceiptsTest, LatestForRootCountsOnlyNamesWithTheJsonExtension) {
  auto write_as = [&](const std::string& name, const std::string& at) {
    Receipt r = make("/tree", at);
    // Giving each receipt its file name as id shows which file won.
    r.id = name;
    state.write("receipts/" + name, *receipt::to_json(r));
  };
  write_as("a.json", "2026-01-01T00:00:00Z");
  write_as(".json", "2026-09-01T00:00:00Z");
  write_as("b.JSON", "2026-09-01T00:00:00Z");
  // These three carry later times than a.json yet are skipped: a leading dot only, an uppercase
  // extension, and a last extension other than json.
  write_as("c.json.bak", "2026-09-01T00:00:00Z");
  auto latest = latest_receipt_for("/tree");
  ASSERT_TRUE(latest && latest->has_value());
  EXPECT_EQ((*latest)->id, "a.json");
  write_as("d.v2.json", "2026-01-01T00:00:00Zz");  // longer text, equal up to the shorter length
  latest = latest_receipt_for("/tree");
  ASSERT_TRUE(latest && latest->has_value());
  // Only the text after the last dot counts, so d.v2.json is read and wins.
  EXPECT_EQ((*latest)->id, "d.v2.json");
}

TEST_F(ReceiptsTest, LatestForRootKeepsTheFirstListedOfEqualTimes) {
  for (const char* name : {"p.json", "q.json", "r.json", "s.json"}) {
    Receipt r = make("/tree", "2026-01-01T00:00:00Z");
    r.id = name;
    state.write(std::string("receipts/") + name, *receipt::to_json(r));
  }
  const std::string first_listed =
      fs::directory_iterator(state / "receipts")->path().filename().native();
  auto latest = latest_receipt_for("/tree");
  ASSERT_TRUE(latest && latest->has_value());
  EXPECT_EQ((*latest)->id, first_listed);
}

TEST_F(ReceiptsTest, LatestForRootComparesTimesAsTextAndRootsResolved) {
  // The state directory is still empty, so there is no receipts folder and no result.
  EXPECT_EQ(latest_receipt_for("/tree").value(), std::nullopt);
  state.mkdir("real");
  // Querying through the link must match receipts whose root is the real folder.
  fs::create_directory_symlink(state / "real", state / "link");
  const Receipt early = make(state / "real", "2026-01-01T10:00:00.5Z");
  // Earlier in time than early, yet greater as text, so this is the receipt kept.
  const Receipt late = make(state / "real", "2026-01-01T10:00:00Z");  // "Z" sorts after "."
  const Receipt other = make("/elsewhere", "2027-01-01T00:00:00Z");
  for (const auto* r : {&early, &late, &other}) ASSERT_TRUE(save_receipt(*r));
  state.write("receipts/stray.json", R"({"shape":"other"})");
  state.write("receipts/notes.json", "plain text");
  state.mkdir("receipts/folder.json");
  // None of these yields a receipt, and each is skipped without failing the scan.
  state.write("receipts/.json", "{}");
  auto latest = latest_receipt_for(state / "link");
  ASSERT_TRUE(latest) << latest.error().to_string();
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->id, late.id);
  // The other root still finds its own receipt among the rest.
  auto gone = latest_receipt_for("/elsewhere");
  ASSERT_TRUE(gone && gone->has_value());
  EXPECT_EQ((*gone)->id, other.id);
}

TEST_F(ReceiptsTest, SaveWritesNothingWhenAPathIsNotUtf8) {
  Receipt bad_root = make("/r\xFF", "t");
  Receipt bad_action = make("/r", "t");
  // A bad byte in either the root or an action's path makes the writer fail.
  bad_action.actions.push_back({AppliedAction::Moved{"a", "b\xFF"}});
  for (const auto* r : {&bad_root, &bad_action}) {
    auto saved = save_receipt(*r);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(),
              "serialization error: path contains invalid UTF-8 characters");
    // The writer runs before any file is written, so nothing is left behind.
    EXPECT_FALSE(state.exists("receipts/" + r->id + ".json"));
  }
}

TEST_F(ReceiptsTest, CreateGivesFreshIds) {
  // Identical arguments still give two different ids.
  EXPECT_NE(Receipt::create("/r", "s", "t").id, Receipt::create("/r", "s", "t").id);
}

TEST_F(ReceiptsTest, SaveReportsAnUnmakeableFolder) {
  // A plain file where the receipts folder belongs makes folder creation fail, reported at that
  // folder with the system's error text.
  state.write("receipts", "a file where the folder belongs");
  auto saved = save_receipt(make("/r", "t"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(),
            "io error at " + (state / "receipts").native() + ": File exists (os error 17)");
}

}  // namespace
}  // namespace tovik_core::storage
