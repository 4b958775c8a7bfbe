#include "bridge/workspace/capture/leases.hpp"

#include <utility>
#include <vector>

#include "bridge/formats/log.hpp"
#include "bridge/sources/devtools/controlled_browser.hpp"
#include "bridge/sources/devtools/native_routing.hpp"
#include "bridge/workspace/capture/attach.hpp"
#include "bridge/workspace/capture/context.hpp"
#include "common/async/notify.hpp"

namespace bridge::application_capture {
namespace {

using boost::asio::awaitable;
using common::Result;
using native::NativeRequestKind;

bool is_true(const Value& value) { return value.is_boolean() && value.get<bool>(); }

void to_outbox(dom::PageState& page, std::vector<Value> messages) {
  for (auto& m : messages) page.outgoing.push_back(std::move(m));
}

// An expired upload into a page file input: aborted, and the input emptied
// when the abort closed something.
awaitable<void> expire_page_upload(dom::PageState& page, Instant now) {
  if (!page.dialogs) co_return;
  dom::FileDialogs& dialogs = *page.dialogs;
  if (!dialogs.uploads.pending || dialogs.uploads.pending->deadline > now) co_return;
  std::vector<Value> messages = files::abort_upload(dialogs.uploads);
  if (!messages.empty() && dialogs.chooser) {
    const std::uint64_t node = std::exchange(dialogs.chooser, std::nullopt)->backend_node_id;
    Value params{{"backendNodeId", node}, {"files", Value::array()}};
    auto emptied = co_await cdp::command(page.session, "DOM.setFileInputFiles", std::move(params));
    if (!emptied) log::failed(log::kCapture, "Emptying the page's file input failed", emptied.error());
  }
  to_outbox(page, std::move(messages));
}

bool from_main_process(const native_dialogs::NativeDialogs& native, const Uuid& request) {
  const auto it = native.started.find(request);
  return it != native.started.end() && it->second.from_main_process;
}

// Completes a main-process picker (or a menu) with no selection; its error is logged.
awaitable<void> finish_empty(native_dialogs::NativeDialogs& native, cdp::CdpSession& session, const Uuid& id,
                             NativeRequestKind kind) {
  Value empty = kind == NativeRequestKind::menu ? Value(nullptr) : Value::array();
  auto finished = co_await native_dialogs::complete_request(native, session, id, kind, empty);
  if (!finished) log::failed(log::kCapture, "Closing an expired native request failed", finished.error());
}

// The requests whose time is up, in the order file, directory, menu; their
// closing messages in that order.
awaitable<std::vector<Value>> expire_requests(native_dialogs::NativeDialogs& native, cdp::CdpSession& session,
                                              Instant now) {
  std::vector<Value> out;
  if (native.uploads.pending && native.uploads.pending->deadline <= now) {
    std::vector<Value> closing = files::abort_upload(native.uploads);
    if (!closing.empty() && native.native_file_request) {
      const Uuid request = std::exchange(native.native_file_request, std::nullopt)->request_id;
      if (from_main_process(native, request)) co_await finish_empty(native, session, request, NativeRequestKind::file);
    }
    for (auto& m : closing) out.push_back(std::move(m));
  }
  if (native.directory_request && native.directory_request->deadline <= now) {
    std::vector<Value> closing = directories::abort_request(native.directory_request);
    if (!closing.empty() && native.native_directory_request) {
      const Uuid request = std::exchange(native.native_directory_request, std::nullopt)->request_id;
      if (from_main_process(native, request))
        co_await finish_empty(native, session, request, NativeRequestKind::directory);
    }
    for (auto& m : closing) out.push_back(std::move(m));
  }
  if (native.menus && native.menus->deadline <= now) {
    std::optional<menus::Finished> finished = menus::abort_request(native.menus);
    if (finished) {
      co_await finish_empty(native, session, finished->menu_id, NativeRequestKind::menu);
      out.push_back(std::move(finished->message));
    }
  }
  co_return out;
}

// Steps 2 to 5 of a renewal; an error ends it before the requests expire.
awaitable<Result<void>> renew_native(dom::PageState& page, native_dialogs::NativeDialogs& native, Instant now) {
  native::NativeRequests& requests = native.requests;
  if (requests.main_context) {
    const std::uint64_t context = *requests.main_context;
    if (requests.attachment_hook_active) {
      const std::string_view expression = files_renew_expression;
      auto renewed = co_await native::evaluate_preload(page.session, context, expression);
      if (!renewed) co_return std::move(renewed).error();
      requests.attachment_hook_active = is_true(*renewed);
    }
    if (!requests.attachment_hook_active) {
      std::erase_if(requests.pending, [&](const auto& entry) { return entry.second.context == context; });
      ORVELLA_CO_TRY(co_await native::install_files_hook(requests, page.session, context));
    }
  }
  if (requests.hook_context) {
    const std::string_view expression = external_renew_expression;
    auto renewed = co_await native::evaluate_preload(page.session, *requests.hook_context, expression);
    if (!renewed) co_return std::move(renewed).error();
    if (!is_true(*renewed)) co_return common::fail(std::string(preload_hook_expired));
  }
  if (native.main_inspector) {
    auto& main = *native.main_inspector;
    if (!main.session || main.session->failed()) co_return common::fail(std::string(main_inspector_closed));
    std::string expression(dialog_renew_expression);
    auto renewed = co_await cdp::evaluate(*main.session, std::move(expression));
    if (!renewed) co_return std::move(renewed).error();
    if (!is_true(*renewed)) co_return common::fail(std::string(dialog_hook_expired));
  }
  std::vector<Value> closing = co_await expire_requests(native, page.session, now);
  to_outbox(page, std::move(closing));
  co_return common::ok();
}

// The external hook's answer for request `id`; every failure is dropped by the caller.
awaitable<Result<void>> answer_external(dom::PageState& page, std::uint64_t id, bool opened) {
  if (!page.native) co_return common::fail("外链入口未接入。");
  native::NativeRequests& requests = page.native->requests;
  if (!requests.externals.contains(id)) co_return common::fail("external request expired");
  if (!requests.hook_context) co_return common::fail("external context expired");
  const std::string expression = external_finish_expression(id, opened);
  auto finished = co_await native::evaluate_preload(page.session, *requests.hook_context, expression);
  requests.externals.erase(id);
  if (!finished) co_return std::move(finished).error();
  if (!is_true(*finished)) co_return common::fail("source external request expired");
  co_return common::ok();
}

}  // namespace

std::string external_finish_expression(std::uint64_t id, bool opened) {
  return "globalThis.__ovChatGptExternalHook?.finish(" + std::to_string(id) + "," + (opened ? "true" : "false") +
         ") === true";
}

Result<ExternalLink> read_external(const Value& message) {
  const auto id = message.is_object() ? message.find("id") : message.end();
  if (!message.is_object() || id == message.end() || !(id->is_number_unsigned() || id->is_number_integer()) ||
      (id->is_number_integer() && !id->is_number_unsigned() && id->get<std::int64_t>() < 0))
    return common::fail("invalid external request");
  const auto url = message.find("url");
  if (url == message.end() || !url->is_string()) return common::fail("invalid external URL");
  return ExternalLink{id->get<std::uint64_t>(), url->get<std::string>()};
}

awaitable<Result<void>> renew_hooks(CaptureContext& context) {
  if (!context.page) co_return common::ok();
  dom::PageState& page = *context.page;
  // While a dialog blocks the page nothing is renewed and nothing expires.
  if (page.session.dialog_open()) co_return common::ok();
  const Instant now = context.settings->leases.now ? context.settings->leases.now() : Instant::clock::now();
  co_await expire_page_upload(page, now);
  if (!page.native) co_return common::ok();
  co_return co_await renew_native(page, *page.native, now);
}

awaitable<Result<dom::PageItem>> next_main_process_item(dom::PageState& page) {
  if (page.native && page.native->main_inspector) {
    inspector::MainInspector& main = *page.native->main_inspector;
    if (!main.session || main.session->failed()) co_return common::fail(std::string(main_inspector_closed));
    for (;;) {
      auto event = co_await cdp::next_event(*main.session);
      if (!event) co_return std::move(event).error();
      if (event->method == "Runtime.executionContextsCleared") co_return common::fail(std::string(main_context_changed));
      if (event->method != "Runtime.bindingCalled") continue;
      auto request = native_dialogs::parse_request(main.requests, event->params);
      if (!request) co_return std::move(request).error();
      if (*request) co_return dom::PageItem{dom::MainProcessItem{std::move(**request)}};
    }
  }
  // No main process to hear from: this source never yields.
  common::async::Notify never;
  for (;;) co_await never.notified();
}

awaitable<Result<void>> open_external(CaptureContext& context, const ViewerSender& viewer, const Value& message) {
  auto link = read_external(message);
  if (!link) co_return std::move(link).error();
  std::string url = link->url;
  auto tab = co_await browser::handle_operation(std::move(url), context.browser);
  if (context.page) {
    auto answered = co_await answer_external(*context.page, link->id, tab.ok());
    if (!answered) log::failed(log::kCapture, "Answering the page's external link failed", answered.error());
  }
  if (!tab) {
    Value refused{{"type", "error"}, {"message", std::string(browser_unavailable)}};
    co_return co_await send_to_viewer(context, viewer, std::move(refused));
  }
  std::string id = tab->id;
  context.opened.insert(id);
  context.tabs.push_back(std::move(*tab));
  auto attached = co_await attach_or_restore(context, std::move(id), viewer);
  if (attached) co_return common::ok();
  Value failed{{"type", "error"}, {"message", std::string(external_attach_failed)}};
  co_return co_await send_to_viewer(context, viewer, std::move(failed));
}

}  // namespace bridge::application_capture
