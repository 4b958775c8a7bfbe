#include "bridge/workspace/capture/launch.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "bridge/sources/devtools/browser.hpp"
#include "bridge/sources/devtools/controlled_browser.hpp"
#include "bridge/sources/query_runner.hpp"
#include "bridge/workspace/capture/attach.hpp"
#include "bridge/workspace/capture/context.hpp"
#include "bridge/workspace/session_windows/focus.hpp"
#include "common/async/blocking.hpp"
#include "common/async/timer.hpp"
#include "common/process/process.hpp"

namespace bridge::application_capture {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using applications::TabEntry;
using common::Error;
using common::Result;

namespace {

const applications::Verifier& verifier(const CaptureContext& context) {
  static const applications::Verifier helper = platform::verify_application;
  const applications::Verifier& own = context.settings->launch.verify;
  return own ? own : helper;
}

asio::awaitable<void> focus_window(CaptureContext& context, std::uint32_t pid) {
  const WindowFocus& own = context.settings->launch.focus;
  if (own) {
    co_await own(pid);
    co_return;
  }
  auto focus = [pid] { (void)session::windows::focus_process_window(pid); };
  if (context.blocking) {
    auto focused = co_await common::async::run_blocking(context.blocking->get_executor(), std::move(focus));
    (void)focused;
  } else {
    focus();
  }
}

// Starts the application's executable on two fresh ports of its own and waits
// until the check sees the new instance on the debug port chosen.
asio::awaitable<Result<void>> start_application(CaptureContext& context) {
  const LaunchSettings& settings = context.settings->launch;
  applications::VerifiedApplication& application = context.application;
  auto seen = co_await verifier(context)(application.entry);
  if (!seen) co_return std::move(seen).error();
  if (seen->running) co_return Error(std::string(browser::running_without_port));
  if (!seen->executable) co_return Error(std::string(browser::no_executable));
  // Never a name looked up in a search path.
  const fs::path executable(*seen->executable);
  if (!executable.is_absolute() || executable.filename().empty())
    co_return Error("the application executable is not an absolute path");

  auto debug = browser::reserve_port();
  if (!debug) co_return std::move(debug).error();
  auto inspector = browser::reserve_port();
  if (!inspector) co_return std::move(inspector).error();
  const std::uint16_t port = debug->port;
  std::vector<std::string> arguments =
      browser::launch_arguments(port, inspector->port, application.entry.isolated_profile);
  arguments.insert(arguments.end(), settings.extra_arguments.begin(), settings.extra_arguments.end());
  debug->socket.reset();
  inspector->socket.reset();

  const std::vector<std::string> removed(std::begin(platform::removed_variables),
                                         std::end(platform::removed_variables));
  auto started = common::process::launch_detached(executable.string(), arguments,
                                                  executable.parent_path().string(), removed);
  if (!started) co_return std::move(started).error();

  const auto deadline = common::async::Clock::now() + settings.start_limit;
  for (;;) {
    co_await applications::verify_installation(application, verifier(context));
    if (application.process) break;
    if (common::async::Clock::now() >= deadline) co_return Error(std::string(browser::not_ready));
    co_await common::async::sleep(settings.start_poll);
  }
  if (application.process->port != port) co_return Error(std::string(browser::port_mismatch));
  co_return common::ok();
}

}  // namespace

std::vector<TabEntry> replace_application_tabs(std::vector<TabEntry> tabs, const std::set<std::string>& opened,
                                               std::vector<TabEntry> mapped) {
  std::vector<TabEntry> out;
  out.reserve(tabs.size() + mapped.size());
  for (TabEntry& tab : tabs)
    if (opened.contains(tab.id)) out.push_back(std::move(tab));
  for (TabEntry& tab : mapped) out.push_back(std::move(tab));
  return out;
}

asio::awaitable<Result<void>> launch_and_attach(CaptureContext& context, const ViewerSender& viewer) {
  const LaunchSettings& settings = context.settings->launch;
  // 1. The viewer waits.
  Value connecting{{"message", std::string(waiting_for_window)}, {"state", "connecting"}, {"type", "state"}};
  auto told = co_await send_to_viewer(context, viewer, std::move(connecting));
  if (!told) co_return std::move(told).error();

  // 2-3. A verified instance, or one started now.
  co_await applications::verify_installation(context.application, verifier(context));
  if (!context.application.process) {
    auto started = co_await start_application(context);
    if (!started) co_return std::move(started).error();
  }

  // 4. Still that process: its window comes to the front.
  const platform::Process identity = *context.application.process;
  auto same = co_await process_check(context)(identity);
  if (!same) co_return std::move(same).error();
  if (!*same) co_return Error(std::string(restore_refused));
  co_await focus_window(context, identity.pid);

  // 5. Its pages, mapped to windows.
  auto mapping = applications::map_targets_to_windows(context.application, settings.map_pause, settings.mapping);
  auto mapped = co_await common::async::with_timeout(settings.map_limit, std::move(mapping));
  if (!mapped) co_return Error(std::string(window_wait_timed_out));
  if (!*mapped) co_return std::move(*mapped).error();
  if ((*mapped)->empty()) co_return Error(std::string(window_wait_timed_out));

  // 6-7. The application part of the list replaced, its first page attached.
  std::vector<TabEntry> entries = std::move(**mapped);
  std::string first = entries.front().id;
  context.tabs = replace_application_tabs(std::move(context.tabs), context.opened, std::move(entries));
  co_return co_await attach_or_restore(context, std::move(first), viewer);
}

}  // namespace bridge::application_capture
