#include "desktop/app/desktop_main.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "bridge/formats/applications.hpp"
#include "bridge/formats/log.hpp"
#include "bridge/link/agent/run.hpp"
#include "bridge/link/gateway/dom_connection.hpp"
#include "bridge/workspace/sessions/session.hpp"
#include "common/core/glib.hpp"
#include "common/core/log.hpp"
#include "common/core/paths.hpp"
#include "common/x11/display_loss.hpp"
#include "desktop/app/gui_shell.hpp"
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
                             bridge::applications::formats::catalog(),
                             sessions,
                             dom,
                             {}};
    return bridge::agent::run(std::move(in));
  };
}

gboolean on_signal(gpointer p) {
  static_cast<GuiShell*>(p)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

// SIGTERM, SIGINT and SIGHUP as exit requests, for as long as the object lives.
class SignalSources {
public:
  explicit SignalSources(GuiShell* shell)
      : ids_{g_unix_signal_add(SIGTERM, on_signal, shell), g_unix_signal_add(SIGINT, on_signal, shell),
             g_unix_signal_add(SIGHUP, on_signal, shell)} {}
  ~SignalSources() {
    for (guint id : ids_) g_source_remove(id);
  }
  SignalSources(const SignalSources&) = delete;
  SignalSources& operator=(const SignalSources&) = delete;

private:
  guint ids_[3];
};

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

// The desktop's log, with the bridge's lines under its target: one text line
// per event on standard error (standard output keeps what the console shows),
// filtered by the filter variable the host reads too, and without colours when
// NO_COLOR is set. Started once this process is the running instance.
void start_log() {
  const char* filter = std::getenv("TANDRY_LOG");
  const char* no_colour = std::getenv("NO_COLOR");
  const bool colour = no_colour == nullptr || *no_colour == '\0';
  const bool readable = filter != nullptr && common::log::Filter::parse(filter).has_value();
  common::log::init(std::string(readable ? filter : bridge::log::kDefaultFilter),
                    std::make_shared<spdlog::sinks::stderr_color_sink_mt>(colour ? spdlog::color_mode::automatic
                                                                                 : spdlog::color_mode::never));
}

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

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s: cannot open the display\n", texts::kCannotStart.data());
    return 101;
  }
  // Released at every exit, the loop before the application.
  const common::glib::Ptr<GApplication> owned_app(
      G_APPLICATION(gtk_application_new(context->app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS)));
  GApplication* app = owned_app.get();
  common::glib::ErrorSlot error;
  if (!g_application_register(app, nullptr, error.out())) {
    std::fprintf(stderr, "%s: %s\n", texts::kCannotStart.data(), error.get() ? error.get()->message : "unknown error");
    return 101;
  }
  if (g_application_get_is_remote(app)) {
    // The running instance shows its panel; nothing here touches the data folder.
    g_application_activate(app);
    if (GDBusConnection* bus = g_application_get_dbus_connection(app)) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return 0;
  }

  start_log();

  const common::glib::Ptr<GMainLoop> owned_loop(g_main_loop_new(nullptr, FALSE));
  GMainLoop* loop = owned_loop.get();
  int code = 0;
  {
    Runtime rt;
    auto shell = std::make_shared<GuiShell>(loop);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer p) {
                       static_cast<GuiShell*>(p)->show_panel();
                     }),
                     shell.get());
    // From here a termination signal is an exit request, also while set-up runs.
    SignalSources signals(shell.get());
    // So is a lost X server: GTK's connection then fails its calls instead of ending the
    // process, and the exit waits for the bridge as a quit does, ending with status 1.
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr && GDK_IS_X11_DISPLAY(display))
      common::x11::survive_display_loss(gdk_x11_display_get_xdisplay(display));
    common::x11::on_display_loss([weak = std::weak_ptr<GuiShell>(shell)](const std::string&) {
      if (auto self = weak.lock()) self->request_exit(1);
    });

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
      return 1;
    }
    shell->set_desktop(*desktop);
    if (auto built = shell->build(g_application_get_dbus_connection(app)); !built.ok()) {
      std::fprintf(stderr, "%s: %s\n", texts::kCannotStart.data(), built.error().message().c_str());
      shell->set_desktop(nullptr);
      shell->close();
      return 1;
    }
    if (!options.autostart) shell->show_panel_at_start();
    if ((*desktop)->configured()) rt.block_on((*desktop)->start_at_launch((*desktop)->server()));

    g_main_loop_run(loop);
    shell->set_desktop(nullptr);
    shell->close();
    code = shell->exit_code();
  }
  // A server lost while the windows were taken down still fails the run.
  if (code == 0 && common::x11::display_lost()) code = 1;
  return code;
}

}  // namespace desktop::app
