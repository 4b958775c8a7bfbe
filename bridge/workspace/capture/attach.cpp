#include "bridge/workspace/capture/attach.hpp"

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/sources/devtools/browser.hpp"
#include "bridge/sources/devtools/controlled_browser.hpp"
#include "bridge/sources/devtools/main_inspector.hpp"
#include "bridge/sources/devtools/native_hooks.hpp"
#include "bridge/sources/devtools/recorder.hpp"
#include "bridge/sources/devtools/style_capture.hpp"
#include "bridge/sources/devtools/teardown.hpp"
#include "bridge/sources/query_runner.hpp"
#include "bridge/workspace/capture/context.hpp"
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

namespace application_capture {

namespace {

using applications::TabEntry;

asio::awaitable<Result<void>> send_error(CaptureContext& context, const ViewerSender& viewer, std::string_view text) {
  Value message{{"message", std::string(text)}, {"type", "error"}};
  co_return co_await send_to_viewer(context, viewer, std::move(message));
}

}  // namespace

const ProcessCheck& process_check(const CaptureContext& context) {
  static const ProcessCheck helper = platform::query_process;
  const ProcessCheck& own = context.settings->attach.query_process;
  return own ? own : helper;
}

asio::awaitable<Result<void>> attach(CaptureContext& context, std::string target_id, const ViewerSender& viewer) {
  const AttachSettings& settings = context.settings->attach;
  // 1. The tab, copied.
  std::optional<TabEntry> found;
  for (const TabEntry& tab : context.tabs) {
    if (tab.id == target_id) {
      found = tab;
      break;
    }
  }
  if (!found) co_return Error(std::string(window_gone));
  const TabEntry entry = std::move(*found);

  // 2-4. Whose page it is.
  const bool browser_tab = context.opened.contains(target_id);
  if (!browser_tab) {
    const auto& verified = context.application.process;
    if (!verified || *verified != entry.process) co_return Error(std::string(identity_refused));
  } else {
    auto owned = co_await browser::check_window_owner(context.browser, entry);
    if (!owned) co_return std::move(owned).error();
    auto activated = co_await browser::activate_target(context.browser, entry, settings.session);
    if (!activated) co_return std::move(activated).error();
  }

  // 5-6. The previous page goes.
  publish_empty(context);
  const bool had_page = context.page.has_value();
  co_await detach_page(context);
  if (had_page) context.selected.clear();

  // 7-8. The new page.
  auto opened = co_await dom::open_page(entry.address, settings.session);
  if (!opened) co_return std::move(opened).error();
  context.page.emplace(std::move(*opened));
  dom::PageState& page = *context.page;

  // 9. The browser's tab is checked a third time, now that it is installed.
  if (browser_tab) {
    auto owned = co_await browser::check_window_owner(context.browser, entry);
    if (!owned) co_return std::move(owned).error();
  }

  // 10. Uploads, the STUN address and the surfaces start afresh.
  reset_uploads(page, context.folder);
  if (!context.stun.empty())
    page.video_stun = context.stun;
  else
    page.video_stun.reset();
  media::reset_surfaces(context.surfaces);
  context.surfaces_enabled = true;
  context.surfaces_deadline = Clock::now();

  // 11. The application's process is still the verified one.
  if (!browser_tab) {
    auto same = co_await process_check(context)(entry.process);
    if (!same) co_return std::move(same).error();
    if (!*same) co_return Error(std::string(identity_stopped));
  }

  // 12-13. Native pickers; not fatal.
  const std::string application_id = browser_tab ? std::string("browser") : context.application.entry.id;
  auto prepared = co_await native_dialogs::prepare_page(page, application_id, target_id, context.folder / "uploads");
  if (!prepared) {
    page.native.reset();
    auto told = co_await send_error(context, viewer, native_unavailable);
    if (!told) co_return std::move(told).error();
  }

  // 14. The main process's pickers; not fatal.
  if (!browser_tab && entry.process.inspector && page.native) {
    inspector::AttachSettings inspector_settings = settings.inspector;
    auto inspected = co_await inspector::attach_main_process(target_id, context.application.entry, entry.process,
                                                       std::move(inspector_settings));
    if (inspected) {
      page.native->main_inspector.emplace(std::move(*inspected));
    } else {
      auto told = co_await send_error(context, viewer, main_process_unavailable);
      if (!told) co_return std::move(told).error();
    }
  }

  // 15. The recorder.
  auto started = co_await dom::start_recorder(page);
  if (!started) co_return std::move(started).error();

  // 16-18. Published and told.
  publish(context);
  context.selected = target_id;
  Value reset = reset_message(page);
  auto tabs_sent = co_await publish_tabs(context, viewer);
  if (!tabs_sent) co_return std::move(tabs_sent).error();
  auto reset_sent = co_await send_to_viewer(context, viewer, std::move(reset));
  if (!reset_sent) co_return std::move(reset_sent).error();
  Value recording{{"message", ""}, {"state", "recording"}, {"type", "state"}};
  auto recording_sent = co_await send_to_viewer(context, viewer, std::move(recording));
  if (!recording_sent) co_return std::move(recording_sent).error();
  co_return common::ok();
}

asio::awaitable<Result<void>> attach_or_restore(CaptureContext& context, std::string target_id,
                                                const ViewerSender& viewer) {
  std::optional<common::json::Uuid> before;
  if (context.page) before = context.page->stream;
  auto attached = co_await attach(context, std::move(target_id), viewer);
  if (attached) co_return common::ok();
  std::optional<common::json::Uuid> after;
  if (context.page) after = context.page->stream;
  if (before == after) co_return std::move(attached).error();
  co_await drop_page(context);
  co_return std::move(attached).error();
}

}  // namespace application_capture

}  // namespace bridge
