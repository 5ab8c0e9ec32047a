// The real GTK shell with the real embedded pages, under Xvfb inside a
// private D-Bus session (tests/desktop/run.sh).
#include "app/gtk_shell.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "app/dispatch.hpp"
#include "app/embedded_assets.hpp"
#include "app/gtk_test_support.hpp"
#include "app/startup.hpp"

namespace tovik_app_lib {
namespace {

namespace fs = std::filesystem;
using gtk_test::run_js;
using gtk_test::spin_for;
using gtk_test::spin_until;

const char* const kLabels[] = {"dropdown", "settings", "debug"};

struct World {
  fs::path state_dir;
  fs::path tree;
  std::shared_ptr<GtkShell> shell;
  std::optional<Started> started;
  std::optional<CommandContext> commands;
};
World* world = nullptr;

GtkShell& shell() { return *world->shell; }

Json to_json(const tovik_core::json::Value& value) {
  using tovik_core::json::Type;
  switch (value.type) {
    case Type::Null: return nullptr;
    case Type::Bool: return value.boolean;
    case Type::Number: return Json::parse(value.text);
    case Type::String: return value.text;
    case Type::Array: {
      Json out = Json::array();
      for (const auto& item : value.items) out.push_back(to_json(item));
      return out;
    }
    case Type::Object: {
      Json out = Json::object();
      for (const auto& member : value.members) out[member.key] = to_json(member.value);
      return out;
    }
  }
  return nullptr;
}

// How often a page has asked for the daemon's status.
int status_asked = 0;

// A desktop command of the test's own beside the program's: "test_echo"
// answers its arguments, "test_fail" fails with its "text".
std::optional<CommandResult> answer(std::string_view name, const tovik_core::json::Value& args) {
  if (name == "daemon_status") ++status_asked;
  if (name == "test_echo") {
    return to_json(args);
  }
  if (name == "test_fail") {
    const auto* text = args.find("text");
    return std::unexpected(text != nullptr ? text->text : std::string("failed"));
  }
  return invoke_handler(*world->commands, name, args);
}

// A default application of the test's own for folders, Markdown files and
// https links, which writes what it was asked to open into opened.log.
void install_opener(const fs::path& base) {
  fs::create_directories(base / "data" / "applications");
  fs::create_directories(base / "config");
  std::ofstream(base / "data" / "applications" / "tovik-test-opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Opener\nNoDisplay=true\n"
      << "Exec=/bin/sh -c 'echo \"$1\" >> " << (base / "opened.log").string() << "' sh %u\n"
      << "MimeType=inode/directory;text/markdown;x-scheme-handler/https;\n";
  std::ofstream(base / "config" / "mimeapps.list")
      << "[Default Applications]\ninode/directory=tovik-test-opener.desktop\n"
      << "text/markdown=tovik-test-opener.desktop\n"
      << "x-scheme-handler/https=tovik-test-opener.desktop\n";
  setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
}

std::string opened() {
  std::ifstream in(world->state_dir / "opened.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Environment : public testing::Environment {
 public:
  void SetUp() override {
    world = new World;
    char pattern[] = "/tmp/tovik-gtk-shell-XXXXXX";
    world->state_dir = mkdtemp(pattern);
    world->tree = world->state_dir / "tree";
    fs::create_directories(world->tree / "notes");
    setenv("TOVIK_STATE_DIR", (world->state_dir / "state").c_str(), 1);
    // Once the switch of the pages' console: the program reads it no more.
    setenv("TOVIK_WEB_CONSOLE", "1", 1);
    install_opener(world->state_dir);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    auto context = build_context(embedded_assets());
    ASSERT_TRUE(context.has_value());
    world->shell = GtkShell::create(std::move(*context), world->state_dir);
    world->started.emplace(start(world->shell));
    world->commands.emplace(CommandContext{*world->shell, world->started->state});
    world->shell->set_handlers(GtkShell::Handlers{
        .invoke = answer,
        .opener_roots = [] { return std::vector<fs::path>{world->tree}; },
    });
    // Every page has loaded and its scripts have run: the bridge is there.
    for (const char* label : kLabels) {
      const bool ready = spin_until([&] {
        const auto state = run_js(shell().web_view(label),
                                  "return document.readyState === 'complete' && "
                                  "typeof window.invoke === 'function';",
                                  std::chrono::seconds(5));
        return state && *state == "true";
      });
      ASSERT_TRUE(ready) << label << " did not load";
    }
  }
  void TearDown() override {
    world->started.reset();
    world->shell.reset();
    fs::remove_all(world->state_dir);
    delete world;
  }
};

const auto* const environment = testing::AddGlobalTestEnvironment(new Environment);

// The bound of a wait inside a page, as a script's first line (WAIT_MS):
// half the time the test gives a script, so two such waits end within it.
std::string page_waits() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(gtk_test::PATIENCE);
  return "const WAIT_MS = " + std::to_string(ms.count() / 2) + ";";
}

std::string js(const char* label, const std::string& body,
               std::chrono::milliseconds timeout = gtk_test::PATIENCE) {
  auto result = run_js(shell().web_view(label), body, timeout);
  return result ? *result : "error: " + result.error();
}

// Key order aside: WebKit writes objects in an order of its own.
nlohmann::json parsed(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, false);
}

TEST(GtkShell, EachPageLoadsHiddenFromTheSchemeUnderItsPolicy) {
  const std::pair<const char*, const char*> pages[] = {
      {"dropdown", "tovik://localhost/index.html"},
      {"settings", "tovik://localhost/settings.html"},
      {"debug", "tovik://localhost/debug.html"}};
  std::string script_src = "script-src 'self'";
  for (const auto hash : embedded_assets().script_hashes) script_src += " " + std::string(hash);
  for (const auto& [label, uri] : pages) {
    WebKitWebView* view = shell().web_view(label);
    EXPECT_STREQ(webkit_web_view_get_uri(view), uri);
    EXPECT_FALSE(shell().is_window_visible(label).value()) << label;
    // The header's policy, as the page's engine enforces it: an inline
    // script and an image over http are refused.
    const auto got = parsed(js(label, page_waits() + R"js(
      const violations = [];
      let policy = "";
      document.addEventListener("securitypolicyviolation", (e) => {
        violations.push(e.effectiveDirective);
        policy = e.originalPolicy;
      });
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true;";
      document.body.appendChild(script);
      const image = new Image();
      const settled = await new Promise((resolve) => {
        image.onload = () => resolve("loaded");
        image.onerror = () => resolve("refused");
        image.src = "http://127.0.0.1:9/tree.png";
        setTimeout(() => resolve("waited"), WAIT_MS);
      });
      // The reports come on their own; wait for both, within a limit.
      const deadline = Date.now() + WAIT_MS;
      while (violations.length < 2 && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      return { inline: window.__inlineRan === true, image: settled,
               violations: violations.sort(), policy };
    )js"));
    ASSERT_TRUE(got.is_object()) << label;
    EXPECT_EQ(got["inline"], false) << label;
    EXPECT_EQ(got["image"], "refused") << label;
    EXPECT_EQ(got["violations"], parsed(R"(["img-src","script-src-elem"])")) << label;
    const std::string policy = got["policy"];
    EXPECT_NE(policy.find(script_src), std::string::npos) << label << ": " << policy;
    EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("img-src 'self' data:;"), std::string::npos) << policy;
  }
}

TEST(GtkShell, InvokeAnswersWithTheResultOrRejectsWithAPlainText) {
  EXPECT_EQ(parsed(js("dropdown",
                      "return await tovikShell.invoke('test_echo', {a: [1, 'x'], b: null});")),
            parsed(R"({"a":[1,"x"],"b":null})"));
  const char* rejected = R"js(
    try { await tovikShell.invoke(cmd, args); return "resolved"; }
    catch (e) { return [typeof e, e]; }
  )js";
  const std::pair<std::string, std::string> cases[] = {
      {"'test_fail', {text: 'tree t1 not found'}", R"(["string","tree t1 not found"])"},
      {"'no_such_command', {}", R"(["string","Command no_such_command not found"])"},
      {"'plugin:updater|check', {}", R"(["string","Command plugin:updater|check not allowed by ACL"])"},
      {"'plugin:window|set_title', {title: 'x'}",
       R"(["string","Command plugin:window|set_title not allowed by ACL"])"},
      // Granted, but not a command this shell offers.
      {"'plugin:window|set_size', {}", R"(["string","Command plugin:window|set_size not found"])"},
      {"'plugin:opener|open_path', {path: '/etc'}", R"(["string","Not allowed to open path /etc"])"},
      {"'plugin:opener|open_path', {path: TREE + '/../..'}",
       R"(["string","Not allowed to open path )" + world->tree.string() + R"(/../.."])"},
      {"'plugin:opener|open_url', {url: 'file:///etc/passwd'}",
       R"(["string","Not allowed to open url file:///etc/passwd"])"},
      {"'plugin:opener|open_url', {url: 'https://tovik.app/', with: 'firefox'}",
       R"(["string","Not allowed to open url https://tovik.app/"])"},
  };
  for (const auto& [call, expected] : cases) {
    for (const char* label : kLabels) {
      const std::string body = "const TREE = " + Json(world->tree.string()).dump() +
                               "; const [cmd, args] = [" + call + "];" + rejected;
      EXPECT_EQ(js(label, body), expected) << label << " " << call;
    }
  }
}

TEST(GtkShell, GetOverviewFromAPageAnswersTheView) {
  const std::string got = js("dropdown", R"js(
    const view = await tovikShell.invoke("get_overview");
    return Object.keys(view);
  )js");
  EXPECT_EQ(got,
            R"(["trees","settings","proposals","conflicts","tending","recent","older","nothing_deleted"])");
}

TEST(GtkShell, AnEventReachesTheListenersOfEveryPageUntilTheyUnsubscribe) {
  for (const char* label : kLabels) {
    EXPECT_EQ(js(label, R"js(
      window.__heard = [];
      window.__stop = await tovikShell.listen("tovik://activity", (e) => window.__heard.push(e));
      return typeof window.__stop;
    )js"),
              R"("function")");
  }
  // The daemon emits from its own thread.
  std::thread([] { shell().emit("tovik://activity", Json{{"n", 1}}); }).join();
  for (const char* label : kLabels) {
    ASSERT_TRUE(spin_until([&] { return js(label, "return window.__heard.length;") == "1"; }))
        << label;
    EXPECT_EQ(parsed(js(label, "return window.__heard;")),
              parsed(R"([{"event":"tovik://activity","payload":{"n":1}}])"));
    EXPECT_EQ(js(label, "return await window.__stop();"), "null");
  }
  // Events reach a page in the order they were sent: once a later event has
  // arrived, the one sent after unsubscribing would have too.
  for (const char* label : kLabels) {
    EXPECT_EQ(js(label, R"js(
      window.__marked = false;
      await tovikShell.listen("tovik://test-marker", () => { window.__marked = true; });
      return 1;
    )js"), "1");
  }
  std::thread([] {
    shell().emit("tovik://activity", nullptr);
    shell().emit("tovik://test-marker", nullptr);
  }).join();
  for (const char* label : kLabels) {
    ASSERT_TRUE(spin_until([&] { return js(label, "return window.__marked;") == "true"; }))
        << label;
    EXPECT_EQ(js(label, "return window.__heard.length;"), "1") << label;
  }
}

TEST(GtkShell, TheOpenerOpensATreeAFileInsideItAndAnAdmittedLinkWithTheDefaultHandler) {
  std::ofstream(world->tree / "notes" / "a.md") << "# a";
  const std::string tree = world->tree.string();
  const std::string calls = "const TREE = " + Json(tree).dump() + ";" + R"js(
    const answers = [];
    answers.push(await tovikShell.invoke("plugin:opener|open_path", { path: TREE }));
    answers.push(await tovikShell.invoke("plugin:opener|open_path", { path: TREE + "/notes/a.md" }));
    answers.push(await tovikShell.invoke("plugin:opener|open_url", { url: "https://tovik.app/help" }));
    return answers;
  )js";
  EXPECT_EQ(js("settings", calls), "[null,null,null]");
  EXPECT_TRUE(spin_until([&] {
    const std::string log = opened();
    return log.find("https://tovik.app/help") != std::string::npos &&
           log.find("a.md") != std::string::npos && std::count(log.begin(), log.end(), '\n') == 3;
  })) << opened();
  // The handler gets local files as paths.
  for (const std::string& line : {tree + "\n", tree + "/notes/a.md\n",
                                  std::string("https://tovik.app/help\n")}) {
    EXPECT_NE(opened().find(line), std::string::npos) << line << " in " << opened();
  }
}

TEST(GtkShell, WindowsFollowTheWindowTable) {
  GtkWindow* panel = shell().window("dropdown");
  EXPECT_FALSE(gtk_window_get_resizable(panel));
  EXPECT_FALSE(gtk_window_get_decorated(panel));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(panel));
  EXPECT_EQ(gtk_widget_get_visual(GTK_WIDGET(panel)),
            gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(panel))));
  GdkRGBA background{};
  webkit_web_view_get_background_color(shell().web_view("dropdown"), &background);
  EXPECT_EQ(background.alpha, 0.0);
  int width = 0, height = 0;
  gtk_window_get_size(panel, &width, &height);
  EXPECT_EQ(width, 384);
  EXPECT_EQ(height, 540);
  // Each row of the table as GTK holds it.
  for (const WindowSpec& row : shell().context().configuration.windows) {
    GtkWindow* window = shell().window(row.label);
    ASSERT_NE(window, nullptr) << row.label;
    EXPECT_EQ(gtk_window_get_resizable(window), row.resizable) << row.label;
    EXPECT_EQ(gtk_window_get_decorated(window), row.decorations) << row.label;
    EXPECT_EQ(gtk_window_get_skip_taskbar_hint(window), row.skip_taskbar) << row.label;
    EXPECT_EQ(gtk_window_get_focus_on_map(window), row.focus) << row.label;
    EXPECT_STREQ(gtk_window_get_title(window), row.title.c_str()) << row.label;
    int default_width = 0, default_height = 0;
    gtk_window_get_default_size(window, &default_width, &default_height);
    EXPECT_EQ(default_width, row.width) << row.label;
    EXPECT_EQ(default_height, row.height) << row.label;
  }
  for (const char* label : kLabels) {
    GdkPixbuf* icon = gtk_window_get_icon(shell().window(label));
    ASSERT_NE(icon, nullptr) << label;
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32) << label;
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 32) << label;
  }
}

TEST(GtkShell, TheWebInspectorIsAChoiceOfTheBuildNotOfTheEnvironment) {
  for (const char* label : kLabels) {
    WebKitSettings* settings = webkit_web_view_get_settings(shell().web_view(label));
    EXPECT_EQ(static_cast<bool>(webkit_settings_get_enable_developer_extras(settings)),
              TOVIK_WEB_INSPECTOR != 0)
        << label;
    EXPECT_EQ(static_cast<bool>(webkit_settings_get_enable_write_console_messages_to_stdout(settings)),
              TOVIK_WEB_INSPECTOR != 0)
        << label;
  }
}

// A user's click on a link to HREF marked for a new window, as GTK delivers
// it to the panel's web view; whether the page saw it.
bool click_link(const std::string& href) {
  js("dropdown", "const link = document.createElement('a'); link.id = 'probe';"
                 "link.href = " + Json(href).dump() + "; link.target = '_blank';"
                 "link.style.cssText = 'position:fixed;left:0;top:0;width:200px;height:200px;"
                 "display:block;z-index:99';"
                 "link.addEventListener('click', () => { window.__clicked = true; });"
                 "window.__clicked = false; document.body.appendChild(link); return 1;");
  GtkWidget* view = GTK_WIDGET(shell().web_view("dropdown"));
  GdkWindow* surface = gtk_widget_get_window(view);
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(surface)));
  bool clicked = false;
  // The first click after the panel shows may be taken by the view itself:
  // the click is made again, a second apart, until the page has seen one.
  const auto give_up = std::chrono::steady_clock::now() + gtk_test::PATIENCE;
  while (!clicked && std::chrono::steady_clock::now() < give_up) {
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->button.window = GDK_WINDOW(g_object_ref(surface));
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = event->button.x_root = 50;
      event->button.y = event->button.y_root = 50;
      event->button.button = 1;
      gdk_event_set_device(event, pointer);
      gtk_main_do_event(event);
      gdk_event_free(event);
      spin_for(std::chrono::milliseconds(30));
    }
    clicked = spin_until([] { return js("dropdown", "return window.__clicked;") == "true"; },
                         std::chrono::seconds(1));
  }
  js("dropdown", "document.getElementById('probe').remove(); return 1;");
  return clicked;
}

// Shows the window LABEL and waits until its page has drawn on screen.
void show_drawn(const char* label) {
  ASSERT_TRUE(shell().show_window(label));
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell().window(label))); }));
  EXPECT_EQ(js(label, "await new Promise((resolve) => requestAnimationFrame(() => "
                      "requestAnimationFrame(resolve))); return 1;"),
            "1")
      << label;
}

TEST(GtkShell, ALinkMarkedForANewWindowOpensWithTheDefaultHandlerWhenTheScopeAdmitsIt) {
  show_drawn("dropdown");
  ASSERT_TRUE(click_link("ftp://tovik.app/refused"));
  ASSERT_TRUE(click_link("https://tovik.app/new-window"));
  EXPECT_TRUE(spin_until([] {
    return opened().find("https://tovik.app/new-window\n") != std::string::npos;
  })) << opened();
  EXPECT_EQ(opened().find("refused"), std::string::npos) << opened();
  EXPECT_STREQ(webkit_web_view_get_uri(shell().web_view("dropdown")),
               "tovik://localhost/index.html");
  ASSERT_TRUE(shell().hide_window("dropdown"));
}

TEST(GtkShell, ClosingAWindowHidesItAndKeepsItsPage) {
  ASSERT_TRUE(shell().show_window("settings"));
  ASSERT_TRUE(shell().focus_window("settings"));
  EXPECT_EQ(js("settings", "window.__kept = 'yes'; return 1;"), "1");
  EXPECT_TRUE(shell().is_window_visible("settings").value());
  gtk_window_close(shell().window("settings"));
  ASSERT_TRUE(spin_until([] { return !shell().is_window_visible("settings").value(); }));
  ASSERT_TRUE(shell().show_window("settings"));
  EXPECT_EQ(js("settings", "return window.__kept;"), R"("yes")");
  ASSERT_TRUE(shell().hide_window("settings"));
}

// WebKit tells a page whether its window is shown; the activity page asks
// for the status only while it is, and at once when it is shown again.
TEST(GtkShell, TheActivityPageKnowsWhetherItsWindowIsShown) {
  const auto visibility = [] { return js("debug", "return document.visibilityState;"); };
  EXPECT_EQ(visibility(), R"("hidden")");
  for (int round = 0; round < 2; ++round) {
    const int asked = status_asked;
    ASSERT_TRUE(shell().show_window("debug"));
    EXPECT_TRUE(spin_until([&] { return visibility() == R"("visible")"; })) << visibility();
    EXPECT_TRUE(spin_until([&] { return status_asked > asked; }));
    EXPECT_TRUE(spin_until([] { return js("debug", "return document.querySelectorAll('#trees > *').length;") != "0"; }));
    ASSERT_TRUE(shell().hide_window("debug"));
    EXPECT_TRUE(spin_until([&] { return visibility() == R"("hidden")"; })) << visibility();
  }
}

// Runs START, then the main loop until a web view has decided on a
// navigation to URI.
bool navigation_decided(const std::string& uri, const std::function<void()>& start) {
  struct Seen {
    std::string uri;
    bool seen = false;
  } seen{uri};
  // A hook sees the request before the shell's own handler decides it.
  const gulong hook = g_signal_add_emission_hook(
      g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
      +[](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
        auto* out = static_cast<Seen*>(data);
        if (g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          return TRUE;
        }
        auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(decision);
        const char* asked = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (asked != nullptr && out->uri == asked) out->seen = true;
        return TRUE;
      },
      &seen, nullptr);
  start();
  // The hook runs inside an emission; the decision is made once it returns.
  const bool decided = spin_until([&] { return seen.seen; });
  g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), hook);
  return decided;
}

TEST(GtkShell, APageCannotNavigateAwayFromTheProgramsOwnPages) {
  ASSERT_TRUE(navigation_decided("https://example.com/", [] {
    js("debug", "window.location.href = 'https://example.com/'; return 1;");
  }));
  EXPECT_STREQ(webkit_web_view_get_uri(shell().web_view("debug")), "tovik://localhost/debug.html");
  EXPECT_EQ(js("debug", "return typeof tovikShell.invoke;"), R"("function")");
}

TEST(GtkShell, TheFolderDialogsStartInTheHomeFolderAndAnswerNullWhenCancelled) {
  struct Case {
    const char* request;
    const char* title;
    GtkFileChooserAction action;
  };
  const Case cases[] = {
      {"tovikShell.invoke('plugin:dialog|open', "
       "{options: {directory: true, multiple: false, title: 'Pick a tree'}})",
       "Pick a tree", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER},
      {"tovikShell.invoke('plugin:dialog|save', {options: {title: 'Name a new tree'}})",
       "Name a new tree", GTK_FILE_CHOOSER_ACTION_SAVE},
  };
  for (const Case& c : cases) {
    struct Outcome {
      bool done = false;
      std::string value;
    } outcome;
    const std::string body = std::string("return await ") + c.request + ";";
    webkit_web_view_call_async_javascript_function(
        shell().web_view("settings"), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, nullptr);
          char* json = value ? jsc_value_to_json(value, 0) : nullptr;
          out->value = json ? json : "(failed)";
          g_free(json);
          if (value) g_object_unref(value);
          out->done = true;
        },
        &outcome);
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] {
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* at = toplevels; at != nullptr; at = at->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(at->data) &&
            g_strcmp0(gtk_window_get_title(GTK_WINDOW(at->data)), c.title) == 0 &&
            gtk_widget_get_visible(GTK_WIDGET(at->data))) {
          dialog = GTK_WIDGET(at->data);
        }
      }
      g_list_free(toplevels);
      return dialog != nullptr;
    })) << c.title;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), c.action) << c.title;
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser)) << c.title;
    // Where a folder can be chosen at once, not an empty list of recent
    // files (which has no current folder); the chooser takes its folder up
    // once it has looked at it.
    std::string folder;
    EXPECT_TRUE(spin_until([&] {
      char* current = gtk_file_chooser_get_current_folder(chooser);
      folder = current != nullptr ? current : "";
      g_free(current);
      return !folder.empty();
    })) << c.title;
    EXPECT_EQ(folder, g_get_home_dir()) << c.title;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(spin_until([&] { return outcome.done; })) << c.title;
    EXPECT_EQ(outcome.value, "null") << c.title;
  }
}

TEST(GtkShell, ThePanelIsPlacedUnderTheIconOnceItsPositionIsKnown) {
  EXPECT_FALSE(shell().place_under_tray("dropdown").has_value());
  TrayIconEvent click;
  click.rect = IconRect{600, 0, 24, 24};
  shell().track_tray_icon(click);
  ASSERT_TRUE(shell().place_under_tray("dropdown"));
  ASSERT_TRUE(shell().show_window("dropdown"));
  int x = 0, y = 0;
  ASSERT_TRUE(spin_until([&] {
    gtk_window_get_position(shell().window("dropdown"), &x, &y);
    return x == 612 - 192;
  })) << x << "," << y;
  EXPECT_EQ(y, 24);
  ASSERT_TRUE(shell().hide_window("dropdown"));
}

TEST(GtkShell, NotificationsGoToTheDesktopsNotificationService) {
  ASSERT_TRUE(shell().notify("Tovik", "gathered 3 files into meetings"));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* calls = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.DBus.Mock", "GetCalls", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  ASSERT_NE(calls, nullptr) << "no notification service mock on the session bus";
  char* text = g_variant_print(calls, FALSE);
  const std::string printed = text;
  g_free(text);
  g_variant_unref(calls);
  g_object_unref(bus);
  EXPECT_NE(printed.find("'Notify'"), std::string::npos) << printed;
  EXPECT_NE(printed.find("'Tovik'"), std::string::npos) << printed;
  EXPECT_NE(printed.find("'gathered 3 files into meetings'"), std::string::npos) << printed;
}

// The test's tree adopted as a user would, once; the pages redraw on the event.
void adopt_the_tree() {
  static bool adopted = false;
  if (adopted) return;
  const std::string adopt = "return await tovikShell.invoke('adopt_tree', {path: " +
                            Json(world->tree.string()).dump() + ", policy: 'all-unlocked'});";
  const std::string id = js("settings", adopt);
  ASSERT_TRUE(id.starts_with('"')) << id;
  adopted = true;
}

// Switches GTK to its dark or its light theme, as a desktop's choice of a
// dark theme does.
void use_dark_theme(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               static_cast<gboolean>(dark), nullptr);
}

// Shows the window LABEL and waits until its page has taken up the theme:
// the engine passes a change of theme on to the pages it shows.
void show_in_theme(const char* label, bool dark) {
  show_drawn(label);
  const std::string expected = dark ? "true" : "false";
  ASSERT_TRUE(spin_until(
      [&] { return js(label, "return document.body.classList.contains('theme-dark');") == expected; }))
      << label << (dark ? " did not turn dark" : " did not turn light");
}

// Waits until the page of LABEL shows the adopted tree and every animation
// that ends has ended, so a picture shows the page settled, not mid fade-in.
void settle(const char* label) {
  const std::string settled = page_waits() + R"js(
    const name = )js" + Json(world->tree.filename().string()).dump() + R"js(;
    // Endless ones (the tending dot's pulse) never finish.
    const passing = () => document.getAnimations().filter((a) => a.playState !== "finished" &&
        a.effect && a.effect.getComputedTiming().iterations !== Infinity);
    const deadline = Date.now() + WAIT_MS;
    while (Date.now() < deadline) {
      await Promise.all(passing().map((a) => a.finished.catch(() => null)));
      if (document.body.innerText.includes(name) && passing().length === 0) return true;
      await new Promise((r) => setTimeout(r, 50));
    }
    return false;)js";
  ASSERT_EQ(js(label, settled), "true") << label;
}

struct Rgb {
  int r = 0, g = 0, b = 0;
  auto operator<=>(const Rgb&) const = default;
};

// The contrast ratio of two colours, from their relative luminance (WCAG 2.1).
double contrast(Rgb one, Rgb other) {
  const auto luminance = [](Rgb c) {
    const auto linear = [](int value) {
      const double v = value / 255.0;
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
  };
  const double a = luminance(one), b = luminance(other);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// What the web view of LABEL has drawn, as the engine painted it.
class Snapshot {
 public:
  explicit Snapshot(const char* label) {
    struct Outcome {
      bool done = false;
      cairo_surface_t* surface = nullptr;
    } outcome;
    webkit_web_view_get_snapshot(
        shell().web_view(label), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          out->done = true;
        },
        &outcome);
    if (!spin_until([&] { return outcome.done; }) ||
        outcome.surface == nullptr) {
      return;
    }
    // Whatever kind of surface the engine gave, its pixels as 32-bit ARGB.
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    cairo_t* probe = cairo_create(outcome.surface);
    cairo_clip_extents(probe, &x0, &y0, &x1, &y1);
    cairo_destroy(probe);
    image_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(x1 - x0),
                                        static_cast<int>(y1 - y0));
    cairo_t* paint = cairo_create(image_);
    cairo_set_source_surface(paint, outcome.surface, -x0, -y0);
    cairo_paint(paint);
    cairo_destroy(paint);
    cairo_surface_flush(image_);
    cairo_surface_destroy(outcome.surface);
  }
  ~Snapshot() {
    if (image_ != nullptr) cairo_surface_destroy(image_);
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  bool taken() const { return image_ != nullptr; }
  bool save(const std::string& path) const {
    return cairo_surface_write_to_png(image_, path.c_str()) == CAIRO_STATUS_SUCCESS;
  }
  int width() const { return cairo_image_surface_get_width(image_); }
  int height() const { return cairo_image_surface_get_height(image_); }
  Rgb at(int x, int y) const {
    const auto* row = cairo_image_surface_get_data(image_) + y * cairo_image_surface_get_stride(image_);
    const std::uint32_t pixel = reinterpret_cast<const std::uint32_t*>(row)[x];
    // The page is opaque, so premultiplied values are the colour itself.
    return Rgb{static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
               static_cast<int>(pixel & 0xff)};
  }

 private:
  cairo_surface_t* image_ = nullptr;
};

// The pixels a box of the page covers, from its CSS rectangle (left, top,
// width, height); empty when it lies outside SHOT.
struct PixelBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
std::optional<PixelBox> pixels_of(const Snapshot& shot, const nlohmann::json& rect) {
  const double left = rect["left"], top = rect["top"], width = rect["width"],
               height = rect["height"];
  const PixelBox box{static_cast<int>(std::floor(left)), static_cast<int>(std::floor(top)),
                     static_cast<int>(std::ceil(left + width)),
                     static_cast<int>(std::ceil(top + height))};
  if (box.x0 < 0 || box.y0 < 0 || box.x1 > shot.width() || box.y1 > shot.height())
    return std::nullopt;
  return box;
}

// The contrast of the text drawn in BOX: the most common colour of the box
// is what is behind the text; the text itself is the pixel that stands out
// most from it.
double text_contrast(const Snapshot& shot, PixelBox box) {
  std::map<Rgb, int> seen;
  for (int y = box.y0; y < box.y1; ++y) {
    for (int x = box.x0; x < box.x1; ++x) ++seen[shot.at(x, y)];
  }
  if (seen.empty()) return 1;
  const Rgb behind = std::max_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
                       return a.second < b.second;
                     })->first;
  double ratio = 1;
  for (const auto& [colour, count] : seen) ratio = std::max(ratio, contrast(colour, behind));
  return ratio;
}

// Where a test's pictures go for a reviewer, when asked for: NAME in
// TOVIK_SCREENSHOT_DIR.
void keep_picture(const Snapshot& shot, const std::string& name) {
  const char* folder = g_getenv("TOVIK_SCREENSHOT_DIR");
  if (folder == nullptr) return;
  fs::create_directories(folder);
  EXPECT_TRUE(shot.save(std::string(folder) + "/" + name)) << name;
}

// WebKitGTK draws a form control with its own theme unless the style sheet
// draws it whole: a select forty pixels tall with an arrow box of its own,
// and in the dark theme pale text on a light box. Here, light and dark, the
// settle select's text reads against what is drawn behind it, and the
// select is as tall as the sheet makes it and as the fields beside it.
TEST(GtkShell, FormControlsAreDrawnByTheStyleSheetInLightAndDark) {
  ASSERT_NO_FATAL_FAILURE(adopt_the_tree());
  for (const bool dark : {false, true}) {
    const std::string theme = dark ? "dark" : "light";
    use_dark_theme(dark);
    ASSERT_NO_FATAL_FAILURE(show_in_theme("settings", dark));
    ASSERT_NO_FATAL_FAILURE(settle("settings"));
    const std::string measured = js("settings", R"js(
      const select = document.querySelector("select[data-settle]");
      select.scrollIntoView({ block: "center" });
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const card = select.closest("[data-tree]");
      const style = getComputedStyle(select);
      const px = (value) => parseFloat(value) || 0;
      const box = select.getBoundingClientRect();
      // Where the chosen option's text is drawn: the start of the content box,
      // as wide as the text in the select's font.
      const canvas = document.createElement("canvas").getContext("2d");
      canvas.font = style.font;
      const left = box.left + px(style.borderLeftWidth) + px(style.paddingLeft);
      const top = box.top + px(style.borderTopWidth) + px(style.paddingTop);
      const bottom = box.bottom - px(style.borderBottomWidth) - px(style.paddingBottom);
      return {
        text: { left, top, width: canvas.measureText(select.selectedOptions[0].text).width,
                height: bottom - top },
        height: box.height,
        intended: px(style.borderTopWidth) + px(style.paddingTop) + px(style.lineHeight) +
                  px(style.paddingBottom) + px(style.borderBottomWidth),
        beside: [".link-input", ".ms-kind"].map((s) => card.querySelector(s).getBoundingClientRect().height),
      };
    )js");
    const auto got = parsed(measured);
    ASSERT_TRUE(got.is_object()) << theme << ": " << measured;

    const double height = got["height"];
    EXPECT_NEAR(height, got["intended"].get<double>(), 0.5) << theme;
    for (const auto& beside : got["beside"]) EXPECT_NEAR(height, beside.get<double>(), 0.5) << theme;

    const Snapshot shot("settings");
    ASSERT_TRUE(shot.taken()) << theme;
    const auto text = pixels_of(shot, got["text"]);
    ASSERT_TRUE(text.has_value()) << theme;
    ASSERT_TRUE(text->x1 - text->x0 > 10 && text->y1 - text->y0 > 5) << theme;
    const double ratio = text_contrast(shot, *text);
    EXPECT_GE(ratio, 4.5) << theme;
    std::printf("%s: settle select %.1f px tall, its text %.2f:1 against what is behind it\n",
                theme.c_str(), height, ratio);
  }
  use_dark_theme(false);
  ASSERT_TRUE(shell().hide_window("settings"));
}

// The hint in an empty text field reads against the field (4.5:1), light
// and dark, and still reads as a hint: fainter than what is typed there.
TEST(GtkShell, AFieldsHintReadsAndStaysFainterThanTypedTextInLightAndDark) {
  ASSERT_NO_FATAL_FAILURE(adopt_the_tree());
  for (const bool dark : {false, true}) {
    const std::string theme = dark ? "dark" : "light";
    use_dark_theme(dark);
    ASSERT_NO_FATAL_FAILURE(show_in_theme("settings", dark));
    ASSERT_NO_FATAL_FAILURE(settle("settings"));
    std::map<bool, double> ratio;  // typed or not -> contrast of the field's text
    for (const bool typed : {false, true}) {
      const std::string typing = std::string("const typing = ") + (typed ? "true;" : "false;");
      const std::string measured = js("settings", typing + R"js(
        const field = document.querySelector(".link-input");
        const words = field.placeholder;
        field.value = typing ? words : "";
        field.blur();
        field.scrollIntoView({ block: "center" });
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        const style = getComputedStyle(field);
        const px = (value) => parseFloat(value) || 0;
        const box = field.getBoundingClientRect();
        const canvas = document.createElement("canvas").getContext("2d");
        canvas.font = style.font;
        // The text's box: the content box, as wide as the words where they fit.
        const left = box.left + px(style.borderLeftWidth) + px(style.paddingLeft);
        const right = box.right - px(style.borderRightWidth) - px(style.paddingRight);
        const top = box.top + px(style.borderTopWidth) + px(style.paddingTop);
        const bottom = box.bottom - px(style.borderBottomWidth) - px(style.paddingBottom);
        return { words, left, top, width: Math.min(canvas.measureText(words).width, right - left),
                 height: bottom - top };
      )js");
      const auto got = parsed(measured);
      ASSERT_TRUE(got.is_object() && !got["words"].get<std::string>().empty())
          << theme << ": " << measured;
      const Snapshot shot("settings");
      ASSERT_TRUE(shot.taken()) << theme;
      const auto text = pixels_of(shot, got);
      ASSERT_TRUE(text.has_value() && text->x1 - text->x0 > 10 && text->y1 - text->y0 > 5)
          << theme << ": " << measured;
      ratio[typed] = text_contrast(shot, *text);
      if (!typed) keep_picture(shot, "settings-hint" + std::string(dark ? "-dark" : "") + ".png");
    }
    js("settings", "document.querySelector('.link-input').value = ''; return 1;");
    EXPECT_GE(ratio[false], 4.5) << theme;
    EXPECT_LE(ratio[false], 0.8 * ratio[true]) << theme;
    std::printf("%s: a field's hint %.2f:1 against the field, typed text %.2f:1\n", theme.c_str(),
                ratio[false], ratio[true]);
  }
  use_dark_theme(false);
  ASSERT_TRUE(shell().hide_window("settings"));
}

// Sends the key KEYVAL with the modifiers STATE to the web view of LABEL, as
// the keyboard does: pressed, then released.
void press_key(const char* label, guint keyval, GdkModifierType state) {
  GtkWidget* view = GTK_WIDGET(shell().web_view(label));
  gtk_widget_grab_focus(view);
  GdkWindow* surface = gtk_widget_get_window(view);
  GdkDisplay* display = gdk_window_get_display(surface);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(surface));
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = state;
    event->key.keyval = keyval;
    if (count > 0) {
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      event->key.group = static_cast<guint8>(keys[0].group);
    }
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

// The sides of RECT (a CSS rectangle) along which focusing changed what is
// drawn, by 3:1 or more, all along the middle third of the side and within
// a few pixels of its edge: where a ring shows. Clipped or painted over, a
// side shows no change.
std::string ringed_sides(const Snapshot& before, const Snapshot& after,
                         const nlohmann::json& rect) {
  const double left = rect["left"], top = rect["top"], width = rect["width"],
               height = rect["height"];
  const auto changed = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < after.width() && y < after.height() &&
           contrast(before.at(x, y), after.at(x, y)) >= 3;
  };
  // Whether, at each of five points along a side, a pixel within 3 outside
  // and 5 inside its edge changed: EDGE the side's pixel line, INWARD the
  // step into the box, ALONG picks the point.
  const auto ringed = [&](bool vertical, int edge, int inward, double from, double span) {
    for (int k = 0; k < 5; ++k) {
      const int along = static_cast<int>(std::lround(from + span / 3 + span / 3 * k / 4));
      bool found = false;
      for (int d = -3; d <= 5 && !found; ++d) {
        const int across = edge + d * inward;
        found = vertical ? changed(across, along) : changed(along, across);
      }
      if (!found) return false;
    }
    return true;
  };
  const int x0 = static_cast<int>(std::lround(left)),
            x1 = static_cast<int>(std::lround(left + width)) - 1;
  const int y0 = static_cast<int>(std::lround(top)),
            y1 = static_cast<int>(std::lround(top + height)) - 1;
  std::string sides;
  if (ringed(false, y0, 1, left, width)) sides += "top ";
  if (ringed(true, x1, -1, top, height)) sides += "right ";
  if (ringed(false, y1, -1, left, width)) sides += "bottom ";
  if (ringed(true, x0, 1, top, height)) sides += "left ";
  return sides;
}

// A keyboard user sees which segment of a mode dial has the focus: a ring
// drawn whole around it, on all four sides, standing out 3:1 from what the
// segment shows unfocused, on the chosen segment and the others, light and
// dark. A dial that clips its segments, or a neighbour painted over the
// ring, leaves sides without it.
TEST(GtkShell, AModeDialSegmentFocusedByKeyboardIsRingedWholeInLightAndDark) {
  ASSERT_NO_FATAL_FAILURE(adopt_the_tree());
  TrayIconEvent click;
  click.rect = IconRect{900, 0, 24, 24};
  shell().track_tray_icon(click);
  for (const bool dark : {false, true}) {
    const std::string theme = dark ? "dark" : "light";
    use_dark_theme(dark);
    ASSERT_TRUE(shell().place_under_tray("dropdown"));
    ASSERT_NO_FATAL_FAILURE(show_in_theme("dropdown", dark));
    ASSERT_NO_FATAL_FAILURE(settle("dropdown"));
    ASSERT_TRUE(shell().focus_window("dropdown"));
    const std::string segments = js("dropdown", R"js(
      const dial = document.querySelector("#body .dial");
      dial.scrollIntoView({ block: "center" });
      document.activeElement.blur();
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      return [...dial.querySelectorAll("button")].map((b) => {
        const r = b.getBoundingClientRect();
        const on = b.classList.contains("on");
        return { left: r.left, top: r.top, width: r.width, height: r.height, on };
      });
    )js");
    const auto rects = parsed(segments);
    ASSERT_TRUE(rects.is_array() && rects.size() == 3) << theme << ": " << segments;
    const Snapshot unfocused("dropdown");
    ASSERT_TRUE(unfocused.taken()) << theme;

    // From the middle segment back to the first, then on through the rest,
    // by Tab as a keyboard user goes.
    js("dropdown", "document.querySelectorAll('#body .dial button')[1].focus(); return 1;");
    for (std::size_t at = 0; at < rects.size(); ++at) {
      if (at == 0) {
        press_key("dropdown", GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
      } else {
        press_key("dropdown", GDK_KEY_Tab, GdkModifierType(0));
      }
      const std::string where = R"js(
        const buttons = [...document.querySelectorAll("#body .dial button")];
        const at = buttons.indexOf(document.activeElement);
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        return at >= 0 && document.activeElement.matches(":focus-visible") ? at : -1;
      )js";
      ASSERT_TRUE(spin_until([&] { return js("dropdown", where) == std::to_string(at); }))
          << theme << ": segment " << at
          << " did not take the keyboard's focus: " << js("dropdown", where);
      const Snapshot focused("dropdown");
      ASSERT_TRUE(focused.taken()) << theme;
      const std::string kind = rects[at]["on"].get<bool>() ? "chosen" : "not chosen";
      EXPECT_EQ(ringed_sides(unfocused, focused, rects[at]), "top right bottom left ")
          << theme << ": segment " << at << " (" << kind << ")";
      keep_picture(focused,
                   "dropdown-dial-focus-" + std::to_string(at) + (dark ? "-dark" : "") + ".png");
    }
    js("dropdown", "document.activeElement.blur(); return 1;");
    ASSERT_TRUE(shell().hide_window("dropdown"));
  }
  use_dark_theme(false);
}

// Not a check: a picture of each window, light and dark, for a reviewer,
// when asked for.
TEST(GtkShell, Screenshots) {
  const char* folder = g_getenv("TOVIK_SCREENSHOT_DIR");
  if (folder == nullptr) GTEST_SKIP() << "TOVIK_SCREENSHOT_DIR not set";
  fs::create_directories(folder);
  ASSERT_NO_FATAL_FAILURE(adopt_the_tree());
  for (const bool dark : {false, true}) {
    use_dark_theme(dark);
    for (const char* label : kLabels) {
      TrayIconEvent click;
      click.rect = IconRect{900, 0, 24, 24};
      shell().track_tray_icon(click);
      if (std::string_view(label) == "dropdown") {
        ASSERT_TRUE(shell().place_under_tray(label));
      }
      ASSERT_NO_FATAL_FAILURE(show_in_theme(label, dark));
      ASSERT_NO_FATAL_FAILURE(settle(label));
      show_drawn(label);
      GtkWidget* window = GTK_WIDGET(shell().window(label));
      GdkWindow* surface = gtk_widget_get_window(window);
      ASSERT_NE(surface, nullptr) << label;
      GdkPixbuf* picture = gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface),
                                                      gdk_window_get_height(surface));
      ASSERT_NE(picture, nullptr) << label;
      const std::string path =
          std::string(folder) + "/" + label + (dark ? "-dark" : "") + ".png";
      EXPECT_TRUE(gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr)) << path;
      g_object_unref(picture);
      ASSERT_TRUE(shell().hide_window(label));
    }
  }
  use_dark_theme(false);
}

}  // namespace
}  // namespace tovik_app_lib
