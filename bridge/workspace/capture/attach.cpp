#include "bridge/workspace/capture/attach.hpp"

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/sources/devtools/browser.hpp"
#include "bridge/sources/devtools/controlled_browser.hpp"
#include "bridge/sources/devtools/main_inspector.hpp"
#include "bridge/sources/devtools/page_setup.hpp"
#include "bridge/sources/devtools/teardown.hpp"
#include "bridge/sources/query_runner.hpp"
#include "bridge/workspace/capture/context.hpp"

namespace bridge {

namespace asio = boost::asio;
using common::Error;
using common::Result;
using common::json::Value;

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
  media::capture::reset_surfaces(context.surfaces);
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
