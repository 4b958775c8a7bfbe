#include "bridge/sources/devtools/page_setup.hpp"

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/sources/devtools/browser.hpp"
#include "bridge/sources/devtools/native_hooks.hpp"
#include "bridge/sources/devtools/recorder.hpp"
#include "bridge/sources/devtools/style_capture.hpp"
#include "common/core/random.hpp"

namespace bridge {

namespace asio = boost::asio;
using common::Error;
using common::Result;
using common::json::Value;

namespace browser {

asio::awaitable<Result<void>> activate_target(ControlledBrowser& browser, const applications::TabEntry& entry,
                                              cdp::Limits limits) {
  auto owned = co_await check_window_owner(browser, entry);
  if (!owned) co_return std::move(owned).error();
  auto session = co_await cdp::connect_page(entry.address, limits);
  if (!session) co_return std::move(session).error();
  Value params = Value::object();
  params["targetId"] = entry.id;
  auto activated = co_await cdp::command(*session, "Target.activateTarget", std::move(params));
  co_await cdp::close(std::move(*session));
  if (!activated) co_return std::move(activated).error();
  co_return common::ok();
}

}  // namespace browser

namespace dom {

namespace {

bool is_sheet_event(std::string_view method) {
  return method == "CSS.styleSheetAdded" || method == "CSS.styleSheetChanged" || method == "CSS.styleSheetRemoved";
}

}  // namespace

asio::awaitable<Result<PageState>> open_page(std::string address, cdp::Limits limits) {
  auto connected = co_await cdp::connect_page(address, limits);
  if (!connected) co_return std::move(connected).error();
  cdp::CdpSession session = std::move(*connected);
  static constexpr std::string_view domains[] = {"Runtime.enable", "Page.enable", "DOM.enable", "CSS.enable"};
  for (const std::string_view domain : domains) {
    std::string method(domain);
    Value params = Value::object();
    auto enabled = co_await cdp::command(session, std::move(method), std::move(params));
    if (!enabled) co_return std::move(enabled).error();
  }
  Value binding = Value::object();
  binding["name"] = "__ovEmit";
  auto bound = co_await cdp::command(session, "Runtime.addBinding", std::move(binding));
  if (!bound) co_return std::move(bound).error();

  const auto stream = common::random::uuid_v4_bytes();
  styles::SheetTable sheets;
  std::deque<PageItem> pending;
  for (auto& event : session.take_events()) {
    if (is_sheet_event(event.method)) {
      auto followed = styles::parse_sheet_event(sheets, event.method, event.params);
      if (!followed) co_return std::move(followed).error();
      continue;
    }
    pending.push_back(EventItem{std::move(event), 0});
  }
  PageState page{.session = std::move(session), .address = std::move(address)};
  page.style_sheets = std::move(sheets);
  page.page_events = std::move(pending);
  page.stream = common::json::Uuid{stream};
  co_return page;
}

asio::awaitable<Result<void>> start_recorder(PageState& page) {
  {
    Value none = Value::object();
    auto front = co_await cdp::command(page.session, "Page.bringToFront", std::move(none));
    if (!front) co_return std::move(front).error();
  }
  {
    Value enabled{{"enabled", true}};
    auto focus = co_await cdp::command(page.session, "Emulation.setFocusEmulationEnabled", std::move(enabled));
    if (!focus) co_return std::move(focus).error();
  }
  if (page.dialogs) {
    Value enabled{{"enabled", true}};
    auto intercept = co_await cdp::command(page.session, "Page.setInterceptFileChooserDialog", std::move(enabled));
    if (!intercept) co_return std::move(intercept).error();
  }
  auto styles = co_await styles::capture_styles(page.session, page.style_sheets);
  if (!styles) co_return std::move(styles).error();
  const std::string stun = page.video_stun.value_or("");
  std::string prelude = recorder_prelude(page.stream, *styles, stun);
  auto ran = co_await cdp::evaluate(page.session, std::move(prelude));
  if (!ran) co_return std::move(ran).error();
  page.active = true;
  co_return common::ok();
}

}  // namespace dom

namespace native_dialogs {

asio::awaitable<Result<void>> prepare_page(dom::PageState& page, std::string_view application_id,
                                           std::string target_id, std::filesystem::path uploads) {
  Value none = Value::object();
  auto tree = co_await cdp::command(page.session, "Page.getFrameTree", std::move(none));
  if (!tree) co_return std::move(tree).error();
  const Value* frame_id = nullptr;
  if (tree->is_object()) {
    const auto frame_tree = tree->find("frameTree");
    if (frame_tree != tree->end() && frame_tree->is_object()) {
      const auto frame = frame_tree->find("frame");
      if (frame != frame_tree->end() && frame->is_object()) {
        const auto id = frame->find("id");
        if (id != frame->end() && id->is_string()) frame_id = &*id;
      }
    }
  }
  if (frame_id == nullptr) co_return common::fail("missing main frame");
  native::NativeRequests requests =
      native::NativeRequests::for_page(application_id, frame_id->get<std::string>(), std::move(target_id));
  for (const dom::PageItem& item : page.page_events) {
    const auto* event = std::get_if<dom::EventItem>(&item);
    if (event == nullptr || event->event.method != "Runtime.executionContextCreated") continue;
    auto installed = co_await native::install_hooks(requests, page.session, event->event.params);
    if (!installed) co_return std::move(installed).error();
  }
  page.native.emplace(std::move(requests), std::move(uploads));
  co_return common::ok();
}

}  // namespace native_dialogs

}  // namespace bridge
