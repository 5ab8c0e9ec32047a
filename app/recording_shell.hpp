// A shell that records every event and call instead of acting, for tests and
// for the harness that drives the commands from outside. Each record has the
// harness's line form: {"event": NAME, "payload": VALUE} or
// {"shell": CALL, ...}.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "app/shell.hpp"

namespace tovik_app_lib {

class RecordingShell : public Shell {
 public:
  // The three windows exist and start hidden.
  explicit RecordingShell(std::filesystem::path resource_dir = {});

  // SINK receives each record as it is made, on the calling thread, in order.
  void set_sink(std::function<void(const Json&)> sink);
  std::vector<Json> records();
  // The records so far, leaving none.
  std::vector<Json> take();
  // Calls named CALL ("show", "hide", "focus", "visible", "place", "notify",
  // "open_url", "open_path") fail with TEXT until cleared; they are still
  // recorded.
  void fail(const std::string& call, std::string text);
  void clear_failures();
  void remove_window(const std::string& label);
  bool visible(const std::string& label);
  std::optional<int> quit_status();

  void emit(std::string_view event, const Json& payload) override;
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

 private:
  void record(Json line);
  ShellResult outcome(const std::string& call);
  ShellResult window_call(const std::string& call, std::string_view label);

  std::mutex mutex_;
  std::filesystem::path resource_dir_;
  std::function<void(const Json&)> sink_;
  std::vector<Json> records_;
  std::map<std::string, std::string> failures_;
  std::set<std::string, std::less<>> windows_;
  std::set<std::string, std::less<>> visible_;
  std::optional<IconRect> icon_;
  std::optional<int> quit_status_;
};

}  // namespace tovik_app_lib
