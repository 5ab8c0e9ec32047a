// The desktop shell over GTK 3 and WebKit2GTK: the three windows of the
// window table, their pages served from the "tovik" scheme with each page's
// completed security policy, the pages' request channel checked against the
// window permissions, the shell's own plugin commands, events to the pages,
// notifications and the default handlers.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "app/configuration.hpp"
#include "app/shell.hpp"

namespace tovik_app_lib {

class PendingReply;

class GtkShell : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  // What the shell asks of the program behind it.
  struct Handlers {
    // The answer of desktop command NAME; none when no command has the name.
    std::function<std::optional<CommandResult>(std::string_view name,
                                                const tovik_core::json::Value& args)>
        invoke;
    // The folders the opener may open, with everything inside them.
    std::function<std::vector<std::filesystem::path>()> opener_roots;
  };

  // Creates the windows of the table, hidden, each loading its page at once.
  // Needs GTK initialised, on the main thread.
  static std::shared_ptr<GtkShell> create(AppContext context, std::filesystem::path resource_dir);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Installed before the event loop runs, so no request comes before them.
  void set_handlers(Handlers handlers);
  // Runs the event loop until quit(); returns the status given to it.
  int run();

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  bool has_window(std::string_view label) override;
  ShellResult show_window(std::string_view label) override;
  ShellResult hide_window(std::string_view label) override;
  ShellResult focus_window(std::string_view label) override;
  std::expected<bool, std::string> is_window_visible(std::string_view label) override;
  ShellResult place_under_tray(std::string_view label) override;
  void track_tray_icon(const TrayIconEvent& event) override;
  ShellResult notify(std::string_view title, std::string_view body) override;
  ShellResult open_url(std::string_view url) override;
  ShellResult open_path(const std::filesystem::path& path) override;
  std::filesystem::path resource_dir() override;
  void quit(int status) override;

  // For tests and the benchmark: the widgets behind a label.
  GtkWindow* window(std::string_view label);
  WebKitWebView* web_view(std::string_view label);
  const AppContext& context() const { return context_; }

  struct Window;

 private:
  GtkShell(AppContext context, std::filesystem::path resource_dir);
  void create_windows();
  Window* find(std::string_view label);

  // The request channel: one request of a page, answered through REPLY.
  void handle_request(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);
  void run_plugin(Window& window, const std::string& name, const tovik_core::json::Value& args,
                  const Access& access, std::shared_ptr<PendingReply> pending);
  void handle_uri_request(WebKitURISchemeRequest* request);

  AppContext context_;
  std::filesystem::path resource_dir_;
  Handlers handlers_;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  GMainLoop* loop_ = nullptr;
  std::atomic<int> exit_status_{0};
  std::atomic<bool> quit_requested_{false};

  std::mutex mutex_;  // guards what other threads touch: the icon and the listeners
  std::optional<IconRect> icon_;
  std::mutex notify_mutex_;
  std::uint64_t next_listener_ = 1;

  friend struct ShellCallbacks;
};

}  // namespace tovik_app_lib

namespace tovik_app_lib {

// A window's close request (its "delete-event"): the window is hidden
// instead, so its page keeps running for the life of the program.
gboolean hide_on_close(GtkWidget* window, GdkEvent* event, gpointer);

// A new image from PNG bytes; null when they do not decode.
GdkPixbuf* pixbuf_from_png(std::span<const unsigned char> png);

}  // namespace tovik_app_lib
