/*
 * Tests the autostart commands and functions with XDG_CONFIG_HOME or HOME pointed at a temporary
 * folder, so the real config folder is left alone. It covers switching on and off, the Hidden key,
 * the fallback to HOME, failures when a directory sits where the entry belongs, and how program
 * paths are quoted for Exec.
 */
#include "app/autostart.hpp"

#include <gtest/gtest.h>

#include "app/command_fixture.hpp"

namespace tovik_app_lib::autostart {
namespace {

namespace fs = std::filesystem;
using tovik_app_lib::testing::CommandFixture;
using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;

TEST(Autostart, SwitchingOnWritesTheEntryAndOffRemovesIt) {
  TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  CommandFixture f;
  const fs::path entry = config / "autostart/tovik.desktop";

  // No entry yet reads as off.
  EXPECT_EQ(f.answer("launch_at_login_get"), "false");
  EXPECT_EQ(f.answer("launch_at_login_set", R"({"on":true})"), "null");
  EXPECT_EQ(f.answer("launch_at_login_get"), "true");
  const std::string text = config.read("autostart/tovik.desktop");
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Tovik\n")) << text;
  EXPECT_NE(text.find("\nExec=" + fs::read_symlink("/proc/self/exe").string() + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(f.answer("launch_at_login_set", R"({"on":true})"), "null");  // again: rewritten whole

  // Switched off in the desktop's own way.
  config.write("autostart/tovik.desktop", text + "Hidden=true\n");
  EXPECT_EQ(f.answer("launch_at_login_get"), "false");
  // A Hidden key under another group does not count.
  config.write("autostart/tovik.desktop", text + "[Other]\nHidden=true\n");
  EXPECT_EQ(f.answer("launch_at_login_get"), "true");

  EXPECT_EQ(f.answer("launch_at_login_set", R"({"on":false})"), "null");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(f.answer("launch_at_login_get"), "false");
  // Switching off when already off still succeeds, and none of these commands emit events.
  EXPECT_EQ(f.answer("launch_at_login_set", R"({"on":false})"), "null");
  EXPECT_TRUE(f.events().empty());
}

TEST(Autostart, TheConfigFolderFallsBackToHome) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  // An empty and a relative XDG_CONFIG_HOME both fall back to HOME.
  for (const char* xdg : {"", "relative/config"}) {
    ScopedEnv xdg_env("XDG_CONFIG_HOME", xdg);
    EXPECT_EQ(entry_path().value(), home / ".config/autostart/tovik.desktop") << xdg;
  }
}

TEST(Autostart, FailuresAreTheSystemsText) {
  TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  CommandFixture f;
  // A directory at the entry's path makes both reading and unlinking fail with the system's text,
  // and the directory is left in place.
  config.mkdir("autostart/tovik.desktop");
  EXPECT_EQ(f.answer("launch_at_login_get"), "Is a directory (os error 21)");
  EXPECT_EQ(f.answer("launch_at_login_set", R"({"on":false})"), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(config / "autostart/tovik.desktop"));
}

TEST(Autostart, TheProgramPathIsQuotedForExec) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/tovik-app", "Exec=/usr/bin/tovik-app\n"},
      {"/opt/my apps/tovik-app", "Exec=\"/opt/my apps/tovik-app\"\n"},
      {"/opt/a$b/tovik-app", "Exec=\"/opt/a\\\\$b/tovik-app\"\n"},
      {"/opt/100%/tovik-app", "Exec=/opt/100%%/tovik-app\n"},
  };
  for (const auto& [program, line] : cases)
    EXPECT_NE(entry_text(program).value().find(line), std::string::npos) << program;
  // A path byte that is not valid UTF-8 is refused.
  EXPECT_FALSE(entry_text("/opt/\xff/tovik-app").has_value());
}

}  // namespace
}  // namespace tovik_app_lib::autostart
