#include "bridge/sources/devtools/main_inspector.hpp"

#include "bridge/sources/devtools/browser.hpp"
#include "bridge/sources/devtools/json_object.hpp"
#include "bridge/sources/devtools/page_scripts.hpp"
#include "bridge/sources/query_runner.hpp"
#include "common/net/url.hpp"

namespace bridge::inspector {

using common::json::Value;
namespace {

constexpr std::string_view cleanup_expression =
    "globalThis.__ovFileDialogHook?.dispose();globalThis.__ovNativeFiles?.dispose();"
    "globalThis.__ovDirectories?.dispose();true";

awaitable<common::Result<void>> check_ownership(const AttachSettings& settings, const applications::formats::CatalogEntry& entry,
                                                const platform::Process& launched) {
  // No ?: around co_await: GCC 12 destroys such a result twice.
  common::Result<platform::Observation> observed = common::fail("");
  if (settings.verify) {
    observed = co_await settings.verify(entry);
  } else {
    observed = co_await platform::verify_application(entry);
  }
  if (!observed) co_return std::move(observed).error();
  const auto& p = observed->process;
  if (!p || p->pid != launched.pid || p->port != launched.port || p->executable != launched.executable ||
      p->started != launched.started || p->inspector != launched.inspector)
    co_return common::fail("main process ownership changed");
  co_return common::ok();
}

common::Result<void> check_owned_target(const devtools::InspectorTarget& target, std::uint16_t port) {
  auto url = common::net::Url::parse(*target.web_socket_debugger_url);
  if (!url) return std::move(url).error();
  const bool owned = common::json::Uuid::parse(target.id).ok() && url->scheme() == "ws" && url->host() == "127.0.0.1" &&
                     url->port() == port && url->path() == "/" + target.id && url->username().empty() &&
                     url->password().empty() && !url->query() && !url->fragment();
  if (!owned) return common::fail("invalid owned inspector target");
  return common::ok();
}

// The steps once the session is open; the caller cleans up after a failure.
awaitable<common::Result<std::uint64_t>> install(cdp::CdpSession& session, const std::string& target_id,
                                                 const applications::formats::CatalogEntry& entry,
                                                 const platform::Process& process, const AttachSettings& settings) {
  ORVELLA_CO_TRY(co_await check_ownership(settings, entry, process));
  auto pid = co_await cdp::evaluate(session, "process.pid");
  if (!pid) co_return std::move(pid).error();
  if (!pid->is_number_unsigned() || pid->get<std::uint64_t>() != process.pid)
    co_return common::fail("main inspector process mismatch");
  {
    auto enabled = co_await cdp::command(session, "Runtime.enable", Value::object());
    if (!enabled) co_return std::move(enabled).error();
  }
  const auto events = session.take_events();
  const auto contexts = cdp::execution_context_ids(events);
  if (contexts.size() != 1) co_return common::fail("ambiguous main execution context");
  const std::uint64_t context = contexts[0];
  for (std::string_view name : {"__ovNativeFileRequest", "__ovDirectoryRequest"}) {
    auto added = co_await cdp::command(session, "Runtime.addBinding",
                                       devtools::object("name", std::string(name), "executionContextId", context));
    if (!added) co_return std::move(added).error();
  }
  for (std::string_view script : {page_scripts::files_hook(), page_scripts::directories_hook()}) {
    auto evaluated = co_await cdp::evaluate(session, std::string(script));
    if (!evaluated) co_return std::move(evaluated).error();
  }
  auto hooked = co_await cdp::evaluate(session, dialog_hook_script(target_id));
  if (!hooked) co_return std::move(hooked).error();
  co_return context;
}

}  // namespace

std::string dialog_hook_script(std::string_view target_id) {
  constexpr std::string_view placeholder = "\"__OV_TARGET__\"";
  const std::string replacement = Value(std::string(target_id)).dump(-1, ' ', false, Value::error_handler_t::replace);
  std::string text(page_scripts::dialog_hook());
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + replacement.size()))
    text.replace(at, placeholder.size(), replacement);
  return text;
}

std::optional<devtools::InspectorTarget> find_node_target(std::vector<devtools::InspectorTarget> targets) {
  for (auto& t : targets)
    if (t.type == "node") return std::move(t);
  return std::nullopt;
}

awaitable<common::Result<MainInspector>> attach_main_process(std::string target_id, applications::formats::CatalogEntry entry,
                                                             platform::Process process, AttachSettings settings) {
  const std::string page = "ws://127.0.0.1:" + std::to_string(process.port) + "/devtools/page/" + target_id;
  ORVELLA_CO_TRY(browser::check_page_target(page, process.port, target_id));
  if (!process.inspector)
    co_return common::fail("原生目录与文件入口需要主进程调试，请正常退出应用后从 OV 打开。");
  const std::uint16_t port = *process.inspector;
  ORVELLA_CO_TRY(co_await check_ownership(settings, entry, process));

  auto targets = co_await devtools::read_list<devtools::Listing::inspector>(port, devtools::inspector_list_cap,
                                                                           settings.list_limit);
  if (!targets) co_return std::move(targets).error();
  auto node = find_node_target(std::move(*targets));
  if (!node) co_return common::fail("missing main inspector");
  if (!node->web_socket_debugger_url) co_return common::fail("missing inspector address");
  ORVELLA_CO_TRY(check_owned_target(*node, port));

  auto session = co_await cdp::connect(*node->web_socket_debugger_url, cdp::EndpointKind::inspector,
                                       settings.session_limits);
  if (!session) co_return std::move(session).error();
  auto context = co_await install(*session, target_id, entry, process, settings);
  if (!context) {
    (void)co_await cdp::evaluate(*session, std::string(cleanup_expression));
    co_await cdp::close(std::move(*session));
    co_return std::move(context).error();
  }
  MainInspector main{native::NativeRequests::for_main_process(target_id, *context), std::move(*session)};
  co_return main;
}

awaitable<void> dispose_dialog_hook(MainInspector& main) {
  if (main.session) {
    cdp::CdpSession session = std::move(*main.session);
    main.session.reset();
    (void)co_await cdp::evaluate(session, "globalThis.__ovFileDialogHook?.dispose();true");
    co_await cdp::close(std::move(session));
  }
  native::NativeRequests::clear(main.requests);
}

}  // namespace bridge::inspector
