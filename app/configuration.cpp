#include "app/configuration.hpp"

#include <charconv>
#include <utility>

#include "core/try.hpp"

// Settings of the build: the maker's update host and signing key.
#ifndef TOVIK_UPDATE_ENDPOINT
#define TOVIK_UPDATE_ENDPOINT \
  "https://updates.tovik.app/updates/{{target}}/{{arch}}/{{current_version}}"
#endif
#ifndef TOVIK_UPDATE_PUBKEY
#define TOVIK_UPDATE_PUBKEY                                                                      \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkJCMzRBNjFDMTMyQkZCMQpSV1N4dnpMQllV" \
  "cXpLeXdTOHFkUG5CMkprTi9Yc242TmRPQTg0VTBJSTZ3VkF2bkxDME5HWVZtVwo="
#endif

namespace tovik_app_lib {

namespace {

// The request channel is WebKit's script messages, which no policy governs;
// "ipc:" keeps the directive from admitting any network origin.
constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src ipc:";

constexpr std::string_view kGlobalInterface = R"js((function () {
  "use strict";
  if (window.location.protocol !== "tovik:" || window.tovikShell) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tovik;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var own = Object.prototype.hasOwnProperty;
  var listeners = new Map();

  function text(e) {
    return e && typeof e.message === "string" ? e.message : String(e);
  }

  // Failures reach the page as plain texts, never as Error objects.
  function invoke(cmd, args) {
    var request;
    try {
      request = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return post(request).then(
      function (reply) {
        var envelope = JSON.parse(reply);
        if (own.call(envelope, "ok")) return envelope.ok;
        throw String(envelope.err);
      },
      function (e) {
        throw text(e);
      }
    );
  }

  function listen(event, handler) {
    var name = String(event);
    return invoke("plugin:event|listen", { event: name }).then(function (id) {
      listeners.set(id, { event: name, handler: handler });
      return function unlisten() {
        if (!listeners.delete(id)) return Promise.resolve(null);
        return invoke("plugin:event|unlisten", { event: name, eventId: id });
      };
    });
  }

  function deliver(event, payload) {
    listeners.forEach(function (entry) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, payload: payload });
      } catch (e) {
        setTimeout(function () {
          throw e;
        });
      }
    });
  }

  Object.defineProperty(window, "tovikShell", {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    enumerable: true,
  });
  Object.defineProperty(window, "__tovikDeliver", { value: deliver });
})();
)js";

std::expected<std::uint64_t, std::string> version_number(std::string_view part,
                                                          std::string_view whole) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || error != std::errc{} || end != part.data() + part.size() ||
      (part.size() > 1 && part.front() == '0')) {
    return std::unexpected("invalid version text \"" + std::string(whole) + "\"");
  }
  return value;
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_version(std::string_view text) {
  SemanticVersion version;
  std::string_view rest = text;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  const auto first = rest.find('.');
  const auto second = first == std::string_view::npos ? first : rest.find('.', first + 1);
  if (second == std::string_view::npos) {
    return std::unexpected("invalid version text \"" + std::string(text) + "\"");
  }
  version.major = TOVIK_TRY(version_number(rest.substr(0, first), text));
  version.minor = TOVIK_TRY(version_number(rest.substr(first + 1, second - first - 1), text));
  version.patch = TOVIK_TRY(version_number(rest.substr(second + 1), text));
  return version;
}

std::vector<WindowSpec> window_table() {
  WindowSpec dropdown{.label = "dropdown",
                      .page = "index.html",
                      .title = "Tovik",
                      .width = 384,
                      .height = 540,
                      .min_width = 384,
                      .min_height = 320,
                      .visible = false,
                      .resizable = false,
                      .decorations = false,
                      .transparent = true,
                      .focus = false,
                      .always_on_top = true,
                      .skip_taskbar = true,
                      .hidden_title = true};
  WindowSpec settings{.label = "settings",
                      .page = "settings.html",
                      .title = "Tovik",
                      .width = 880,
                      .height = 660,
                      .min_width = 720,
                      .min_height = 520,
                      .visible = false,
                      .title_bar_overlay = true,
                      .hidden_title = true};
  WindowSpec debug{.label = "debug",
                   .page = "debug.html",
                   .title = "Tovik activity",
                   .width = 720,
                   .height = 600,
                   .min_width = 520,
                   .min_height = 400,
                   .visible = false,
                   .title_bar_overlay = true,
                   .hidden_title = true};
  return {std::move(dropdown), std::move(settings), std::move(debug)};
}

FixedConfiguration fixed_configuration() {
  FixedConfiguration config;
  config.product_name = "Tovik";
  config.version = "0.1.0";
  config.identifier = "com.tovik.app";
  config.windows = window_table();
  config.content_security_policy = kPolicy;
  config.front_end_folder = "../ui";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.updater.endpoints = {TOVIK_UPDATE_ENDPOINT};
  config.updater.pubkey = TOVIK_UPDATE_PUBKEY;
  return config;
}

std::expected<AppContext, std::string> build_context(AssetTable assets, IconImage icon) {
  AppContext context;
  context.configuration = fixed_configuration();
  context.package.name = context.configuration.product_name;
  context.package.version = TOVIK_TRY(parse_version(context.configuration.version));
  context.package.authors = "Tovik";
  context.package.description = "Tovik, a tended home for your projects.";
  context.package.package_name = "tovik-app";
  context.grants = permission_table();
  context.asset_table = std::move(assets);
  context.window_icon = icon;
  context.shell_page_scripts = {kGlobalInterface};
  return context;
}

std::expected<AppContext, std::string> context_thread_main(AssetTable assets, IconImage icon) {
  return build_context(std::move(assets), icon);
}

std::string_view global_interface_script() { return kGlobalInterface; }

}  // namespace tovik_app_lib
