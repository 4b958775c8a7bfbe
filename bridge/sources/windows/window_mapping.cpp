#include "bridge/sources/windows/window_mapping.hpp"

#include <set>
#include <utility>

#include "bridge/sources/devtools/browser.hpp"
#include "bridge/sources/devtools/endpoint.hpp"
#include "bridge/sources/query_runner.hpp"
#include "common/async/timer.hpp"
#include "common/core/text.hpp"
#include "common/json/json.hpp"

namespace bridge::applications {
namespace {

using common::json::Value;

struct PageWindow {
  std::string key;
  bool visible = false;
  bool unknown = false;
};

// "Browser.getWindowForTarget" and the probe on one page's connection.
boost::asio::awaitable<common::Result<PageWindow>> look_up_window(cdp::CdpSession& session, const std::string& id) {
  std::string method = "Browser.getWindowForTarget";
  Value params = {{"targetId", id}};
  auto found = co_await cdp::optional_command(session, std::move(method), std::move(params));
  if (!found.ok()) co_return found.error();
  PageWindow page;
  bool minimized = false;
  if (found->is_null()) {
    page.unknown = true;
    page.key = id;
  } else {
    const Value* window_id = found->is_object() && found->contains("windowId") ? &(*found)["windowId"] : nullptr;
    if (!window_id || !(window_id->is_number_unsigned() ||
                        (window_id->is_number_integer() && window_id->get<std::int64_t>() >= 0)))
      co_return common::fail("invalid browser window id");
    page.key = "window:" + std::to_string(window_id->get<std::uint64_t>());
    const auto bounds = found->find("bounds");
    if (bounds != found->end() && bounds->is_object()) {
      const auto state = bounds->find("windowState");
      minimized = state != bounds->end() && state->is_string() && state->get<std::string>() == "minimized";
    }
  }
  std::string probe = visibility_probe(!page.unknown);
  auto shown = co_await cdp::evaluate(session, std::move(probe));
  if (!shown.ok()) co_return shown.error();
  page.visible = shown->is_boolean() && shown->get<bool>() && !minimized;
  co_return page;
}

}  // namespace

std::string visibility_probe(bool window_known) {
  std::string probe =
      "window.top===window && document.visibilityState==='visible' && innerWidth>0 && innerHeight>0 && (!";
  probe += window_known ? "false" : "true";
  probe += " || document.hasFocus())";
  return probe;
}

boost::asio::awaitable<common::Result<WindowMapping>> map_pages_once(const VerifiedApplication& application,
                                                                     bool tolerate_unconfirmed,
                                                                     MappingSettings settings) {
  if (!application.process) co_return common::fail(application.reason);
  const platform::Process& process = *application.process;
  auto targets = co_await devtools::read_list<devtools::Listing::application>(
      process.port, devtools::application_list_cap, settings.list_limit);
  if (!targets.ok()) co_return targets.error();

  WindowMapping mapping;
  for (const auto& target : *targets)
    if (target.type == "page") mapping.target_ids.push_back(target.id);

  std::set<std::string> windows;
  bool unknown_window = false;
  for (auto& target : *targets) {
    if (target.type != "page" || !target.web_socket_debugger_url) continue;
    const std::string& address = *target.web_socket_debugger_url;
    if (auto owned = browser::check_page_target(address, process.port, target.id); !owned.ok())
      co_return owned.error();
    std::string endpoint = address;
    auto session = co_await cdp::connect_page(std::move(endpoint), settings.session);
    if (!session.ok()) co_return session.error();
    auto page = co_await look_up_window(*session, target.id);
    co_await cdp::close(std::move(*session));
    if (!page.ok()) continue;
    if (page->unknown) unknown_window = true;
    if (!page->visible || !windows.insert(page->key).second) continue;
    mapping.tabs.push_back(
        {target.id, std::string(common::text::cut_to_scalars(target.title, max_title_chars)), address, process});
  }
  if (!tolerate_unconfirmed && mapping.tabs.empty() && unknown_window)
    co_return common::fail(std::string(window_unconfirmed));
  co_return mapping;
}

bool is_unreachable(const common::Error& error) {
  using common::ErrorKind;
  const ErrorKind kind = error.kind();
  return kind == ErrorKind::unreachable || kind == ErrorKind::timed_out || kind == ErrorKind::ended;
}

boost::asio::awaitable<common::Result<std::vector<TabEntry>>> map_targets_to_windows(
    const VerifiedApplication& application, std::chrono::milliseconds pause, MappingSettings settings) {
  for (;;) {
    auto mapping = co_await map_pages_once(application, true, settings);
    if (mapping.ok()) {
      if (!mapping->tabs.empty()) co_return std::move(mapping->tabs);
      co_await common::async::sleep(pause);
      continue;
    }
    if (!is_unreachable(mapping.error())) co_return mapping.error();
    if (!application.process) co_return common::fail(std::string(process_not_ready));
    const platform::Process& process = *application.process;
    std::string input = process.to_json();
    auto output = co_await platform::run_named_query("process-info", std::move(input));
    if (!output.ok()) co_return output.error();
    auto identity = formats::Identity::from_json(*output);
    if (!identity.ok()) co_return identity.error();
    if (!*identity) co_return common::fail(std::string(application_exited));
    const formats::Identity& now = **identity;
    if (now.started.empty() || now.executable.empty()) co_return common::fail(std::string(exit_unverifiable));
    if (now.pid != process.pid || now.started != process.started || now.executable != process.executable)
      co_return common::fail(std::string(application_exited));
    co_await common::async::sleep(pause);  // still the process that was verified: it is coming up
  }
}

}  // namespace bridge::applications
