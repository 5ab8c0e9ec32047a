/*
 * Exercises the four meeting tools through the shared tool-test fixture, which adopts trees under
 * a temporary roots folder, saves the store and calls tools by name. Each test first lays out
 * files on disk, then checks both the reply text and its structured JSON. Some tests also inspect
 * what a tool left behind: filed notes under the tree's archive folder, and receipts under the
 * state folder. Several tests pin down ordering rules: locks are checked before filing, the store
 * is loaded before arguments are read, and a refused filing writes no receipt.
 */
#include "mcp/tools/meeting_tools.hpp"

#include "core/storage.hpp"
#include "mcp/tools/tool_test_support.hpp"

namespace tovik_mcp::tools::meeting_tools {
namespace {

namespace fs = std::filesystem;

// Adds a receipt counter, so tests can check that a successful filing writes exactly one receipt
// and a refused one writes none.
class Meetings : public testing::ToolTest {
 protected:
  // Counts the entries in state/receipts. A folder that does not exist yet counts as zero, so
  // tests that never filed anything still get a number back.
  std::size_t receipt_count() {
    std::error_code ec;
    const fs::path dir = state / "receipts";
    if (!fs::exists(dir, ec)) return 0;
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  }
};

// Only notes under archive/ and Meetings/ are listed; docs/ is ignored even for a dated name.
// Dated notes come newest first and undated ones come last. A limit of 0 still returned all three,
// and a limit of 1 kept only the newest.
TEST_F(Meetings, ListsKeptNotesNewestFirst) {
  adopt("Atlas", "atlas");
  EXPECT_EQ(ok("list_meetings", {{"tree", "Atlas"}}).text,
            "no meeting notes are kept in Atlas yet.");

  roots.write("atlas/archive/2024-03-01 standup.md", "# Standup");
  roots.write("atlas/Meetings/2024-04-02 retro.md", "");
  // A .txt file in archive is listed as a note too. With no date prefix, its title is the whole
  // stem.
  roots.write("atlas/archive/loose notes.txt", "");
  roots.write("atlas/docs/2024-05-01 elsewhere.md", "");

  const auto out = ok("list_meetings", {{"tree", "Atlas"}, {"limit", 0}});
  EXPECT_EQ(out.text,
            "3 meeting notes in Atlas, newest first:\n"
            "- retro (2024-04-02). lives at Meetings/2024-04-02 retro.md.\n"
            "- standup (2024-03-01). lives at archive/2024-03-01 standup.md.\n"
            "- loose notes (undated). lives at archive/loose notes.txt.");
  // An undated entry carries a null date, and its id is the same as its relative path.
  EXPECT_EQ(out.structured->at("meetings")[2].dump(),
            R"({"date":null,"id":"archive/loose notes.txt","rel_path":"archive/loose notes.txt",)"
            R"("title":"loose notes"})");

  const auto one = ok("list_meetings", {{"tree", "Atlas"}, {"limit", 1}});
  EXPECT_EQ(one.text,
            "1 meeting note in Atlas, newest first:\n"
            "- retro (2024-04-02). lives at Meetings/2024-04-02 retro.md.");
}

// The title comes from the first heading, not the first line, and the date comes from the filename
// prefix. Paths that leave the tree are rejected, whether written relative or absolute. A missing
// file surfaces as an io error, and a missing id gets the generic argument message.
TEST_F(Meetings, ReadsOneNoteInsideTheTreeOnly) {
  adopt("Atlas", "atlas");
  roots.write("atlas/archive/2024-03-01 standup.md", "intro\n# Standup notes\nbody");
  roots.write("atlas/archive/undated.md", "plain");
  roots.write("secret.md", "outside");

  const auto out = ok("get_meeting", {{"tree", "Atlas"}, {"id", "archive/2024-03-01 standup.md"}});
  // The reply text is the title, then the date, then a blank line, then the body unchanged.
  EXPECT_EQ(out.text, "Standup notes\n2024-03-01\n\nintro\n# Standup notes\nbody");
  EXPECT_EQ(out.structured->dump(),
            R"({"body":"intro\n# Standup notes\nbody","date":"2024-03-01","participants":[],)"
            R"("title":"Standup notes"})");
  EXPECT_EQ(ok("get_meeting", {{"tree", "Atlas"}, {"id", "archive/undated.md"}}).text,
            "undated\nundated\n\nplain");

  EXPECT_EQ(failure("get_meeting", {{"tree", "Atlas"}, {"id", "../secret.md"}}),
            "tovik could not read that note: path ../secret.md is not inside the tree root");
  // An absolute path outside the root gets the same refusal as a ../ escape, with the path quoted
  // as given.
  const std::string outside = (roots / "secret.md").string();
  EXPECT_EQ(failure("get_meeting", {{"tree", "Atlas"}, {"id", outside}}),
            "tovik could not read that note: path " + outside + " is not inside the tree root");
  EXPECT_TRUE(failure("get_meeting", {{"tree", "Atlas"}, {"id", "archive/none.md"}})
                  .starts_with("tovik could not read that note: io error at "));
  EXPECT_EQ(failure("get_meeting", {{"tree", "Atlas"}}), "this tool needs a id.");
}

// Filing trims the title and drops blank or non-string participants. It writes the note under
// archive/ and records one receipt that names exactly that file.
TEST_F(Meetings, IngestionFilesANoteWithItsReceipt) {
  const auto& atlas = adopt("Atlas", "atlas");
  const Json args = {{"tree", "Atlas"},
                     {"title", " Design review "},
                     {"body", "We agreed."},
                     {"date", "2024-06-01"},
                     {"participants", Json::array({" Ann ", "", 3, "Bo"})}};
  const auto out = ok("ingestion", args);
  const std::string rel = out.structured->at("rel_path");
  EXPECT_TRUE(rel.starts_with("archive/")) << rel;
  EXPECT_EQ(out.text, "filed \"Design review\" into Atlas, at " + rel +
                          ". tovik keeps it and never deletes, so this can be undone.");
  EXPECT_EQ(out.structured->dump(), R"({"date":"2024-06-01","rel_path":")" + rel +
                                        R"(","title":"Design review","tree":"Atlas"})");
  // Reads the filed note back from disk to confirm that the body and both kept participants were
  // written into it.
  const std::string filed = roots.read(fs::path("atlas") / rel);
  EXPECT_NE(filed.find("We agreed."), std::string::npos);
  EXPECT_NE(filed.find("Ann"), std::string::npos);
  EXPECT_NE(filed.find("Bo"), std::string::npos);
  EXPECT_EQ(receipt_count(), 1u);
  // The result is checked at both levels before dereferencing: the lookup itself succeeded, and a
  // receipt was found.
  auto latest = tovik_core::storage::latest_receipt_for(atlas.root);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->tree_id, atlas.id);
  EXPECT_EQ(filed_paths(**latest), std::vector<fs::path>{rel});

  // The same arguments lead to the same destination, so the second call is refused. The receipt
  // count stays at one.
  const auto again = failure("ingestion", args);
  EXPECT_TRUE(again.starts_with("tovik could not file that note: destination already exists: "))
      << again;
  EXPECT_EQ(receipt_count(), 1u);

  // The date argument is optional; leaving it out gives a null date in the reply.
  const auto undated = ok("ingestion", {{"tree", "Atlas"}, {"title", "Quick sync"}, {"body", "x"}});
  EXPECT_TRUE(undated.structured->at("date").is_null());
}

// Non-string items (a number, a null) and empty strings are dropped. Trimming also strips the
// no-break space U+00A0. A non-array value, or arguments that are not an object, give an empty
// list.
TEST_F(Meetings, ReadsParticipantsLeniently) {
  EXPECT_EQ(participants(Json{{"participants", Json::array({" Ann\u00A0", "", 3, "Bo", nullptr})}}),
            (std::vector<std::string>{"Ann", "Bo"}));
  EXPECT_TRUE(participants(Json{{"participants", "Ann"}}).empty());
  EXPECT_TRUE(participants(Json::array()).empty());
}

// A lock on archive, or on the empty path, refuses both writing tools with one fixed message. That
// refusal comes before any other argument is checked: ingestion here lacks title and body. The
// reading tools keep working under either lock.
TEST_F(Meetings, ALockedArchiveRefusesFilingButStillReads) {
  auto& atlas = adopt("Atlas", "atlas");
  roots.write("atlas/archive/2024-03-01 standup.md", "x");
  roots.write("notes/2024-01-01 plan.md", "# Plan");
  const std::string refusal =
      "the archive is locked, so tovik will not file there. unlock it first.";
  for (const char* lock : {"archive", ""}) {
    atlas.locks.relative = {lock};
    save();
    EXPECT_EQ(failure("ingestion", {{"tree", "Atlas"}}), refusal);
    EXPECT_EQ(failure("fetch_meetings", {{"tree", "Atlas"}, {"from", roots.path() / "notes"}}),
              refusal);
    EXPECT_TRUE(ok("list_meetings", {{"tree", "Atlas"}}).structured);
    EXPECT_TRUE(
        ok("get_meeting", {{"tree", "Atlas"}, {"id", "archive/2024-03-01 standup.md"}}).structured);
  }
  // A lock deeper inside the archive, on archive/old, does not block fetching into archive itself.
  atlas.locks.relative = {"archive/old"};
  save();
  EXPECT_EQ(ok("fetch_meetings", {{"tree", "Atlas"}, {"from", roots.path() / "notes"}})
                .structured->at("filed"),
            1);
}

// A "from" folder overrides the configured source, even one that is switched off and points
// nowhere. A negative limit still filed both notes, newest first, with one receipt per note.
TEST_F(Meetings, FetchesFromAOneOffFolderOnce) {
  auto& atlas = adopt("Atlas", "atlas");
  atlas.meeting_source = tovik_core::meetings::MeetingSourceConfig{
      false, {tovik_core::meetings::MeetingSourceKind::Folder{"/nowhere"}}};
  save();
  roots.write("notes/2024-01-01 plan.md", "# Plan");
  roots.write("notes/2024-02-01 review.md", "# Review");
  const Json args = {{"tree", "Atlas"}, {"from", (roots.path() / "notes").string()}, {"limit", -3}};

  const auto out = ok("fetch_meetings", args);
  EXPECT_EQ(
      out.text,
      "filed 2 new meeting notes into Atlas's archive. tovik keeps them and never deletes, so "
      "this can be undone.");
  EXPECT_EQ(
      out.structured->dump(),
      R"({"filed":2,"notes":["filing \"Review\" into archive","filing \"Plan\" into archive"]})");
  EXPECT_EQ(receipt_count(), 2u);

  // A second run finds both notes already filed, so it files nothing and reports zero.
  const auto again = ok("fetch_meetings", args);
  EXPECT_EQ(again.text, "nothing new to file. Atlas's archive is already current.");
  EXPECT_EQ(again.structured->dump(), R"({"filed":0})");

  // A folder that does not exist reads as nothing new, not as a failure.
  const auto missing = ok("fetch_meetings", {{"tree", "Atlas"}, {"from", "/no/such/folder"}});
  EXPECT_EQ(missing.text, "nothing new to file. Atlas's archive is already current.");
}

// With no source set and no "from", the tool succeeds with guidance text and no structured part.
// It does the same when the source is set but disabled.
TEST_F(Meetings, FetchesFromTheConfiguredSource) {
  auto& atlas = adopt("Atlas", "atlas");
  EXPECT_EQ(ok("fetch_meetings", {{"tree", "Atlas"}}).text,
            "no meeting source is set for Atlas. set one in tovik's settings (a folder or an "
            "obsidian vault), or pass a folder here to read just this once.");
  EXPECT_FALSE(ok("fetch_meetings", {{"tree", "Atlas"}}).structured);

  roots.write("notes/2024-01-01 plan.md", "# Plan");
  atlas.meeting_source = tovik_core::meetings::MeetingSourceConfig{
      false, {tovik_core::meetings::MeetingSourceKind::Folder{roots.path() / "notes"}}};
  save();
  const auto off = ok("fetch_meetings", {{"tree", "Atlas"}});
  EXPECT_EQ(
      off.text,
      "Atlas's meeting source is turned off. turn it on in tovik's settings, or pass a folder "
      "to read just this once.");
  EXPECT_FALSE(off.structured);

  atlas.meeting_source->enabled = true;
  save();
  // Once enabled, a limit of 1 files only one of the available notes, as the follow-up listing
  // confirms.
  const auto on = ok("fetch_meetings", {{"tree", "Atlas"}, {"limit", 1}});
  EXPECT_EQ(on.text,
            "filed 1 new meeting note into Atlas's archive. tovik keeps them and never deletes, so "
            "this can be undone.");
  EXPECT_EQ(ok("list_meetings", {{"tree", "Atlas"}}).structured->at("meetings").size(), 1u);
}

// A plain file where the receipts folder belongs makes receipt saving fail after the note is
// already written. The message says so, and the note stays listed.
TEST_F(Meetings, ReportsAReceiptThatCannotBeSaved) {
  adopt("Atlas", "atlas");
  state.write("receipts", "a file where the receipts folder belongs");
  const auto message = failure("ingestion", {{"tree", "Atlas"}, {"title", "T"}, {"body", "B"}});
  EXPECT_TRUE(message.starts_with("tovik filed the note but could not record the change: "))
      << message;
  EXPECT_TRUE(ok("list_meetings", {{"tree", "Atlas"}}).text.starts_with("1 meeting note in Atlas"));

  roots.write("notes/2024-01-01 plan.md", "# Plan");
  const auto fetched =
      failure("fetch_meetings", {{"tree", "Atlas"}, {"from", roots.path() / "notes"}});
  EXPECT_TRUE(fetched.starts_with("tovik filed a note but could not record the change: "))
      << fetched;
}

// With no trees adopted, ingestion fails on tree lookup before noticing that title and body are
// missing. Once the store is broken, every tool called with no arguments reports the store error,
// so the store is loaded before any argument is read.
TEST_F(Meetings, LoadsTheStoreBeforeReadingArguments) {
  EXPECT_EQ(failure("ingestion", {{"tree", "Atlas"}}),
            "no tree matches Atlas. see list_trees, or adopt it in tovik first.");
  break_store();
  for (const char* tool : {"list_meetings", "get_meeting", "fetch_meetings", "ingestion"})
    EXPECT_TRUE(failure(tool).starts_with("tovik could not read its trees: ")) << tool;
}

// Definitions come in a fixed order, and the fourth one carries the participants schema. An
// unknown name yields an empty outcome.
TEST_F(Meetings, DefinesFourToolsInOrder) {
  std::vector<std::string_view> names;
  for (const auto& def : definitions()) names.push_back(def.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"list_meetings", "get_meeting", "fetch_meetings",
                                                  "ingestion"}));
  EXPECT_EQ(
      definitions()[3].input_schema["properties"]["participants"].dump(),
      R"({"description":"who was there, when known.","items":{"type":"string"},"type":"array"})");
  EXPECT_FALSE(meeting_tools::call("catch_up", Json::object()));
}

}  // namespace
}  // namespace tovik_mcp::tools::meeting_tools
