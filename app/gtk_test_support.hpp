// What the GTK tests share: running the main loop until something happens,
// with a limit, and running a script in a page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "core/test_support.hpp"

namespace tovik_app_lib::gtk_test {

using tovik_core::testing::PATIENCE;

// Runs the main loop until DONE holds or TIMEOUT passes; whether DONE held.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = PATIENCE) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Wakes the loop every 10 ms so the deadline is checked.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

inline void spin_for(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  spin_until([&] { return std::chrono::steady_clock::now() >= until; }, time * 2);
}

// Runs BODY as the body of an async function in VIEW's page and returns its
// result as JSON text ("null" for undefined), or the failure's text.
inline std::expected<std::string, std::string> run_js(WebKitWebView* view, const std::string& body,
                                                      std::chrono::milliseconds timeout = PATIENCE) {
  struct Outcome {
    bool done = false;
    std::expected<std::string, std::string> value;
  };
  auto* outcome = new Outcome;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          out->value = std::unexpected(std::string(error->message));
          g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          out->value = json != nullptr ? std::string(json) : std::string("null");
          g_free(json);
          g_object_unref(value);
        }
        out->done = true;
      },
      outcome);
  if (!spin_until([&] { return outcome->done; }, timeout)) {
    // The callback may still come; the outcome is left to it.
    return std::unexpected(std::string("timed out"));
  }
  auto value = std::move(outcome->value);
  delete outcome;
  return value;
}

}  // namespace tovik_app_lib::gtk_test
