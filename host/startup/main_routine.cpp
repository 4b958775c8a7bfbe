#include "host/startup/main_routine.hpp"

#include <cstdlib>

#include <boost/asio/thread_pool.hpp>

#include "common/net/http.hpp"
#include "common/x11/display_loss.hpp"
#include "host/startup/banner.hpp"
#include "host/startup/identity.hpp"
#include "host/startup/print_link.hpp"
#include "host/startup/stdin_watchdog.hpp"
#include "host/startup/window_list.hpp"
#include "platform/capture_sources.hpp"
#include "platform/host_platform.hpp"

namespace startup {
namespace {

namespace asio = boost::asio;

// How long a release of held input on the way out (a stop's) may hold up the exit.
constexpr auto kReleaseBeforeExitLimit = std::chrono::milliseconds(500);

// Room for the long desktop jobs (a wake's pauses, a paste) beside the signalling.
constexpr int kWorkerThreads = 4;

void log_platform_event(bool warn, std::string_view message, std::vector<tandry_platform::LogField> fields) {
  const auto level = warn ? common::log::Level::Warn : common::log::Level::Info;
  if (fields.size() >= 2) {
    common::log::write(level, common::log::kPlatform, message,
                    {{fields[0].name, fields[0].value}, {fields[1].name, fields[1].value}});
  } else if (fields.size() == 1) {
    common::log::write(level, common::log::kPlatform, message, {{fields[0].name, fields[0].value}});
  } else {
    common::log::write(level, common::log::kPlatform, message);
  }
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

asio::awaitable<common::Result<std::optional<int>>> run(cli::CliArgs args, SignalingRunner signaling,
                                                        HostStop& stop) {
  if (args.accessibility_status || args.request_accessibility)
    co_return common::fail("Accessibility permission checks are only supported on macOS");
  if (args.list_apps) {
    auto desktop = tandry_platform::system_desktop();
    co_return std::optional<int>(list_apps(*desktop, args.json, args.output, args.print_link, args.mode, args.app));
  }
  auto loaded = config::HostConfig::load(args.config);
  if (!loaded.ok()) co_return std::move(loaded).error();
  const config::HostConfig cfg = std::move(loaded).value();
  auto made = common::net::HttpClient::create();
  if (!made.ok()) co_return std::move(made).error();
  common::net::HttpClient client = std::move(made).value();
  if (args.print_link) co_return std::optional<int>(co_await print_link(args, cfg, client));

  // The host's one worker pool: the platform's blocking desktop work, the data channels' and
  // the signalling, handed down through the platform. Declared first, it is joined last.
  asio::thread_pool workers(kWorkerThreads);
  // The process's one held-input record and its way to the desktop.
  auto platform = std::make_shared<tandry_platform::HostPlatform>(
      std::make_shared<tandry_platform::InputState>(), tandry_platform::system_backends(log_platform_event),
      workers.get_executor());
  // A lost X server ends host mode as the end of standard input does, but with status 1 and
  // nothing to release: the held keys and buttons went with the server. Its line is out by then.
  common::x11::on_display_loss([](const std::string&) { end_host(1); });
  // From here SIGTERM and SIGINT stop host mode as the end of standard input does.
  stop.arm([platform] { platform->release_all_blocking(kReleaseBeforeExitLimit); });
  // Whichever way this run returns, the stop lets go of the platform first, so that the platform
  // ends here, before the pool it was handed (and never among the static destructors).
  struct Disarm {
    HostStop& stop;
    ~Disarm() { stop.disarm(); }
  } disarm{stop};
  std::optional<StdinWatchdog> watchdog;
  if (args.exit_on_stdin_close) {
    auto started = StdinWatchdog::start([&stop] { stop.request_and_finish("standard input ended"); });
    if (!started.ok()) co_return std::move(started).error();
    watchdog.emplace(std::move(*started));
  }
  const char* filter = std::getenv("TANDRY_LOG");
  common::log::init(filter ? std::optional<std::string>(filter) : std::nullopt, env_text("NO_COLOR").empty());
  common::log::info(common::log::kHost, "Starting QvTandry headless host", {{"version", cli::kVersion}});

  const auto user = current_os_user();
  const std::string host_identity = co_await identity::resolve_host_identity(
      args.personal_device, cfg, user, cfg.identity.metadata_timeout_secs, client);
  if (host_identity.empty() && (args.personal_device || cfg.identity.cloud_instance_isolation))
    co_return common::fail("Cannot create a connection record without a host identity");

  auto credentials = co_await identity::obtain_credentials(cfg, client, host_identity, args.reset_credentials);
  if (!credentials.ok()) co_return std::move(credentials).error();
  print_banner(credentials->record);

  // The stop reaches the signalling side through a watched flag; the sender lives with the stop's
  // request, which may come from any thread at any time.
  auto stop_flag = common::async::watch(false);
  auto stop_sender = std::make_shared<common::async::WatchSender<bool>>(std::move(stop_flag.sender));
  if (!stop.begin_sessions([stop_sender] { stop_sender->send(true); })) stop.finish();
  auto signaling_side = signaling(cfg, credentials->desk_user_uuid, credentials->desk_user_password, platform,
                                  std::move(stop_flag.receiver));
  auto ended = co_await std::move(signaling_side);
  // Its sessions are closed: the stop ends here, before its deadline.
  if (stop.stopping()) stop.finish();
  ORVELLA_CO_TRY(std::move(ended));
  co_return std::optional<int>();
}

}  // namespace startup
