#include "bridge/sources/devtools/controlled_browser.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

#include "bridge/sources/devtools/endpoint.hpp"
#include "bridge/sources/query_runner.hpp"
#include "common/async/timer.hpp"
#include "common/core/fd.hpp"
#include "common/core/files.hpp"
#include "common/core/text.hpp"
#include "common/json/value.hpp"

namespace bridge::browser {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using applications::VerifiedApplication;
using common::Error;
using common::Result;

namespace {

// The addresses a browser shows before anything was opened in it; the last is
// Chromium's own new-tab page, which replaces its "chrome://newtab/" after a moment.
constexpr std::string_view start_pages[] = {"about:blank", "edge://newtab/", "chrome://newtab/",
                                            "chrome://new-tab-page-third-party/"};

const applications::Verifier& verifier(const ControlledBrowser& browser) {
  static const applications::Verifier helper = platform::verify_application;
  return browser.settings.verify ? browser.settings.verify : helper;
}

asio::awaitable<void> refresh(ControlledBrowser& browser) {
  co_await applications::verify_installation(*browser.application, verifier(browser));
}

bool holds(const VerifiedApplication& application, const platform::Process& process) {
  return application.process && *application.process == process;
}

// The profile folder of one installation below the capture's folder, made
// private to this user; its canonical text.
Result<std::string> prepare_profile(const ControlledBrowser& browser, const Installation& installation) {
  if (!browser.directory.is_absolute()) return Error("the capture folder is not an absolute path");
  const fs::path profile = browser.directory / "browser" / installation.id;
  std::error_code ec;
  fs::create_directories(profile, ec);
  if (ec) return Error("cannot create the browser profile folder").caused_by(ec.message());
  struct stat st {};
  if (::lstat(profile.c_str(), &st) != 0) return common::os_error(errno);
  if (S_ISLNK(st.st_mode)) return Error(std::string(profile_is_link));
  ORVELLA_TRY(common::files::restrict_to_current_user(profile, true));
  const fs::path canonical = fs::canonical(profile, ec);
  if (ec) return Error("cannot resolve the browser profile folder").caused_by(ec.message());
  return common::text::decode_utf8_lossy(canonical.native());
}

// Step one of making sure the browser runs: the first candidate that exists
// and verifies as installed becomes the application.
asio::awaitable<Result<void>> choose_installation(ControlledBrowser& browser) {
  const auto candidates = browser.settings.candidates.empty() ? installations() : browser.settings.candidates;
  for (const auto& installation : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(installation.executable, ec)) continue;
    auto profile = prepare_profile(browser, installation);
    if (!profile.ok()) co_return std::move(profile).error();
    VerifiedApplication application{catalog_entry(installation, std::move(*profile)), {}, std::nullopt, false};
    co_await applications::verify_installation(application, verifier(browser));
    if (application.installed) {
      browser.application = std::move(application);
      co_return common::ok();
    }
  }
  co_return Error(std::string(no_installation));
}

// Starts the verified executable on two fresh ports and waits until the check
// reports its process on the DevTools port chosen.
asio::awaitable<Result<void>> start_browser(ControlledBrowser& browser) {
  auto seen = co_await verifier(browser)(browser.application->entry);
  if (!seen.ok()) co_return std::move(seen).error();
  if (seen->running) co_return Error(std::string(running_without_port));
  if (!seen->executable) co_return Error(std::string(no_executable));
  const fs::path executable(*seen->executable);
  if (!executable.is_absolute() || !executable.has_parent_path() || executable.parent_path() == executable)
    co_return Error("the browser executable is not an absolute path");

  auto debug = reserve_port();
  if (!debug.ok()) co_return std::move(debug).error();
  auto inspector = reserve_port();
  if (!inspector.ok()) co_return std::move(inspector).error();
  common::process::Command command;
  command.program = executable.string();
  command.args = launch_arguments(debug->port, inspector->port, browser.application->entry.isolated_profile);
  command.args.insert(command.args.end(), browser.settings.extra_arguments.begin(),
                      browser.settings.extra_arguments.end());
  command.cwd = executable.parent_path().string();
  command.env_remove.assign(std::begin(platform::removed_variables), std::end(platform::removed_variables));
  const std::uint16_t port = debug->port;
  debug->socket.reset();
  inspector->socket.reset();
  auto child = common::process::spawn(command);
  if (!child.ok()) co_return std::move(child).error();
  // Kept before the wait, so that a browser that never gets ready still ends
  // with this state.
  browser.child = std::move(*child);

  const auto deadline = common::async::Clock::now() + browser.settings.start_limit;
  for (;;) {
    co_await refresh(browser);
    if (const auto& process = browser.application->process) {
      if (process->port != port) co_return Error(std::string(port_mismatch));
      co_return common::ok();
    }
    if (common::async::Clock::now() >= deadline) co_return Error(std::string(not_ready));
    co_await common::async::sleep(browser.settings.start_poll);
  }
}

// Leaves `identity` equal to a process that the check has just reported.
asio::awaitable<Result<void>> ensure_running(ControlledBrowser& browser) {
  if (!browser.application) ORVELLA_CO_TRY(co_await choose_installation(browser));
  if (browser.identity) {
    co_await refresh(browser);
    if (holds(*browser.application, *browser.identity)) co_return common::ok();
    browser.identity.reset();
    browser.used = false;
  }
  co_await refresh(browser);
  if (!browser.application->process) ORVELLA_CO_TRY(co_await start_browser(browser));
  browser.identity = browser.application->process;
  co_return common::ok();
}

// Closes the browser's start tab once the link's tab is open. Its outcome is
// not reported.
asio::awaitable<Result<void>> close_start_tab(ControlledBrowser& browser, const Tab& start) {
  ORVELLA_CO_TRY(co_await check_window_owner(browser, start));
  ORVELLA_CO_TRY(check_page_target(start.address, start.process.port, start.id));
  auto session = co_await cdp::connect_page(start.address, browser.settings.session);
  if (!session.ok()) co_return std::move(session).error();
  co_await refresh(browser);
  Result<void> outcome = Error(std::string(close_refused));
  if (holds(*browser.application, start.process)) {
    common::json::Value params = common::json::Value::object();
    params["targetId"] = start.id;
    auto closed = co_await cdp::command(*session, "Target.closeTarget", std::move(params));
    if (!closed.ok())
      outcome = std::move(closed).error();
    else if (!closed->is_object() || !closed->contains("success") || (*closed)["success"] != true)
      outcome = Error(std::string(close_unconfirmed));
    else
      outcome = common::ok();
  }
  co_await cdp::close(std::move(*session));
  co_return outcome;
}

asio::awaitable<Result<std::string>> create_target(ControlledBrowser& browser, const std::string& link) {
  auto session = co_await verify_endpoint(browser);
  if (!session.ok()) co_return std::move(session).error();
  common::json::Value params = common::json::Value::object();
  params["url"] = link;
  auto created = co_await cdp::command(*session, "Target.createTarget", std::move(params));
  Result<std::string> outcome = Error(std::string(tab_not_created));
  if (!created.ok()) {
    outcome = std::move(created).error();
  } else if (created->is_object()) {
    auto id = created->find("targetId");
    if (id != created->end() && id->is_string()) outcome = id->get<std::string>();
  }
  co_await cdp::close(std::move(*session));
  co_return outcome;
}

}  // namespace

applications::formats::CatalogEntry catalog_entry(const Installation& installation, std::string profile) {
  applications::formats::CatalogEntry entry;
  entry.id = "bridge-browser-" + installation.id;
  entry.title = installation.title;
  entry.windows_exe = installation.windows_exe;
  entry.signer = installation.signer;
  entry.mac_ids = {installation.mac_bundle};
  entry.mac_team = installation.mac_team;
  entry.pinned_executable = common::text::decode_utf8_lossy(installation.executable.native());
  entry.isolated_profile = std::move(profile);
  return entry;
}

asio::awaitable<Result<Tab>> handle_operation(std::string link, ControlledBrowser& browser) {
  auto url = check_web_link(link);
  if (!url.ok()) co_return std::move(url).error();
  const std::string text = url->href();
  ORVELLA_CO_TRY(co_await ensure_running(browser));

  auto listed = co_await list_tabs(browser);
  if (!listed.ok()) co_return std::move(listed).error();
  const bool start_only =
      !browser.used && listed->size() == 1 &&
      std::find(std::begin(start_pages), std::end(start_pages), listed->front().url) != std::end(start_pages);
  std::optional<Tab> start;
  if (!listed->empty()) {
    auto tab = tab_debug_address(*browser.identity, std::move(listed->front()));
    if (!tab.ok()) co_return std::move(tab).error();
    start = std::move(*tab);
  }

  auto created = co_await create_target(browser, text);
  if (!created.ok()) co_return std::move(created).error();
  browser.used = true;

  std::optional<Tab> opened;
  for (int attempt = 0; attempt < browser.settings.tab_attempts && !opened; ++attempt) {
    auto targets = co_await list_tabs(browser);
    if (!targets.ok()) co_return std::move(targets).error();
    auto tabs = collect_page_tabs(*browser.identity, std::move(*targets), false);
    if (!tabs.ok()) co_return std::move(tabs).error();
    for (auto& tab : *tabs) {
      if (tab.id == *created) {
        opened = std::move(tab);
        break;
      }
    }
    if (!opened) co_await common::async::sleep(browser.settings.tab_poll);
  }
  if (!opened) co_return Error(std::string(tab_not_ready));

  if (start_only && start) (void)co_await close_start_tab(browser, *start);
  co_return std::move(*opened);
}

asio::awaitable<Result<std::vector<Target>>> list_tabs(ControlledBrowser& browser) {
  if (!browser.identity || !browser.application) co_return Error(std::string(not_started));
  co_await refresh(browser);
  if (!holds(*browser.application, *browser.identity)) co_return Error(std::string(identity_changed));
  auto listed = co_await devtools::read_list<devtools::Listing::browser>(
      browser.identity->port, devtools::browser_list_cap, browser.settings.endpoint_limit);
  if (!listed.ok()) co_return std::move(listed).error();
  std::vector<Target> pages;
  for (auto& target : *listed)
    if (target.type == "page") pages.push_back(std::move(target));
  co_return pages;
}

asio::awaitable<Result<cdp::CdpSession>> verify_endpoint(const ControlledBrowser& browser) {
  if (!browser.application || !browser.identity) co_return Error(std::string(not_started));
  const applications::formats::CatalogEntry entry = browser.application->entry;
  const platform::Process identity = *browser.identity;
  const applications::Verifier verify = verifier(browser);

  auto seen = co_await verify(entry);
  if (!seen.ok()) co_return std::move(seen).error();
  if (seen->process != identity) co_return Error(std::string(identity_changed));
  auto version = co_await devtools::read_version(identity.port, browser.settings.endpoint_limit);
  if (!version.ok()) co_return std::move(version).error();
  auto address = common::net::Url::parse(version->web_socket_debugger_url);
  if (!address.ok()) co_return std::move(address).error();
  if (address->host() != "127.0.0.1" || address->port() != identity.port)
    co_return Error(std::string(address_not_ours));
  auto session = co_await cdp::connect(version->web_socket_debugger_url, cdp::EndpointKind::browser,
                                       browser.settings.session);
  if (!session.ok()) co_return std::move(session).error();
  auto again = co_await verify(entry);
  if (!again.ok()) co_return std::move(again).error();
  if (again->process == identity) co_return std::move(*session);
  co_await cdp::close(std::move(*session));
  co_return Error(std::string(process_changed));
}

asio::awaitable<Result<void>> check_window_owner(ControlledBrowser& browser, const Tab& tab) {
  if (!browser.identity || *browser.identity != tab.process) co_return Error(std::string(window_not_ours));
  if (!browser.application) co_return Error(std::string(disconnected));
  co_await refresh(browser);
  if (!holds(*browser.application, tab.process)) co_return Error(std::string(process_changed));
  co_return check_page_target(tab.address, browser.application->process->port, tab.id);
}

Result<std::vector<Tab>> collect_page_tabs(const ControlledBrowser& browser, std::vector<Target> targets) {
  if (!browser.identity) return Error(std::string(not_started));
  return collect_page_tabs(*browser.identity, std::move(targets), true);
}

Result<ReservedPort> reserve_port() {
  common::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return common::os_error(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return common::os_error(errno);
  if (::listen(s.get(), 1) != 0) return common::os_error(errno);
  socklen_t n = sizeof a;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &n) != 0) return common::os_error(errno);
  return ReservedPort{std::move(s), ntohs(a.sin_port)};
}

}  // namespace bridge::browser
