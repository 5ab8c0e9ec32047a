#include "app/gtk_app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app/configuration.hpp"
#include "app/dispatch.hpp"
#include "app/embedded_assets.hpp"
#include "app/gtk_shell.hpp"
#include "app/gtk_tray.hpp"
#include "app/mcp_setup.hpp"
#include "app/startup.hpp"
#include "app/tending_commands.hpp"
#include "app/tray.hpp"
#include "core/try.hpp"

namespace tovik_app_lib {

namespace {

constexpr int kStartupFailure = 101;
constexpr std::size_t kContextStack = 8u << 20;  // 8 MiB

struct ContextJob {
  AssetTable assets;
  std::optional<std::expected<AppContext, std::string>> result;
};

void* context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->result = context_thread_main(std::move(job->assets));
  } catch (const std::exception& error) {
    job->result = std::unexpected(std::string(error.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}

// The context, built on a thread of its own with an 8 MiB stack; none after
// start-up has been reported as failed.
std::optional<AppContext> build_context_on_thread() {
  ContextJob job{embedded_assets(), std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n",
                 std::strerror(started), started);
    return std::nullopt;
  }
  pthread_setname_np(thread, "tovik-make-ctx");
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "the generated context failed during its creation: %s\n",
                 job.result ? job.result->error().c_str() : "no context");
    return std::nullopt;
  }
  return std::move(**job.result);
}

std::filesystem::path executable_dir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

std::expected<std::unique_ptr<GtkTray>, std::string> build_tray(CommandContext& commands) {
  return GtkTray::create(tray_icon_png(),
                         TrayHandlers{
                             .on_icon =
                                 [&commands](const TrayIconEvent& event) {
                                   on_tray_icon_event(commands, event);
                                 },
                             .on_menu =
                                 [&commands](std::string_view item) {
                                   on_tray_menu_event(commands, item);
                                 },
                         });
}

std::expected<std::unique_ptr<Running>, std::string> setup(std::shared_ptr<GtkShell> shell) {
  auto running = std::make_unique<Running>(Running{start(shell), nullptr, nullptr});
  running->commands = std::make_unique<CommandContext>(CommandContext{*shell, running->started.state});
  CommandContext& commands = *running->commands;
  AppState& state = running->started.state;
  shell->set_handlers(GtkShell::Handlers{
      .invoke = [&commands](std::string_view name, const tovik_core::json::Value& args) {
        return invoke_handler(commands, name, args);
      },
      .opener_roots = [&state]() {
        std::vector<std::filesystem::path> roots;
        if (auto store = state.store->lock()) {
          for (const auto& tree : (**store).trees) roots.push_back(tree.root);
        }
        return roots;
      },
  });
  running->tray = TOVIK_TRY(build_tray(commands));

  // Installs or updates the agent tool server and registers it, once.
  try {
    std::thread(mcp_setup::agent_setup_thread_main, std::shared_ptr<Shell>(shell)).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return running;
}

int run() {
  auto context = build_context_on_thread();
  if (!context) return kStartupFailure;

  g_set_prgname("tovik-app");
  g_set_application_name("Tovik");
  if (!gtk_init_check(nullptr, nullptr)) {
    // Started from a terminal or a service without a desktop: say where it runs.
    std::fprintf(stderr,
                 "error while running tovik: cannot open the display\n"
                 "tovik-app is a desktop program: start it from a desktop session that has a tray "
                 "(see README). To run every test without a display: bash scripts/test.sh\n");
    return kStartupFailure;
  }
  auto shell = GtkShell::create(std::move(*context), executable_dir());

  // The windows exist and the event loop has not run yet, so no page
  // request is handled before set-up is done.
  auto running = setup(shell);
  if (!running) {
    // The program is reached only through its icon: without one it stops.
    std::fprintf(stderr, "%s\n", running.error().c_str());
    return kStartupFailure;
  }

  const int status = shell->run();
  // An undo the user asked for is carried out before the program ends, after
  // whatever the daemon is in the middle of.
  if (undos_pending((*running)->started.state)) (*running)->started.daemon->stop();
  std::fflush(nullptr);
  // Nothing else is saved at exit (every change was saved when made), and
  // the daemon's threads and the web processes end with the process.
  std::_Exit(status);
}

}  // namespace tovik_app_lib
