/*
 * Builds the app's fixed start-up context: product identity, version, window table, content
 * security policy, front-end folder, bundle icons, updater settings, a window icon drawn in code,
 * and the script injected into every page. build_context puts these together from
 * fixed_configuration and parse_version, and fails only if the fixed version text does not parse;
 * context_thread_main simply forwards to it. The injected script is the page side of the request
 * channel. It posts JSON requests through a WebKit script message handler, unwraps {ok}/{err}
 * replies into resolved values or plain-text rejections, and exposes __tovikDeliver to pass events
 * to the page's listeners.
 */
#include "app/configuration.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "core/try.hpp"

// Settings of the build: the maker's update host and signing key.
#ifndef TOVIK_UPDATE_ENDPOINT
#define TOVIK_UPDATE_ENDPOINT \
  "https://updates.tovik.app/updates/{{target}}/{{arch}}/{{current_version}}"
#endif
#ifndef TOVIK_UPDATE_PUBKEY
// Each updater setting can be replaced by defining its macro at build time; these values apply
// only when the macro is undefined.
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

// Accepts only a part made wholly of decimal digits that fits a u64, with no leading zero unless
// the part is "0" itself. "01", "" and "1a" fail, since for "1a" from_chars stops before the end.
// The error quotes the whole version text, not just the failing part.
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

// All three windows start hidden. The dropdown is a fixed-size, borderless, transparent panel that
// stays on top, stays off the taskbar and does not take focus. Settings and debug set only their
// sizes, minimum sizes and title-bar overlay, and leave every other field at WindowSpec's
// defaults.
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

IconImage default_window_icon() {
  static constexpr int kSide = 32;
  struct Colour {
    unsigned char r, g, b;
  };
  // Drawn once; the shell is handed the pixels themselves.
  static const auto pixels = [] {
    // 32×32 RGBA, 4096 bytes, zero-filled, so any pixel never put stays fully transparent.
    std::array<unsigned char, kSide * kSide * 4> out{};
    const auto put = [&](int x, int y, Colour c) {
      // Row-major, four bytes per pixel: pixel (3,2) starts at byte (2*32+3)*4 = 268.
      unsigned char* p = &out[static_cast<std::size_t>(y * kSide + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    };
    const auto inside = [](double x, double y, double cx, double cy, double r) {
      return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
    };
    constexpr Colour forest{0x1c, 0x35, 0x27}, disc{0x23, 0x40, 0x2f}, trunk{0x51, 0x4d, 0x39},
        deep{0x3f, 0x6b, 0x47}, light{0x6e, 0xa0, 0x77}, highlight{0xcc, 0xe2, 0xc6},
        gold{0xa2, 0x99, 0x4b};
    constexpr double kCorner = 5;
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const double px = x + 0.5, py = y + 0.5;
        // The rounded corners stay transparent.
        const double cx = std::clamp(px, kCorner, kSide - kCorner);
        const double cy = std::clamp(py, kCorner, kSide - kCorner);
        if (!inside(px, py, cx, cy, kCorner)) continue;
        // Layers are painted in order, and later puts overwrite earlier ones: background, then the
        // trunk, then the canopy, which covers the trunk's top row where the two meet.
        put(x, y, inside(px, py, 16, 13, 11) ? disc : forest);
        if (x >= 15 && x <= 16 && y >= 18 && y <= 25) put(x, y, trunk);
        if (inside(px, py, 16, 12, 7)) {
          // Lit from the upper left: lighter there, deeper to the lower right.
          const double t = std::clamp((px - 9 + py - 5) / 28.0, 0.0, 1.0);
          const auto mix = [t](unsigned char a, unsigned char b) {
            return static_cast<unsigned char>(a + (b - a) * t + 0.5);
          };
          put(x, y, {mix(light.r, deep.r), mix(light.g, deep.g), mix(light.b, deep.b)});
        }
      }
    }
    // Drawn after the loop so these few pixels sit over the canopy.
    for (const auto& [x, y] : {std::pair{12, 8}, {13, 8}, {12, 9}}) put(x, y, highlight);
    for (const auto& [x, y] : {std::pair{20, 8}, {20, 9}}) put(x, y, gold);
    return out;
  }();
  return IconImage{pixels, kSide, kSide};
}

std::expected<AppContext, std::string> build_context(AssetTable assets) {
  AppContext context;
  context.configuration = fixed_configuration();
  context.package.name = context.configuration.product_name;
  // The only step that can fail: the fixed version text must parse as major.minor.patch.
  context.package.version = TOVIK_TRY(parse_version(context.configuration.version));
  context.package.authors = "Tovik";
  context.package.description = "Tovik, a tended home for your projects.";
  context.package.package_name = "tovik-app";
  context.grants = permission_table();
  context.asset_table = std::move(assets);
  context.window_icon = default_window_icon();
  context.shell_page_scripts = {kGlobalInterface};
  return context;
}

std::expected<AppContext, std::string> context_thread_main(AssetTable assets) {
  return build_context(std::move(assets));
}

// The same text that build_context places in shell_page_scripts.
std::string_view global_interface_script() { return kGlobalInterface; }

}  // namespace tovik_app_lib
