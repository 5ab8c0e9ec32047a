/*
 * Hosts each configured window as a GTK window holding a WebKit view, serves the pages' tovik:
 * URLs from the asset table, and carries page requests through the grants check to either the
 * built-in plugin commands or the invoke handler. Each request is wrapped in a shared PendingReply
 * that answers exactly once, even when a file dialog finishes it later or nothing ever does.
 * Events flow the other way through emit, which hops to the main thread and runs a script only in
 * windows whose page subscribed to that event name. mutex_ guards the listener maps and the tray
 * icon rectangle, and notify_mutex_ guards libnotify. create builds the windows before
 * set_handlers and run, and quit may come before run.
 */
#include "app/gtk_shell.hpp"

#include <gdk/gdkx.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <utility>

#include "core/text.hpp"

namespace tovik_app_lib {

namespace json = tovik_core::json;

namespace {

// Own pages live at this origin: is_own_page checks against it, and create_windows builds each
// page's URL as this origin plus "/" plus the page.
constexpr std::string_view kOrigin = "tovik://localhost";
// The pages' inspector and their console on standard output: a choice of the
// build, for developers, never of the environment the program runs in.
constexpr bool kWebInspector = TOVIK_WEB_INSPECTOR != 0;
// The request channel name must match the detail in the
// "script-message-with-reply-received::tovik" connection, and the drag channel must match both
// handlers.tovikDrag in kDragScript and its own signal detail.
constexpr const char* kRequestChannel = "tovik";
constexpr const char* kDragChannel = "tovikDrag";

// WebKitGTK does not honour "-webkit-app-region: drag", so a press on a
// page's title strip (or any element marked as a drag region) asks the
// shell to move the window.
constexpr const char* kDragScript = R"js((function () {
  "use strict";
  if (window.location.protocol !== "tovik:") return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tovikDrag;
  if (!channel) return;
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || e.detail > 1 || !(e.target instanceof Element)) return;
    if (e.target.closest("button, a, input, select, textarea, label, [contenteditable]")) return;
    if (!e.target.closest(".titlebar, [data-drag-region]")) return;
    channel.postMessage("drag");
  }, true);
})();
)js";

// The window buttons fit the 78 px the pages leave them at the top left.
constexpr const char* kButtonsCss =
    "headerbar.tovik-buttons { background: none; border: none; box-shadow: none;"
    " min-height: 0; padding: 7px 6px; }"
    "headerbar.tovik-buttons button.titlebutton { min-width: 18px; min-height: 18px;"
    " padding: 2px; margin: 0; }";

bool is_own_page(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  return text == kOrigin || text.starts_with(std::string(kOrigin) + "/");
}

// Takes ownership of a GLib-allocated string, copies it and frees it; null gives an empty string.
std::string take_string(char* owned) {
  std::string text = owned != nullptr ? owned : "";
  g_free(owned);
  return text;
}

// Consumes the GError, so callers must not touch it afterwards.
std::string error_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

// One answer to one page request: the {ok}/{err} envelope the page's
// interface unwraps, sent once.
class PendingReply {
 public:
  // Takes its own references to the reply and the JS context, so the answer can be sent after the
  // signal handler has returned, as the file dialog does.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // An unanswered request still settles on the page: the last owner going away sends the err
  // envelope.
  ~PendingReply() {
    if (reply_ != nullptr) answer(std::unexpected(std::string("the request was dropped")));
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Only the first call sends; reply_ is cleared afterwards, so later calls do nothing. A result
  // of 3 is sent as the text {"ok":3}, an error "x" as {"err":"x"}; the page receives JSON text,
  // not an object.
  void answer(const CommandResult& result) {
    if (reply_ == nullptr) return;
    Json envelope = Json::object();
    if (result) {
      envelope["ok"] = *result;
    } else {
      envelope["err"] = result.error();
    }
    const std::string text = to_compact_json(envelope);
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
  }

 private:
  // Null once the answer has been sent.
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

namespace {

// Stands in for absent or null args, so every handler is given an object.
const json::Value& empty_object() {
  static const json::Value value{.type = json::Type::Object};
  return value;
}

// Opens the URI with the desktop's default handler and turns a failure into the GError's message.
ShellResult launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return std::unexpected(error_text(error));
  }
  return {};
}

}  // namespace

// Owned through a unique_ptr in windows_, so its address, passed as signal data, keeps pointing at
// the same window for the shell's life. listeners maps listener ids to event names.
struct GtkShell::Window {
  GtkShell* shell = nullptr;
  WindowSpec row;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::map<std::uint64_t, std::string> listeners;  // guarded by the shell's mutex
};

// The C callbacks of GTK and WebKit, forwarding to the shell.
struct ShellCallbacks {
  // Returning TRUE tells WebKit the reply will be given, here by PendingReply.
  static gboolean on_request(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    window->shell->handle_request(*window, value, reply);
    return TRUE;
  }

  // Starts a window move from the pointer's current screen position with button 1; nothing happens
  // while the window has no GdkWindow or the seat has no pointer.
  static void on_drag(WebKitUserContentManager*, JSCValue*, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    GdkWindow* gdk_window = gtk_widget_get_window(window->widget);
    if (gdk_window == nullptr) return;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window->widget), 1, x, y, gtk_get_current_event_time());
  }

  // The data is the shell itself, as registered in the constructor.
  static void on_uri(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkShell*>(data)->handle_uri_request(request);
  }

  // Only the program's own pages load; a link meant for a new window opens
  // with the default handler when the opener's URL scope admits it.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    // Decisions on responses and other types are left to WebKit's default by returning FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* window = static_cast<GtkShell::Window*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    // A new-window request never opens in the program; it goes to the default handler only after a
    // user gesture and when the "opener" global scope admits the URL, with a missing scope passed
    // to admit_url as null.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      const auto& scopes = window->shell->context_.grants.global_scopes;
      const auto opener = scopes.find("opener");
      if (webkit_navigation_action_is_user_gesture(action) &&
          admit_url(opener != scopes.end() ? &opener->second : nullptr, target)) {
        (void)window->shell->open_url(target);
      }
      return TRUE;
    }
    // Navigation inside the tovik: scheme proceeds; any other target, such as an https link, is
    // ignored, so a view never leaves the program's pages.
    if (target.starts_with("tovik:")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // A page that loads anew has subscribed to nothing yet.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Only a committed load means a new document; the clear is under the mutex because emit reads
    // the listeners.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* window = static_cast<GtkShell::Window*>(data);
    std::lock_guard lock(window->shell->mutex_);
    window->listeners.clear();
  }

  // A page whose web process died would stay blank for the rest of the run.
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer) {
    // A process ended on the program's own request is left alone.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
  }

};

// Returning TRUE stops the default destroy, so closing only hides the window and show_window can
// bring it back.
gboolean hide_on_close(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

// Reads the PNG bytes in place, so png must stay alive during the call; returns null when decoding
// fails.
GdkPixbuf* pixbuf_from_png(std::span<const unsigned char> png) {
  GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), png.size(), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  return pixbuf;
}

// Built inside a shared_ptr because emit takes weak_from_this, which needs shared ownership.
std::shared_ptr<GtkShell> GtkShell::create(AppContext context, std::filesystem::path resource_dir) {
  std::shared_ptr<GtkShell> shell(new GtkShell(std::move(context), std::move(resource_dir)));
  shell->create_windows();
  return shell;
}

GtkShell::GtkShell(AppContext context, std::filesystem::path resource_dir)
    : context_(std::move(context)), resource_dir_(std::move(resource_dir)) {
  // The loop runs on the default main context; run runs it and quit stops it.
  loop_ = g_main_loop_new(nullptr, FALSE);
  web_context_ = webkit_web_context_new();
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // tovik is made a secure and local scheme, and every tovik: load is routed to
  // handle_uri_request.
  webkit_security_manager_register_uri_scheme_as_secure(security, "tovik");
  webkit_security_manager_register_uri_scheme_as_local(security, "tovik");
  webkit_web_context_register_uri_scheme(web_context_, "tovik", ShellCallbacks::on_uri, this,
                                         nullptr);
}

// Each Window's widget and content manager are released before the web context and the loop.
GtkShell::~GtkShell() {
  for (auto& window : windows_) {
    if (window->widget != nullptr) gtk_widget_destroy(window->widget);
    if (window->content != nullptr) g_object_unref(window->content);
  }
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

void GtkShell::create_windows() {
  // The provider applies to every window on the screen, and the screen keeps its own reference, so
  // it is released here.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kButtonsCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  const IconImage& image = context_.window_icon;
  GdkPixbuf* icon = nullptr;
  // An icon is made only when the pixel buffer holds exactly width times height times 4 bytes: 32
  // by 32 needs 4096 bytes, and any other length leaves the windows without one.
  if (image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4 &&
      !image.rgba.empty()) {
    // GDK only reads the program's pixels, which outlive every window.
    icon = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                    image.height, image.width * 4, nullptr, nullptr);
  }

  // One window per configured row, in order; the first one's view owns the web context and the
  // later ones relate to it.
  for (const WindowSpec& row : context_.configuration.windows) {
    auto window = std::make_unique<Window>();
    window->shell = this;
    window->row = row;
    GtkWindow* widget = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    window->widget = GTK_WIDGET(widget);
    const int width = static_cast<int>(row.width), height = static_cast<int>(row.height);
    gtk_window_set_title(widget, row.title.c_str());
    gtk_window_set_default_size(widget, width, height);
    gtk_window_set_resizable(widget, row.resizable);
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(row.min_width);
    geometry.min_height = static_cast<int>(row.min_height);
    // Only the minimum size is hinted, from the row's minimum width and height.
    gtk_window_set_geometry_hints(widget, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(widget, row.decorations);
    gtk_window_set_keep_above(widget, row.always_on_top);
    gtk_window_set_skip_taskbar_hint(widget, row.skip_taskbar);
    // The one skip_taskbar flag hides the window from both the taskbar and the pager.
    gtk_window_set_skip_pager_hint(widget, row.skip_taskbar);
    gtk_window_set_focus_on_map(widget, row.focus);
    if (icon != nullptr) gtk_window_set_icon(widget, icon);
    // A transparent window takes the screen's RGBA visual when there is one and paints its own
    // background; the view's background is cleared further down.
    if (row.transparent) {
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window->widget))) {
        gtk_widget_set_visual(window->widget, visual);
      }
      gtk_widget_set_app_paintable(window->widget, TRUE);
    }

    window->content = webkit_user_content_manager_new();
    // Scripts run only in top frames of tovik: pages, at document start, with kDragScript added
    // after the configured ones.
    const char* const allow[] = {"tovik://*/*", nullptr};
    std::vector<std::string_view> scripts = context_.shell_page_scripts;
    scripts.push_back(kDragScript);
    for (std::string_view source : scripts) {
      const std::string text(source);
      WebKitUserScript* script = webkit_user_script_new(
          text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(window->content, script);
      webkit_user_script_unref(script);
    }
    // The request channel replies, the drag channel only receives; both pass the Window as data so
    // a callback knows which window sent the message.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        window->content, kRequestChannel, nullptr);
    webkit_user_content_manager_register_script_message_handler(window->content, kDragChannel);
    g_signal_connect(window->content, "script-message-with-reply-received::tovik",
                     G_CALLBACK(ShellCallbacks::on_request), window.get());
    g_signal_connect(window->content, "script-message-received::tovikDrag",
                     G_CALLBACK(ShellCallbacks::on_drag), window.get());

    // The three pages share one web process (each keeps its own content
    // manager, so requests still tell their window): about half the memory.
    if (windows_.empty()) {
      window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                  "user-content-manager", window->content,
                                                  nullptr));
    } else {
      window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view",
                                                  windows_.front()->view, "user-content-manager",
                                                  window->content, nullptr));
    }
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if constexpr (kWebInspector) {
      webkit_settings_set_enable_developer_extras(settings, TRUE);
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }
    if (row.transparent) {
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(window->view, &clear);
    }
    // A window that cannot be resized asks for its view to keep the configured size.
    if (!row.resizable) gtk_widget_set_size_request(GTK_WIDGET(window->view), width, height);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(ShellCallbacks::on_decide_policy),
                     window.get());
    g_signal_connect(window->view, "load-changed", G_CALLBACK(ShellCallbacks::on_load_changed),
                     window.get());
    g_signal_connect(window->view, "web-process-terminated",
                     G_CALLBACK(ShellCallbacks::on_web_process_terminated), nullptr);

    if (row.decorations && row.title_bar_overlay) {
      // The page runs under the window buttons: no system title bar, and the
      // buttons float over the top left where the page leaves room for them.
      GtkWidget* none = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      // A zero-height box as the title bar removes the system title bar while keeping client-side
      // decorations.
      gtk_widget_set_size_request(none, -1, 0);
      gtk_window_set_titlebar(widget, none);
      GtkWidget* overlay = gtk_overlay_new();
      gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(window->view));
      GtkWidget* buttons = gtk_header_bar_new();
      gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(buttons), TRUE);
      // Everything before the colon goes at the start, so close, minimize and maximize sit
      // together at the top left.
      gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(buttons), "close,minimize,maximize:");
      g_object_set(buttons, "spacing", 0, nullptr);
      gtk_style_context_add_class(gtk_widget_get_style_context(buttons), "tovik-buttons");
      gtk_widget_set_halign(buttons, GTK_ALIGN_START);
      gtk_widget_set_valign(buttons, GTK_ALIGN_START);
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay), buttons);
      gtk_container_add(GTK_CONTAINER(widget), overlay);
      gtk_widget_show_all(overlay);
    } else {
      gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(window->view));
      gtk_widget_show(GTK_WIDGET(window->view));
    }
    // Closing hides instead of destroying, so each Window keeps valid widgets for the shell's
    // life.
    g_signal_connect(widget, "delete-event", G_CALLBACK(hide_on_close), nullptr);

    const std::string uri = std::string(kOrigin) + "/" + row.page;
    webkit_web_view_load_uri(window->view, uri.c_str());
    windows_.push_back(std::move(window));
  }
  // Each window holds its own reference to the icon, so the local one is dropped.
  if (icon != nullptr) g_object_unref(icon);
}

void GtkShell::set_handlers(Handlers handlers) { handlers_ = std::move(handlers); }

int GtkShell::run() {
  // quit may be called before the loop starts, during set-up; a quit on a loop that is not running
  // would be lost, so the flag skips the run.
  if (!quit_requested_) g_main_loop_run(loop_);
  // The tray menu's own "Quit Tovik" click still owes its caller a reply:
  // send what the session bus holds before the process ends.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  // The status that quit stored.
  return exit_status_;
}

void GtkShell::handle_uri_request(WebKitURISchemeRequest* request) {
  std::string path = webkit_uri_scheme_request_get_uri(request);
  // "tovik://host/path?query#fragment": the path alone names the asset.
  const auto authority = path.find("://");
  const auto slash = authority == std::string::npos ? std::string::npos
                                                      : path.find('/', authority + 3);
  path = slash == std::string::npos ? "/" : path.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  // Any asset the table cannot serve finishes the request with a not-found error.
  auto served = serve_asset(context_.asset_table, path,
                            context_.configuration.content_security_policy);
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(served->bytes.size());
  // The bytes move onto the heap and are freed when GBytes drops its last reference, so WebKit
  // streams them without another copy.
  auto* owned = new std::string(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); },
                                             owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  // The headers repeat the content type and add the content security policy only when the asset
  // came with one.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                served->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit holds what it needs, so the local references go.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkShell::handle_request(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Shared so a file dialog can keep the reply past this call; every early return below answers it
  // through fail.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  const auto fail = [&](std::string text) { pending->answer(std::unexpected(std::move(text))); };
  // Checked in order: a string, a JSON object, a string "cmd", then args as an object, absent or
  // null. '{"cmd":"x"}' runs x with {}.
  if (!jsc_value_is_string(value)) return fail("invalid request: expected a text");
  const std::string text = take_string(jsc_value_to_string(value));
  const auto request = json::parse(text);
  if (!request || !request->is_object()) return fail("invalid request: expected an object");
  const json::Value* command = request->find("cmd");
  if (command == nullptr || !command->is_string()) return fail("invalid request: missing command");
  const std::string& name = command->text;
  const json::Value* args = request->find("args");
  if (args == nullptr || args->is_null()) args = &empty_object();
  if (!args->is_object()) {
    return fail("invalid args for command `" + name + "`: expected an object");
  }

  const char* uri = webkit_web_view_get_uri(window.view);
  std::optional<std::string_view> remote;
  // A page outside the program's origin, or with no URI at all, counts as remote for the grants
  // check, with the window's label given as both labels.
  if (!is_own_page(uri)) remote = uri != nullptr ? uri : "";
  const auto access =
      decide(context_.grants, name, RequestSource{window.row.label, window.row.label, remote});
  if (!access) return fail(access.error());
  // Plugin commands are served by the shell itself; all others go to the invoke handler.
  if (access->plugin) return run_plugin(window, name, *args, *access, pending);

  std::optional<CommandResult> answer;
  try {
    // With no invoke handler the answer stays empty and the page gets the same "not found" as for
    // an unknown command.
    if (handlers_.invoke) answer = handlers_.invoke(name, *args);
  } catch (const std::exception& error) {
    return fail(error.what());
  } catch (...) {
    return fail("command " + name + " failed");
  }
  if (!answer) return fail("Command " + name + " not found");
  pending->answer(*answer);
}

void GtkShell::run_plugin(Window& window, const std::string& name, const json::Value& object,
                          const Access& access, std::shared_ptr<PendingReply> pending) {
  // Every branch answers the reply, except the dialog branch, which answers from the dialog's
  // response.
  const Args args(name, object);
  const auto answer_void = [&](ShellResult result) {
    if (result) {
      pending->answer(Json(nullptr));
    } else {
      pending->answer(std::unexpected(result.error()));
    }
  };

  // Ids come from one counter under the mutex, so they are unique across windows; the page keeps
  // the id to unlisten.
  if (name == "plugin:event|listen") {
    auto event = args.string("event");
    if (!event) return pending->answer(std::unexpected(event.error()));
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      id = next_listener_++;
      window.listeners.emplace(id, std::move(*event));
    }
    return pending->answer(Json(id));
  }
  if (name == "plugin:event|unlisten") {
    auto id = args.unsigned_integer("eventId");
    if (!id) return pending->answer(std::unexpected(id.error()));
    std::lock_guard lock(mutex_);
    // Erasing an id that is not there changes nothing and still answers null.
    window.listeners.erase(*id);
    return pending->answer(Json(nullptr));
  }
  if (name == "plugin:opener|open_url") {
    auto url = args.string("url");
    if (!url) return pending->answer(std::unexpected(url.error()));
    auto with = args.optional_string("with");
    if (!with) return pending->answer(std::unexpected(with.error()));
    // This shell opens links with the default handler only: a named
    // application is refused, with the same text as a link outside the scope.
    if (auto admitted = admit_url(*with ? nullptr : access.global_scope, *url); !admitted) {
      return pending->answer(std::unexpected(admitted.error()));
    }
    return answer_void(open_url(*url));
  }
  if (name == "plugin:opener|open_path") {
    auto path = args.string("path");
    if (!path) return pending->answer(std::unexpected(path.error()));
    auto with = args.optional_string("with");
    if (!with) return pending->answer(std::unexpected(with.error()));
    // Roots come from the handler that set_handlers installed, the store's tree roots in gtk_app;
    // without one, admit_path gets no roots.
    std::vector<std::filesystem::path> roots;
    if (handlers_.opener_roots) roots = handlers_.opener_roots();
    std::optional<std::string_view> app;
    if (*with) app = **with;
    if (auto admitted = admit_path(*path, roots, app); !admitted) {
      return pending->answer(std::unexpected(admitted.error()));
    }
    return answer_void(open_path(*path));
  }
  if (name == "plugin:dialog|open" || name == "plugin:dialog|save") {
    const json::Value* options = object.find("options");
    // Titles default to "Choose a folder" and "Save"; a non-empty string options.title replaces
    // either.
    std::string title = name == "plugin:dialog|open" ? "Choose a folder" : "Save";
    if (options != nullptr && options->is_object()) {
      if (const json::Value* given = options->find("title");
          given != nullptr && given->is_string() && !given->text.empty()) {
        title = given->text;
      }
    }
    const bool save = name == "plugin:dialog|save";
    // "open" chooses a folder, "save" a file name.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(window.widget),
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr,
        nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    // Left alone, GTK opens on "Recent", where no folder can be chosen.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // The chooser holds a heap copy of the reply's shared_ptr and deletes it when the chooser is
    // finalized, so a dialog that never answers still sends "the request was dropped".
    auto* held = new std::shared_ptr<PendingReply>(pending);
    g_object_set_data_full(G_OBJECT(chooser), "tovik-reply", held, [](gpointer data) {
      delete static_cast<std::shared_ptr<PendingReply>*>(data);
    });
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer) {
                       auto* reply = static_cast<std::shared_ptr<PendingReply>*>(
                           g_object_get_data(G_OBJECT(dialog), "tovik-reply"));
                       Json chosen(nullptr);
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                           chosen = tovik_core::text::lossy_utf8(take_string(file));
                         }
                       }
                       if (reply != nullptr) (*reply)->answer(chosen);
                       g_object_unref(dialog);
                     }),
                     nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return;
  }
  // Any other plugin name gets the same "not found" text as an unknown command.
  pending->answer(std::unexpected("Command " + name + " not found"));
}

// Linear search by label; the first window with that label wins.
GtkShell::Window* GtkShell::find(std::string_view label) {
  for (auto& window : windows_) {
    if (window->row.label == label) return window.get();
  }
  return nullptr;
}

GtkWindow* GtkShell::window(std::string_view label) {
  Window* window = find(label);
  return window != nullptr ? GTK_WINDOW(window->widget) : nullptr;
}

WebKitWebView* GtkShell::web_view(std::string_view label) {
  Window* window = find(label);
  return window != nullptr ? window->view : nullptr;
}

// May be called from any thread: the script is built here and run later on the main thread.
void GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  struct Delivery {
    std::weak_ptr<GtkShell> shell;
    std::string event;
    std::string script;
  };
  // Event "tick" with payload {"n":1} becomes window.__tovikDeliver &&
  // window.__tovikDeliver("tick", {"n":1}). The weak pointer turns the delivery into nothing if
  // the shell is gone before it runs.
  auto* delivery = new Delivery{weak_from_this(), std::string(event),
                                "window.__tovikDeliver && window.__tovikDeliver(" +
                                    to_compact_json(Json(std::string(event))) + ", " +
                                    to_compact_json(payload) + ");"};
  // WebKit is driven from the main thread only; the daemon emits from its own.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Delivery*>(data);
        const auto shell = job->shell.lock();
        if (!shell) return G_SOURCE_REMOVE;
        // Only windows with a listener for exactly this name get the script; the mutex is held
        // while scanning, not while the script runs.
        for (auto& window : shell->windows_) {
          bool listening = false;
          {
            std::lock_guard lock(shell->mutex_);
            for (const auto& [id, name] : window->listeners) listening |= name == job->event;
          }
          if (!listening) continue;
          webkit_web_view_evaluate_javascript(window->view, job->script.c_str(), -1, nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      delivery, [](gpointer data) { delete static_cast<Delivery*>(data); });
}

bool GtkShell::has_window(std::string_view label) { return find(label) != nullptr; }

ShellResult GtkShell::show_window(std::string_view label) {
  Window* window = find(label);
  if (window == nullptr) return std::unexpected("window not found");
  gtk_widget_show(window->widget);
  return {};
}

ShellResult GtkShell::hide_window(std::string_view label) {
  Window* window = find(label);
  if (window == nullptr) return std::unexpected("window not found");
  gtk_widget_hide(window->widget);
  return {};
}

ShellResult GtkShell::focus_window(std::string_view label) {
  Window* window = find(label);
  if (window == nullptr) return std::unexpected("window not found");
  gtk_window_present_with_time(GTK_WINDOW(window->widget), gtk_get_current_event_time());
  return {};
}

std::expected<bool, std::string> GtkShell::is_window_visible(std::string_view label) {
  Window* window = find(label);
  if (window == nullptr) return std::unexpected("window not found");
  return static_cast<bool>(gtk_widget_get_visible(window->widget));
}

ShellResult GtkShell::place_under_tray(std::string_view label) {
  Window* window = find(label);
  if (window == nullptr) return std::unexpected("window not found");
  std::optional<IconRect> icon;
  {
    std::lock_guard lock(mutex_);
    // Copied under the mutex because track_tray_icon writes it from tray events.
    icon = icon_;
  }
  if (!icon) return std::unexpected("the tray icon's position is not known");
  GdkDisplay* display = gtk_widget_get_display(window->widget);
  // Moving a window is done only on X11 displays.
  if (!GDK_IS_X11_DISPLAY(display)) {
    return std::unexpected("this display does not let a program place its windows");
  }
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window->widget), &width, &height);
  // Icon at x 1000, width 24, y 0, height 24, window 360 by 500: centre 1012, x 832, y 24.
  // Clamping into a 1920-wide work area keeps x between 0 and 1560.
  const int centre_x = icon->x + icon->width / 2;
  int x = centre_x - width / 2;
  int y = icon->y + icon->height;
  if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, centre_x, icon->y)) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    x = std::clamp(x, area.x, std::max(area.x, area.x + area.width - width));
    y = std::clamp(y, area.y, std::max(area.y, area.y + area.height - height));
  }
  gtk_window_move(GTK_WINDOW(window->widget), x, y);
  return {};
}

void GtkShell::track_tray_icon(const TrayIconEvent& event) {
  // An event without a rectangle keeps the last known position.
  if (!event.rect) return;
  std::lock_guard lock(mutex_);
  icon_ = event.rect;
}

ShellResult GtkShell::notify(std::string_view title, std::string_view body) {
  // libnotify keeps process-wide state; the daemon notifies from its thread.
  std::lock_guard lock(notify_mutex_);
  // libnotify is initialised once, on first use, under the lock.
  if (!notify_is_initted() && !notify_init("Tovik")) {
    return std::unexpected("notifications are not available");
  }
  const std::string title_text(title), body_text(body);
  NotifyNotification* note = notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(note, &error);
  g_object_unref(note);
  if (!shown) return std::unexpected(error_text(error));
  return {};
}

ShellResult GtkShell::open_url(std::string_view url) { return launch_default(std::string(url)); }

ShellResult GtkShell::open_path(const std::filesystem::path& path) {
  GError* error = nullptr;
  // The path becomes a file URI first; a relative path fails here with GLib's message.
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) return std::unexpected(error_text(error));
  return launch_default(take_string(uri));
}

std::filesystem::path GtkShell::resource_dir() { return resource_dir_; }

void GtkShell::quit(int status) {
  // The status and the flag are set before the loop is told to quit, so run returns this status
  // whether it was called before or after.
  exit_status_ = status;
  quit_requested_ = true;
  g_main_loop_quit(loop_);
}

}  // namespace tovik_app_lib
