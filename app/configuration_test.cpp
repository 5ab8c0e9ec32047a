/*
 * Tests the fixed start-up data through its public functions: the window table row by row, the
 * content security policy and updater settings, the context built from an empty asset table, and
 * the version parser on one well-formed and several malformed inputs. The window table is also
 * checked to be the very list the fixed configuration carries.
 */
#include "app/configuration.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

namespace tovik_app_lib {
namespace {

TEST(WindowTable, HasThePanelTheSettingsAndTheActivityWindowHidden) {
  // Every attribute the three windows set, row by row in table order.
  const WindowSpec expected[] = {
      {.label = "dropdown", .page = "index.html", .title = "Tovik", .width = 384, .height = 540,
       .min_width = 384, .min_height = 320, .create = true, .visible = false, .resizable = false,
       .decorations = false, .transparent = true, .focus = false, .always_on_top = true,
       .skip_taskbar = true, .title_bar_overlay = false, .hidden_title = true},
      {.label = "settings", .page = "settings.html", .title = "Tovik", .width = 880,
       .height = 660, .min_width = 720, .min_height = 520, .create = true, .visible = false,
       .resizable = true, .decorations = true, .transparent = false, .focus = true,
       .always_on_top = false, .skip_taskbar = false, .title_bar_overlay = true,
       .hidden_title = true},
      {.label = "debug", .page = "debug.html", .title = "Tovik activity", .width = 720,
       .height = 600, .min_width = 520, .min_height = 400, .create = true, .visible = false,
       .resizable = true, .decorations = true, .transparent = false, .focus = true,
       .always_on_top = false, .skip_taskbar = false, .title_bar_overlay = true,
       .hidden_title = true},
  };
  // Rows are compared by the defaulted equality of WindowSpec, so every field must match,
  // including ones left at their defaults.
  const auto windows = window_table();
  ASSERT_EQ(windows.size(), std::size(expected));
  for (std::size_t i = 0; i < windows.size(); ++i) {
    EXPECT_EQ(windows[i], expected[i]) << expected[i].label;
  }
  // The configuration must embed the same table, in the same order, not a separately written copy.
  EXPECT_EQ(fixed_configuration().windows, windows);
}

TEST(Configuration, PolicyHasNoScriptDirectiveAndTheUpdaterOneEndpointWithItsPlaceholders) {
  const auto config = fixed_configuration();
  // Only the absence of a script directive and the policy's opening directives are checked;
  // anything after them may vary.
  EXPECT_EQ(config.content_security_policy.find("script-src"), std::string::npos);
  EXPECT_TRUE(config.content_security_policy.starts_with(
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc:"));
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  EXPECT_TRUE(config.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(config.updater.endpoints[0].ends_with(
      "/updates/{{target}}/{{arch}}/{{current_version}}"));
  EXPECT_EQ(config.updater.pubkey.size(), 152u);
}

TEST(Context, CarriesThePackageTheGrantsAndThePagesInterface) {
  // An empty asset table is enough, since only a malformed version constant can make the build
  // fail.
  const auto context = build_context(AssetTable{});
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->package.version, (SemanticVersion{0, 1, 0, "", ""}));
  EXPECT_EQ(context->package.package_name, "tovik-app");
  EXPECT_EQ(context->grants.allowed.size(), 111u);
  // The windows' icon: the program's own pixels, a tree on a forest-green tile.
  const IconImage icon = context->window_icon;
  // Equal data pointers show the context shares the program's own pixel buffer rather than holding
  // a copy.
  EXPECT_EQ(icon.rgba.data(), default_window_icon().rgba.data());
  // 32 by 32 pixels at 4 bytes each gives 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  const auto pixel = [&](int x, int y) {
    // The byte offset is (y * 32 + x) * 4, so pixel (16, 23) starts at (736 + 16) * 4 = 3008.
    const unsigned char* p = &icon.rgba[static_cast<std::size_t>(y * 32 + x) * 4];
    char text[10];
    std::snprintf(text, sizeof text, "#%02x%02x%02x%02x", p[0], p[1], p[2], p[3]);
    return std::string(text);
  };
  for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    // Characters from index 7 on are the last two hex digits, the alpha byte, after "#" and six
    // digits of red, green and blue.
    EXPECT_EQ(pixel(x, y).substr(7), "00") << x << "," << y;  // rounded corners
  }
  EXPECT_EQ(pixel(0, 16), "#1c3527ff");   // the tile
  EXPECT_EQ(pixel(16, 30), "#1c3527ff");
  EXPECT_EQ(pixel(15, 23), "#514d39ff");  // the trunk, two pixels wide
  EXPECT_EQ(pixel(16, 23), "#514d39ff");
  EXPECT_EQ(pixel(12, 8), "#cce2c6ff");   // the crown's highlight
  EXPECT_EQ(pixel(20, 8), "#a2994bff");   // and its gold fleck
  ASSERT_EQ(context->shell_page_scripts.size(), 1u);
  EXPECT_NE(context->shell_page_scripts[0].find("tovikShell"), std::string::npos);
}

TEST(Version, ParsesSemanticVersionsAndRefusesMalformedOnes) {
  EXPECT_EQ(parse_version("1.22.3-rc.1+b5").value(), (SemanticVersion{1, 22, 3, "rc.1", "b5"}));
  // Each malformed case is refused: empty text, too few or too many parts, a non-digit part, a
  // leading zero and an empty part.
  for (const char* bad : {"", "1.2", "1.2.x", "01.2.3", "1..3", "1.2.3.4"}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tovik_app_lib
