#include "bridge/sources/devtools/teardown.hpp"

#include <iostream>
#include <optional>
#include <utility>

#include "bridge/formats/log.hpp"
#include "bridge/sources/devtools/main_inspector.hpp"
#include "bridge/sources/devtools/native_hooks.hpp"
#include "bridge/sources/devtools/native_routing.hpp"
#include "common/async/timer.hpp"
#include "common/json/json.hpp"

namespace bridge::dom {
namespace {

using boost::asio::awaitable;
using common::Result;

constexpr std::string_view main_world_dispose =
    "globalThis.__ovChatGptFilesHook?.dispose();globalThis.__ovNativeFiles?.dispose();"
    "globalThis.__ovDirectories?.dispose();true";
constexpr std::string_view preload_dispose = "globalThis.__ovChatGptExternalHook?.dispose();true";

struct Stop {
  Result<Stopped> outcome = common::fail("");
  bool dialog_dismissed = false;
};

// Within the stop limit: a dialog the page still shows is dismissed over the
// capture's own session first (while it shows, a fresh session's commands are
// not answered), then the recorder is stopped over the fresh one.
awaitable<Stop> dismiss_and_stop(PageState& page, const Connector& connect) {
  Stop stop;
  if (!page.session.failed() && page.session.dialog_open()) {
    stop.dialog_dismissed = true;
    Value params{{"accept", false}};
    auto dismissed = co_await cdp::command(page.session, "Page.handleJavaScriptDialog", std::move(params));
    (void)dismissed;
  }
  stop.outcome = co_await stop_recorder(page.address, page.stream, connect);
  co_return stop;
}

// A clean-up command: its failure is logged, and the teardown goes on.
awaitable<void> send(cdp::CdpSession& session, std::string method, Value params) {
  auto sent = co_await cdp::command(session, std::move(method), std::move(params));
  if (!sent) log::failed(log::kDevTools, "A capture clean-up command failed", sent.error());
}

}  // namespace

Connector default_connector() {
  return [](std::string address) { return cdp::connect_page(std::move(address)); };
}

std::string stop_expression(const Uuid& stream) {
  return "(()=>{if(window.__ovStream===" + common::json::write(Value(stream.to_string())) +
         "){window.__ovBridge?.stop();delete window.__ovStream;return true}return false})()";
}

awaitable<Result<Stopped>> stop_recorder(std::string address, Uuid stream, const Connector& connect) {
  auto session = co_await connect(std::move(address));
  if (!session) co_return std::move(session).error();
  auto value = co_await cdp::evaluate(*session, stop_expression(stream));
  if (!value) {
    co_await cdp::close(std::move(*session));
    co_return std::move(value).error();
  }
  const bool stopped = value->is_boolean() && value->get<bool>();
  co_return Stopped{std::move(*session), stopped};
}

awaitable<void> detach_capture(PageState page, TeardownOptions options) {
  auto stop = co_await common::async::with_timeout(options.stop_limit, dismiss_and_stop(page, options.connect));
  if (!stop || !stop->outcome) {
    log::failed(log::kDevTools, "Stopping the page's recorder failed",
                stop ? stop->outcome.error() : common::Error(common::ErrorKind::timed_out, "the stop limit passed"));
    std::cerr << teardown_unreachable << std::endl;
    co_await cdp::close(std::move(page.session));
    co_return;
  }
  Stopped fresh = std::move(*stop->outcome);
  if (fresh.stopped && page.native) {
    native_dialogs::NativeDialogs& native = *page.native;
    // The hooks' dispose resolves their pending picks with empty answers and
    // gives the application its own entry points back.
    if (const auto main_context = native.requests.main_context) {
      auto disposed = co_await native::evaluate_preload(fresh.session, *main_context, main_world_dispose);
      (void)disposed;
    }
    if (const auto hook_context = native.requests.hook_context) {
      auto disposed = co_await native::evaluate_preload(fresh.session, *hook_context, preload_dispose);
      (void)disposed;
    }
    native::NativeRequests::clear(native.requests);
    if (native.main_inspector) co_await inspector::dispose_dialog_hook(*native.main_inspector);
    (void)files::abort_upload(native.uploads);
    (void)directories::abort_request(native.directory_request);
    (void)menus::abort_request(native.menus);
    native.started.clear();
  }
  if (fresh.stopped && page.dialogs) {
    FileDialogs& dialogs = *page.dialogs;
    if (auto chooser = std::exchange(dialogs.chooser, std::nullopt)) {
      Value files{{"backendNodeId", chooser->backend_node_id}, {"files", Value::array()}};
      co_await send(fresh.session, "DOM.setFileInputFiles", std::move(files));
    }
    (void)files::abort_upload(dialogs.uploads);
    const bool dialog_open = std::exchange(dialogs.dialog, std::nullopt).has_value();
    if (dialog_open && !stop->dialog_dismissed) {
      Value dismiss{{"accept", false}};
      co_await send(fresh.session, "Page.handleJavaScriptDialog", std::move(dismiss));
    }
    Value interception{{"enabled", false}};
    co_await send(fresh.session, "Page.setInterceptFileChooserDialog", std::move(interception));
  }
  co_await cdp::close(std::move(fresh.session));
  co_await cdp::close(std::move(page.session));
}

}  // namespace bridge::dom
