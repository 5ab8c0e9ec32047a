/*
 * Runs the window commands against a recording shell, with chosen shell calls made to fail, and
 * checks both the answer text and the exact list of shell calls.
 */
#include "app/window_commands.hpp"

#include <gtest/gtest.h>

#include "app/command_fixture.hpp"

namespace tovik_app_lib {
namespace {

using testing::Calls;
using testing::calls;
using testing::CommandFixture;

TEST(WindowCommands, ShowFocusAndHideByLabel) {
  struct Case {
    const char* command;
    const char* args;
    const char* fail;  // a shell call made to fail
    const char* answer;
    Calls calls;
  };
  // Labels with no window answer null and record no call. A failed show stops before focus, and a
  // missing label fails in argument parsing.
  const Case cases[] = {
      {"open_window", R"({"label":"settings"})", "", "null", {"show settings", "focus settings"}},
      {"open_window", R"({"label":"dropdown"})", "", "null", {"show dropdown", "focus dropdown"}},
      {"open_window", R"({"label":"activity"})", "", "null", {}},
      {"open_window", R"({"label":"debug"})", "show", "no display", {"show debug"}},
      {"open_window", R"({"label":"debug"})", "focus", "no focus", {"show debug", "focus debug"}},
      {"open_window", R"({})", "", "invalid args `label` for command `open_window`: missing required key label", {}},
      {"hide_window", R"({"label":"settings"})", "", "null", {"hide settings"}},
      {"hide_window", R"({"label":"nope"})", "", "null", {}},
      {"hide_window", R"({"label":"debug"})", "hide", "no display", {"hide debug"}},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    f.poison_store();  // windows do not need the store
    // Only focus fails with "no focus", so the answer tells which step failed.
    if (*c.fail) f.shell.fail(c.fail, std::string(c.fail) == "focus" ? "no focus" : "no display");
    EXPECT_EQ(f.answer(c.command, c.args), c.answer) << c.command << c.args;
    EXPECT_EQ(calls(f.shell), c.calls) << c.command << c.args;
  }
}

}  // namespace
}  // namespace tovik_app_lib
