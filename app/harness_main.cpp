// tovik-app-harness: the desktop program without its windows. It starts like
// tovik-app (same state directory, gateway and keychain), with a recording
// shell in place of GTK, and speaks JSON lines:
//   in:  {"id": X, "cmd": NAME, "args": {...}}   out: {"id": X, "ok": RESULT} or {"id": X, "err": TEXT}
//   in:  {"id": X, "menu": ITEM}                 out: {"id": X, "ok": null}
//   in:  {"id": X, "icon": "click"}              out: {"id": X, "ok": null}
// Any other line is answered {"id": null, "err": TEXT}. Every event and shell
// call is written as its own line when it happens. End of input stops the
// daemon and exits 0; a quit (the menu's "quit") exits with its status.
#include <csignal>
#include <exception>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/command.hpp"
#include "app/dispatch.hpp"
#include "app/recording_shell.hpp"
#include "app/startup.hpp"
#include "app/tray.hpp"
#include "core/json.hpp"

namespace {

using tovik_app_lib::Json;
namespace json = tovik_core::json;

// Where a click on the icon says the icon is, so the panel can be placed.
constexpr tovik_app_lib::IconRect kIconRect{1200, 0, 24, 24};

std::mutex output_mutex;

// One line on standard output, whole and flushed, never mixed with another.
void write_line(const Json& value) {
  const std::string line = tovik_app_lib::to_compact_json(value) + "\n";
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Json to_ordered(const json::Value& value) {
  switch (value.type) {
    case json::Type::Null:
      return nullptr;
    case json::Type::Bool:
      return value.boolean;
    case json::Type::Number: {
      // A number nlohmann cannot hold (1e400) is echoed as null.
      Json number = Json::parse(value.text, nullptr, false);
      return number.is_discarded() ? Json(nullptr) : number;
    }
    case json::Type::String:
      return value.text;
    case json::Type::Array: {
      Json out = Json::array();
      for (const auto& item : value.items) out.push_back(to_ordered(item));
      return out;
    }
    case json::Type::Object: {
      Json out = Json::object();
      for (const auto& member : value.members)
        if (!out.contains(member.key)) out[member.key] = to_ordered(member.value);
      return out;
    }
  }
  return nullptr;
}

void answer_error(const Json& id, std::string text) {
  write_line(Json{{"id", id}, {"err", std::move(text)}});
}

constexpr std::string_view kShape =
    "a request is one JSON object per line: {\"id\": X, \"cmd\": NAME, \"args\": {...}}, "
    "{\"id\": X, \"menu\": ITEM} or {\"id\": X, \"icon\": \"click\"}";

// Answers one line.
void handle_line(tovik_app_lib::CommandContext& context, std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return answer_error(nullptr, "invalid request: " + parsed.error().to_string());
  const json::Value& request = *parsed;
  const json::Value* id = request.is_object() ? request.find("id") : nullptr;
  const json::Value* cmd = request.is_object() ? request.find("cmd") : nullptr;
  const json::Value* menu = request.is_object() ? request.find("menu") : nullptr;
  const json::Value* icon = request.is_object() ? request.find("icon") : nullptr;
  const json::Value* args = request.is_object() ? request.find("args") : nullptr;
  const int kinds = (cmd != nullptr) + (menu != nullptr) + (icon != nullptr);
  if (!id || kinds != 1) return answer_error(nullptr, "invalid request: " + std::string(kShape));

  if (cmd) {
    if (!cmd->is_string() || (args && !args->is_object() && !args->is_null()))
      return answer_error(nullptr, "invalid request: " + std::string(kShape));
    static const json::Value kNoArgs = *json::parse("{}");
    const json::Value& given = args && args->is_object() ? *args : kNoArgs;
    std::optional<tovik_app_lib::CommandResult> result;
    try {
      result = tovik_app_lib::invoke_handler(context, cmd->text, given);
    } catch (const std::exception& e) {
      // A body that threw has poisoned what it held; the harness answers and
      // goes on, and later commands that need that state say it is busy.
      return answer_error(to_ordered(*id), "command " + cmd->text + " failed: " + e.what());
    }
    if (!result) return answer_error(to_ordered(*id), "Command " + cmd->text + " not found");
    if (!*result) return answer_error(to_ordered(*id), std::move(*result).error());
    return write_line(Json{{"id", to_ordered(*id)}, {"ok", std::move(**result)}});
  }
  if (menu) {
    if (!menu->is_string()) return answer_error(nullptr, "invalid request: " + std::string(kShape));
    tovik_app_lib::on_tray_menu_event(context, menu->text);
    return write_line(Json{{"id", to_ordered(*id)}, {"ok", nullptr}});
  }
  if (!icon->is_string() || icon->text != "click")
    return answer_error(nullptr, "invalid request: the icon knows only \"click\"");
  tovik_app_lib::TrayIconEvent click;
  click.kind = tovik_app_lib::TrayIconEvent::Kind::Click;
  click.button = tovik_app_lib::TrayIconEvent::Button::Left;
  click.state = tovik_app_lib::TrayIconEvent::ButtonState::Up;
  click.rect = kIconRect;
  tovik_app_lib::on_tray_icon_event(context, click);
  write_line(Json{{"id", to_ordered(*id)}, {"ok", nullptr}});
}

}  // namespace

int main() {
  // A reader that went away must not kill the harness mid-line.
  std::signal(SIGPIPE, SIG_IGN);
  auto shell = std::make_shared<tovik_app_lib::RecordingShell>();
  shell->set_sink(write_line);
  tovik_app_lib::Started started = tovik_app_lib::start(shell);
  tovik_app_lib::CommandContext context{*shell, started.state};

  std::string line;
  while (std::getline(std::cin, line)) {
    handle_line(context, line);
    // Every record is on standard output already; the shell need not keep them.
    shell->take();
    if (const auto status = shell->quit_status()) {
      started.daemon->stop();
      std::fflush(stdout);
      return *status;
    }
  }
  started.daemon->stop();
  return 0;
}
