/*
 * Tests the permission table, the access decision, glob matching and the opener's URL and path
 * checks. The table is built once and shared by all tests. Parameterised cases pair a command, a
 * window label and an optional remote URL with the exact refusal text expected. Custom tables
 * exercise denials and scopes granted through webview patterns. The path tests build a temporary
 * tree containing a link that leads outside it.
 */
#include "app/permissions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdlib.h>

namespace tovik_app_lib {
namespace {

namespace fs = std::filesystem;

// Built on first use and kept for the whole run; decide only reads it.
const PermissionTable& table() {
  static const PermissionTable t = permission_table();
  return t;
}

// Each of the 111 names must pass from each of the three labels, used as both window and webview.
// Each must also fail from an unlisted label.
TEST(PermissionTable, GrantsTheSameHundredAndElevenCommandsToEachWindowForLocalPagesOnly) {
  ASSERT_EQ(table().allowed.size(), 111u);
  EXPECT_TRUE(table().denied.empty());
  EXPECT_TRUE(table().command_scopes.empty());
  EXPECT_FALSE(table().app_command_check);
  for (const auto& [command, grants] : table().allowed) {
    for (const char* window : {"dropdown", "settings", "debug"}) {
      EXPECT_TRUE(decide(table(), command, {window, window, std::nullopt}).has_value())
          << command << " from " << window;
    }
    EXPECT_FALSE(decide(table(), command, {"elsewhere", "elsewhere", std::nullopt}).has_value());
  }
}

// One row of the parameterised decision test; the window label also serves as the webview label.
struct DecisionCase {
  const char* command;
  const char* window;
  const char* remote_url;  // null: one of the program's own pages
  const char* refusal;     // null: passes
};

class Decision : public testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, PassesOrRefusesWithThePagesText) {
  const DecisionCase& c = GetParam();
  std::optional<std::string_view> remote;
  // A null remote_url leaves remote empty, so decide sees a request from one of the program's own
  // pages.
  if (c.remote_url) remote = c.remote_url;
  const auto got = decide(table(), c.command, {c.window, c.window, remote});
  if (c.refusal == nullptr) {
    EXPECT_TRUE(got.has_value()) << got.error();
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.refusal);
  }
}

// The first four rows are plugin commands absent from the table, including a window command that
// kWindow does not list. Desktop commands pass from own pages because app_command_check is false.
// Any remote URL is refused because every grant is Local.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decision,
    testing::Values(
        DecisionCase{"plugin:updater|check", "dropdown", nullptr,
                     "Command plugin:updater|check not allowed by ACL"},
        DecisionCase{"plugin:notification|notify", "settings", nullptr,
                     "Command plugin:notification|notify not allowed by ACL"},
        DecisionCase{"plugin:autostart|enable", "debug", nullptr,
                     "Command plugin:autostart|enable not allowed by ACL"},
        DecisionCase{"plugin:window|set_title", "settings", nullptr,
                     "Command plugin:window|set_title not allowed by ACL"},
        DecisionCase{"plugin:window|set_size", "settings", nullptr, nullptr},
        DecisionCase{"plugin:event|listen", "debug", nullptr, nullptr},
        DecisionCase{"plugin:event|unlisten", "dropdown", nullptr, nullptr},
        // A desktop command passes from the program's own pages, whatever its name.
        DecisionCase{"get_overview", "dropdown", nullptr, nullptr},
        DecisionCase{"no_such_command", "debug", nullptr, nullptr},
        // No grant admits a page from anywhere else.
        DecisionCase{"get_overview", "dropdown", "https://example.com/",
                     "Command get_overview not allowed by ACL"},
        DecisionCase{"plugin:dialog|open", "settings", "https://example.com/",
                     "Command plugin:dialog|open not allowed by ACL"}));

// by_window is both allowed and denied for dialog open, so the denial must win. by_webview has no
// window patterns, so it grants only through a webview label matching "pane-*", and it carries
// command scope 7.
TEST(Decision, ADeniedRecordWinsAndAWebViewPatternGrantsAsAWindowPatternDoes) {
  PermissionTable custom;
  const CommandGrant by_window{{"settings"}, {}, {}, std::nullopt};
  const CommandGrant by_webview{{}, {"pane-*"}, {}, 7};
  custom.allowed["plugin:dialog|open"] = {by_window};
  custom.denied["plugin:dialog|open"] = {by_window};
  custom.allowed["plugin:dialog|save"] = {by_webview};
  custom.command_scopes[7] = Scope{{nlohmann::ordered_json{{"path", "*"}}}, {}};
  EXPECT_EQ(decide(custom, "plugin:dialog|open", {"settings", "settings", {}}).error(),
            "Command plugin:dialog|open not allowed by ACL");
  const auto granted = decide(custom, "plugin:dialog|save", {"settings", "pane-1", {}});
  ASSERT_TRUE(granted.has_value());
  ASSERT_EQ(granted->command_scopes.size(), 1u);
  // The scope pointer must point into the table itself.
  EXPECT_EQ(granted->command_scopes[0], &custom.command_scopes[7]);
  // The window is the same, but webview "settings" does not match "pane-*" and the grant lists no
  // windows, so the request is refused.
  EXPECT_FALSE(decide(custom, "plugin:dialog|save", {"settings", "settings", {}}).has_value());
}

TEST(Decision, AGrantedOpenerCommandCarriesTheOpenersUrlScope) {
  const auto access = decide(table(), "plugin:opener|open_url", {"dropdown", "dropdown", {}});
  ASSERT_TRUE(access.has_value());
  EXPECT_TRUE(access->plugin);
  ASSERT_NE(access->global_scope, nullptr);
  // These URLs match the opener's allow patterns. The file and javascript URLs below match none
  // and get the refusal text.
  EXPECT_TRUE(admit_url(access->global_scope, "https://tovik.app/help").has_value());
  EXPECT_TRUE(admit_url(access->global_scope, "mailto:someone@example.com").has_value());
  EXPECT_TRUE(admit_url(access->global_scope, "tel:+441234").has_value());
  EXPECT_EQ(admit_url(access->global_scope, "file:///etc/passwd").error(),
            "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(admit_url(access->global_scope, "javascript:alert(1)").error(),
            "Not allowed to open url javascript:alert(1)");
}

TEST(Glob, MatchesTheWholeText) {
  EXPECT_TRUE(glob_match("dropdown", "dropdown"));
  EXPECT_FALSE(glob_match("dropdown", "dropdown2"));
  EXPECT_FALSE(glob_match("drop", "dropdown"));
  EXPECT_TRUE(glob_match("http://*", "http://a/b"));
  EXPECT_FALSE(glob_match("http://*", "https://a"));
  EXPECT_TRUE(glob_match("d?bug", "debug"));
  // This case needs backtracking. A trailing "c" after the last "b" fails because the pattern must
  // cover the whole text.
  EXPECT_TRUE(glob_match("*a*b", "xxaxxb"));
  EXPECT_FALSE(glob_match("*a*b", "xxaxxbc"));
}

class OpenPath : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X's in the buffer with a unique name and creates that
    // directory.
    char pattern[] = "/tmp/tovik-permissions-XXXXXX";
    base_ = mkdtemp(pattern);
    fs::create_directories(base_ / "tree" / "notes");
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "tree" / "notes" / "a.md") << "a";
    std::ofstream(base_ / "outside" / "secret.txt") << "s";
    // tree/escape is a link to outside, so any path through it resolves outside the root.
    fs::create_symlink(base_ / "outside", base_ / "tree" / "escape");
    roots_.push_back(base_ / "tree");
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string at(const char* rel) const { return (base_ / rel).string(); }

  fs::path base_;
  std::vector<fs::path> roots_;
};

TEST_F(OpenPath, AdmitsATreesRootAndWhatLiesInsideIt) {
  EXPECT_TRUE(admit_path(at("tree"), roots_, {}).has_value());
  EXPECT_TRUE(admit_path(at("tree/"), roots_, {}).has_value());
  EXPECT_TRUE(admit_path(at("tree/notes/a.md"), roots_, {}).has_value());
  // ".." is resolved before the check, so a path that steps out and back in still passes.
  EXPECT_TRUE(admit_path(at("tree/notes/../notes/a.md"), roots_, {}).has_value());
}

TEST_F(OpenPath, RefusesWhatLeavesTheRootsOrNamesAnApplication) {
  // Covers: a path outside; ".." leading out; the link and a file through it; a sibling whose name
  // starts with the root's name; a missing file; a relative path; "/"; and the empty string. All
  // share one refusal text.
  for (const std::string& path :
       {at("outside/secret.txt"), at("tree/../outside/secret.txt"), at("tree/escape/secret.txt"),
        at("tree/escape"), at("tree-other"), at("tree/missing.md"), std::string("tree"),
        std::string("/"), std::string()}) {
    const auto got = admit_path(path, roots_, {});
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error(), "Not allowed to open path " + path);
  }
  EXPECT_EQ(admit_path(at("tree"), roots_, "gedit").error(),
            "Not allowed to open path " + at("tree") + " with gedit");
  // With no roots nothing is admitted, not even the tree itself.
  EXPECT_FALSE(admit_path(at("tree"), {}, {}).has_value());
}

}  // namespace
}  // namespace tovik_app_lib
