#include "desktop/app/desktop_main.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "bridge/link/agent/run.hpp"
#include "bridge/link/gateway/dom_connection.hpp"
#include "bridge/workspace/sessions/session.hpp"
#include "common/core/paths.hpp"
#include "desktop/runtime/autostart.hpp"
#include "desktop/runtime/desktop.hpp"
#include "desktop/runtime/product.hpp"

namespace desktop::app {

namespace {

namespace asio = boost::asio;
using runtime::Desktop;

// The fixed description of the program the shell is built from.
struct Context {
  std::string app_id;
  std::string product_name;
  std::string version;
};

Context generate_context() {
  return Context{std::string(kAppId), std::string(kProductName), std::string(kVersion)};
}

// Builds the context on a thread with an 8 MiB stack, as the shell's set-up code needs.
common::Result<Context> context_on_big_stack() {
  struct Job {
    Context context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread{};
  if (rc == 0)
    rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          static_cast<Job*>(p)->context = generate_context();
          return nullptr;
        },
        &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return common::fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

class AgentShell : public bridge::agent::Shell {
public:
  explicit AgentShell(std::shared_ptr<desktop::Shell> shell) : shell_(std::move(shell)) {}
  void show_panel() override {
    if (shell_) shell_->show_panel();
  }

private:
  std::shared_ptr<desktop::Shell> shell_;
};

runtime::AgentLauncher agent_launcher(asio::any_io_executor executor) {
  std::shared_ptr<bridge::session::SessionStarter> sessions = std::make_shared<bridge::session::Starter>(executor);
  std::shared_ptr<bridge::gateway::DomServer> dom = std::make_shared<bridge::gateway::DomConnectionServer>(sessions);
  return [sessions, dom](runtime::AgentStart s) -> asio::awaitable<void> {
    bridge::agent::Inputs in{std::make_shared<AgentShell>(s.shell),
                             std::move(s.identity),
                             std::move(s.data_dir),
                             std::move(s.status),
                             std::move(s.commands),
                             std::move(s.stop),
                             {},
                             sessions,
                             dom,
                             {}};
    return bridge::agent::run(std::move(in));
  };
}

// The application shell over GApplication: the event loop, the unique name on
// the session bus and the URI launcher. The panel window belongs to the GUI;
// until it is there the panel calls find no window.
class GioShell : public desktop::Shell, public std::enable_shared_from_this<GioShell> {
public:
  GioShell(GApplication* app, GMainLoop* loop) : app_(app), loop_(loop) {}

  void set_desktop(std::shared_ptr<Desktop> d) { desktop_ = std::move(d); }
  int exit_code() const { return exit_code_; }

  void show_panel() override {}
  void hide_panel() override {}
  std::optional<bool> panel_visible() override { return std::nullopt; }
  std::optional<bool> panel_always_on_top() override { return std::nullopt; }

  void request_exit(int code) override {
    struct Call {
      std::weak_ptr<GioShell> shell;
      int code;
    };
    g_main_context_invoke_full(
        g_main_loop_get_context(loop_), G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* call = static_cast<Call*>(p);
          if (auto s = call->shell.lock()) s->exit_requested(call->code);
          return G_SOURCE_REMOVE;
        },
        new Call{weak_from_this(), code}, [](gpointer p) { delete static_cast<Call*>(p); });
  }

  common::Result<void> open_uri(const std::string& uri) override {
    std::string target = uri;
    if (!uri.empty() && uri[0] == '/') {
      GFile* file = g_file_new_for_path(uri.c_str());
      gchar* u = g_file_get_uri(file);
      target = u;
      g_free(u);
      g_object_unref(file);
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
      std::string message = error ? error->message : "cannot open";
      g_clear_error(&error);
      return common::fail(message);
    }
    return common::ok();
  }

  // On the loop's thread: an exit request, held back until the bridge has stopped.
  void exit_requested(int code) {
    if (!desktop_ || desktop_->on_exit_requested()) {
      exit_code_ = code;
      g_main_loop_quit(loop_);
    }
  }

private:
  GApplication* app_;
  GMainLoop* loop_;
  std::shared_ptr<Desktop> desktop_;
  int exit_code_ = 0;
};

gboolean on_signal(gpointer p) {
  static_cast<GioShell*>(p)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

// The asynchronous runtime: two threads over one io_context.
class Runtime {
public:
  Runtime() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `aw` to its end on the runtime, blocking the caller.
  void block_on(asio::awaitable<void> aw) {
    std::promise<void> done;
    asio::co_spawn(io_, std::move(aw), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
  }

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace

int desktop_main(int argc, char** argv) {
  auto parsed = parse_options(std::vector<std::string>(argv, argv + argc), process_environment);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
    return exit->status;
  }
  Options options = std::get<Options>(std::move(parsed));

  auto context = context_on_big_stack();
  if (!context.ok()) {
    std::fprintf(stderr, "%s\n", context.error().message().c_str());
    return 101;
  }

  GApplication* app = g_application_new(context->app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    std::fprintf(stderr, "%s: %s\n", texts::kCannotStart.data(), error ? error->message : "unknown error");
    g_clear_error(&error);
    g_object_unref(app);
    return 101;
  }
  if (g_application_get_is_remote(app)) {
    // The running instance shows its panel; nothing here touches the data folder.
    g_application_activate(app);
    if (GDBusConnection* bus = g_application_get_dbus_connection(app)) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(app);
    return 0;
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int code = 0;
  {
    Runtime rt;
    auto shell = std::make_shared<GioShell>(app, loop);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer p) {
                       static_cast<GioShell*>(p)->show_panel();
                     }),
                     shell.get());

    runtime::LoadInputs in;
    in.options = options;
    in.shell = shell;
    if (auto facility = XdgLaunchAtLogin::for_this_program(); facility.ok())
      in.launch_at_login = std::make_shared<XdgLaunchAtLogin>(std::move(*facility));
    in.launcher = agent_launcher(rt.executor());
    in.executor = rt.executor();
    in.config_dir = []() -> common::Result<std::filesystem::path> {
      auto dir = common::paths::config_dir();
      if (!dir.ok()) return std::move(dir).error();
      return *dir / std::string(kAppId);
    };
    in.console_err = [](std::string_view line) { std::cerr << line << std::flush; };
    auto desktop = Desktop::load(std::move(in));
    if (!desktop.ok()) {
      std::fprintf(stderr, "%s\n", desktop.error().message().c_str());
      g_main_loop_unref(loop);
      g_object_unref(app);
      return 1;
    }
    shell->set_desktop(*desktop);
    if (!options.autostart) shell->show_panel();
    if ((*desktop)->configured()) rt.block_on((*desktop)->start_at_launch((*desktop)->server()));

    const guint sources[] = {g_unix_signal_add(SIGTERM, on_signal, shell.get()),
                             g_unix_signal_add(SIGINT, on_signal, shell.get()),
                             g_unix_signal_add(SIGHUP, on_signal, shell.get())};
    g_main_loop_run(loop);
    for (guint s : sources) g_source_remove(s);
    code = shell->exit_code();
    shell->set_desktop(nullptr);
  }
  g_main_loop_unref(loop);
  g_object_unref(app);
  return code;
}

}  // namespace desktop::app
