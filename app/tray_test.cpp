/*
 * Drives the tray handlers against CommandFixture's recording shell and checks the exact shell
 * calls and daemon messages. Each read of calls(f.shell) sees only the calls made since the
 * previous read or take, so a test can check one action at a time. Each case builds a new fixture
 * when it needs a fresh shell or store.
 */
#include "app/tray.hpp"

#include <gtest/gtest.h>

#include "app/command_fixture.hpp"

namespace tovik_app_lib {
namespace {

using testing::CommandFixture;
using Event = TrayIconEvent;

// With no arguments this is the toggling event, a released left click with a rectangle; each
// argument changes one field.
Event click(Event::Button button = Event::Button::Left, Event::ButtonState state = Event::ButtonState::Up,
            std::optional<IconRect> rect = IconRect{100, 0, 22, 22}) {
  return Event{Event::Kind::Click, button, state, rect};
}

using testing::Calls;
using testing::calls;

TEST(TrayIcon, ALeftClickReleasedTogglesThePanelUnderTheIcon) {
  CommandFixture f;
  on_tray_icon_event(f.context, click());
  EXPECT_EQ(calls(f.shell), (Calls{"place dropdown", "show dropdown", "focus dropdown"}));
  EXPECT_TRUE(f.shell.visible("dropdown"));
  on_tray_icon_event(f.context, click());
  EXPECT_EQ(calls(f.shell), (Calls{"hide dropdown"}));
  EXPECT_FALSE(f.shell.visible("dropdown"));

  // Each of these differs from a released left Click in one field, so none of them toggles, and
  // tracking the icon records no call.
  const Event others[] = {
      click(Event::Button::Left, Event::ButtonState::Down),
      click(Event::Button::Right),
      click(Event::Button::Middle),
      Event{Event::Kind::DoubleClick, Event::Button::Left, Event::ButtonState::Up, std::nullopt},
      Event{Event::Kind::Move, Event::Button::Left, Event::ButtonState::Up, IconRect{}},
  };
  for (const auto& event : others) on_tray_icon_event(f.context, event);
  EXPECT_EQ(calls(f.shell), Calls{});
}

TEST(TrayIcon, TheFirstClickItselfTellsWhereToPlaceThePanel) {
  for (const bool with_rect : {true, false}) {
    CommandFixture f;
    const auto rect = with_rect ? std::optional<IconRect>(IconRect{5, 5, 20, 20}) : std::nullopt;
    on_tray_icon_event(f.context, click(Event::Button::Left, Event::ButtonState::Up, rect));
    // Without a rectangle placing fails; the panel is still shown.
    EXPECT_EQ(calls(f.shell), (Calls{"place dropdown", "show dropdown", "focus dropdown"}));
    EXPECT_TRUE(f.shell.visible("dropdown"));
  }
}

TEST(TrayIcon, NoPanelNoToggleAndAnUnreadableVisibilityShowsIt) {
  CommandFixture f;
  // The visibility read now fails; the click still shows the panel instead of hiding it.
  f.shell.fail("visible", "gone");
  on_tray_icon_event(f.context, click());
  EXPECT_EQ(calls(f.shell), (Calls{"place dropdown", "show dropdown", "focus dropdown"}));
  // Without the panel window, both a click and "open" stop at has_window and record nothing.
  f.shell.remove_window("dropdown");
  on_tray_icon_event(f.context, click());
  on_tray_menu_event(f.context, "open");
  EXPECT_EQ(calls(f.shell), Calls{});
}

TEST(TrayMenu, EachItemDoesItsOneThing) {
  struct Case {
    const char* item;
    Calls calls;
  };
  // "tend_all" with no trees records no shell call; "Open" shows that matching is case-sensitive,
  // and "" is unknown.
  const Case cases[] = {
      {"open", {"place dropdown", "show dropdown", "focus dropdown"}},
      {"settings", {"show settings", "focus settings"}},
      {"activity", {"show debug", "focus debug"}},
      {"quit", {"quit 0"}},
      {"tend_all", {}},
      {"Open", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    on_tray_menu_event(f.context, c.item);
    EXPECT_EQ(calls(f.shell), c.calls) << c.item;
  }
}

TEST(TrayMenu, OpenNeverHidesAVisiblePanelAndFailuresAreIgnored) {
  CommandFixture f;
  on_tray_icon_event(f.context, click());
  // Clears the first click's calls, so the next check sees only what "open" does while the panel
  // is visible.
  f.shell.take();
  on_tray_menu_event(f.context, "open");
  EXPECT_EQ(calls(f.shell), (Calls{"place dropdown", "show dropdown", "focus dropdown"}));
  EXPECT_TRUE(f.shell.visible("dropdown"));

  // With show failing, settings still goes on to focus.
  f.shell.fail("show", "no display");
  on_tray_menu_event(f.context, "settings");
  EXPECT_EQ(calls(f.shell), (Calls{"show settings", "focus settings"}));
}

TEST(TrayMenu, TendNowAsksForEveryTreeInStoreOrder) {
  CommandFixture f;
  on_tray_menu_event(f.context, "tend_all");
  EXPECT_TRUE(f.sent().empty());
  const std::string ids[] = {f.add_tree("a", "a").id, f.add_tree("b", "b").id,
                             f.add_tree("c", "c").id};
  on_tray_menu_event(f.context, "tend_all");
  std::vector<Json> expected;
  for (const auto& id : ids) expected.push_back({{"daemon", "TendNow"}, {"id", id}});
  EXPECT_EQ(f.sent(), expected);
  EXPECT_TRUE(f.shell.records().empty());

  // Once the store is poisoned, tend_all sends nothing.
  f.poison_store();
  on_tray_menu_event(f.context, "tend_all");
  EXPECT_TRUE(f.sent().empty());
}

}  // namespace
}  // namespace tovik_app_lib
