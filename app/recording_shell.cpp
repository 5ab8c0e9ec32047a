/*
 * Records each window call, notification, open and quit as a JSON line. Each line goes to the sink
 * and then into the list, and the call succeeds unless fail() has set a failure text for that call
 * name. One mutex guards every member, and each public method takes it once. The private helpers
 * record, outcome and window_call expect it to be held already. Visibility is kept in two sets:
 * windows_ for labels that exist and visible_ for those shown.
 */
#include "app/recording_shell.hpp"

#include <utility>

namespace tovik_app_lib {

RecordingShell::RecordingShell(std::filesystem::path resource_dir)
    : resource_dir_(std::move(resource_dir)), windows_{"dropdown", "settings", "debug"} {}

void RecordingShell::set_sink(std::function<void(const Json&)> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

std::vector<Json> RecordingShell::records() {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<Json> RecordingShell::take() {
  std::lock_guard lock(mutex_);
  // Swaps in an empty list, so the next take returns only records made after this one.
  return std::exchange(records_, {});
}

void RecordingShell::fail(const std::string& call, std::string text) {
  std::lock_guard lock(mutex_);
  failures_[call] = std::move(text);
}

void RecordingShell::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void RecordingShell::remove_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
  // Erasing from visible_ as well keeps visible_ within windows_.
  visible_.erase(label);
}

bool RecordingShell::visible(const std::string& label) {
  std::lock_guard lock(mutex_);
  return visible_.contains(label);
}

std::optional<int> RecordingShell::quit_status() {
  std::lock_guard lock(mutex_);
  return quit_status_;
}

// Called with the mutex held, so records and the sink keep one order across threads.
void RecordingShell::record(Json line) {
  // The sink runs with the non-recursive mutex held, so a sink that calls back into this shell
  // would deadlock.
  if (sink_) sink_(line);
  records_.push_back(std::move(line));
}

ShellResult RecordingShell::outcome(const std::string& call) {
  auto failure = failures_.find(call);
  // A call with no failure text set succeeds.
  if (failure == failures_.end()) return {};
  return std::unexpected(failure->second);
}

ShellResult RecordingShell::window_call(const std::string& call, std::string_view label) {
  record(Json{{"shell", call}, {"label", label}});
  return outcome(call);
}

void RecordingShell::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  record(Json{{"event", event}, {"payload", payload}});
}

bool RecordingShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

ShellResult RecordingShell::show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto result = window_call("show", label);
  // A failing show is still recorded but changes nothing, and showing a label that is not in
  // windows_ is recorded yet makes nothing visible.
  if (result && windows_.contains(label)) visible_.emplace(label);
  return result;
}

ShellResult RecordingShell::hide_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto result = window_call("hide", label);
  if (result) {
    if (auto it = visible_.find(label); it != visible_.end()) visible_.erase(it);
  }
  return result;
}

ShellResult RecordingShell::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return window_call("focus", label);
}

std::expected<bool, std::string> RecordingShell::is_window_visible(std::string_view label) {
  std::lock_guard lock(mutex_);
  // Unlike the other calls that can be made to fail, this one leaves no record.
  if (auto failed = outcome("visible"); !failed) return std::unexpected(failed.error());
  return visible_.contains(label);
}

ShellResult RecordingShell::place_under_tray(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto result = window_call("place", label);
  // A set place failure is returned first. Otherwise place is recorded and then fails while no
  // icon event has given a rectangle.
  if (result && !icon_) return std::unexpected(std::string("the tray icon's position is not known yet"));
  return result;
}

void RecordingShell::track_tray_icon(const TrayIconEvent& event) {
  std::lock_guard lock(mutex_);
  // An event without a rectangle keeps the last one known.
  if (event.rect) icon_ = event.rect;
}

ShellResult RecordingShell::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  record(Json{{"shell", "notify"}, {"title", title}, {"body", body}});
  return outcome("notify");
}

ShellResult RecordingShell::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  record(Json{{"shell", "open_url"}, {"url", url}});
  return outcome("open_url");
}

ShellResult RecordingShell::open_path(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  record(Json{{"shell", "open_path"}, {"path", path.string()}});
  return outcome("open_path");
}

std::filesystem::path RecordingShell::resource_dir() {
  std::lock_guard lock(mutex_);
  return resource_dir_;
}

void RecordingShell::quit(int status) {
  std::lock_guard lock(mutex_);
  record(Json{{"shell", "quit"}, {"code", status}});
  // Only the status is kept and recorded; nothing is stopped.
  quit_status_ = status;
}

}  // namespace tovik_app_lib
