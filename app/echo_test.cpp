/*
 * Checks that EchoPaths matches paths by whole components, and that a path expires unless a later
 * restart_turn extended it.
 */
#include "app/echo.hpp"

#include <gtest/gtest.h>

namespace tovik_app_lib::daemon {
namespace {

using namespace std::chrono_literals;

// An arbitrary steady-clock reading, so each expiry reads as an offset from it.
const EchoPaths::Instant start{std::chrono::hours(1000)};

TEST(EchoPaths, APathCoversItselfAndWhatLiesBelowItByWholeComponents) {
  EchoPaths echo;
  EXPECT_FALSE(echo.covers("/t/references/a.pdf"));
  echo.remember("/t/references", start + 12s);
  echo.remember("/t/b.pdf", start + 12s);
  // "/t/references-old" shares a text prefix but not a component, and "/t" lies above a remembered
  // path rather than below it, so neither is covered.
  const std::pair<const char*, bool> cases[] = {
      {"/t/references", true},       {"/t/references/", true},
      {"/t/references/a.pdf", true}, {"/t/references/deep/er/c.md", true},
      {"/t/b.pdf", true},            {"/t/references-old/a.pdf", false},
      {"/t/b.pd", false},            {"/t", false},
      {"/", false},                  {"/t/c.pdf", false},
  };
  for (const auto& [path, covered] : cases) EXPECT_EQ(echo.covers(path), covered) << path;
}

TEST(EchoPaths, APathIsForgottenOnceItExpiresUnlessItsTurnRestartedIt) {
  EchoPaths echo;
  echo.remember("/t/early", start + 12s);
  // Ending this turn clears its list, so "/t/early" keeps 12 s when the next turn ends.
  echo.restart_turn(start + 12s);
  echo.remember("/t/slow-turn", start + 12s);
  // The turn that changed it ran on for 20 s: its 12 s start when it ends.
  echo.restart_turn(start + 32s);
  // An expiry equal to now counts as expired.
  echo.forget_expired(start + 12s);
  EXPECT_FALSE(echo.covers("/t/early/x"));
  EXPECT_TRUE(echo.covers("/t/slow-turn/x"));
  echo.forget_expired(start + 32s);
  EXPECT_TRUE(echo.empty());
}

TEST(EchoPaths, RememberingAgainGivesTheLaterExpiry) {
  EchoPaths echo;
  echo.remember("/t/a", start + 12s);
  // insert_or_assign replaces the expiry, so the second call's 20 s holds.
  echo.remember("/t/a", start + 20s);
  echo.forget_expired(start + 12s);
  EXPECT_TRUE(echo.covers("/t/a"));
}

}  // namespace
}  // namespace tovik_app_lib::daemon
