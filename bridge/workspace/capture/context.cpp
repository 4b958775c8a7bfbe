#include "bridge/workspace/capture/context.hpp"

#include <utility>

namespace bridge::application_capture {

namespace async = common::async;

CaptureContext::CaptureContext(applications::formats::CatalogEntry entry, std::filesystem::path folder, std::string stun,
                               window_observer::WindowObserver observer,
                               std::shared_ptr<const CaptureSettings> settings)
    : blocking(std::make_shared<boost::asio::thread_pool>(1)),
      application{std::move(entry), {}, std::nullopt, false},
      folder(folder),
      stun(std::move(stun)),
      browser(std::move(folder), settings->browser),
      surfaces_deadline(Clock::now()),
      renew_deadline(surfaces_deadline),
      observer(std::move(observer)),
      settings(std::move(settings)) {}

boost::asio::awaitable<common::Result<void>> send_to_viewer(const ViewerSender& viewer, CaptureMessage message,
                                                            std::chrono::milliseconds limit) {
  // The send gives up at its first wait once the limit has passed, so a
  // value that did not fit in time is never queued afterwards.
  auto send = viewer.send(std::move(message));
  auto sent = co_await async::with_timeout(limit, std::move(send));
  if (!sent) co_return common::fail(common::ErrorKind::timed_out, std::string(send_timed_out));
  if (!sent->ok()) co_return common::fail(std::string(send_closed));
  co_return common::Result<void>{};
}

boost::asio::awaitable<common::Result<void>> send_to_viewer(const CaptureContext& context,
                                                            const ViewerSender& viewer, CaptureMessage message) {
  auto send = send_to_viewer(viewer, std::move(message), context.settings->send_limit);
  co_return co_await std::move(send);
}

window_observer::CaptureState capture_state(const CaptureContext& context, std::uint64_t generation) {
  window_observer::CaptureState state{context.application.entry, generation, std::nullopt};
  const auto& browser = context.browser;
  if (!context.opened.empty() && browser.application && browser.identity)
    state.browser = window_observer::BrowserIdentity{browser.application->entry, *browser.identity};
  return state;
}

void publish(CaptureContext& context) {
  ++context.generation;
  context.observer.publisher.send(capture_state(context, context.generation));
}

void publish_empty(CaptureContext& context) {
  ++context.generation;
  context.observer.publisher.send(std::nullopt);
}

std::vector<formats::Tab> tab_entries(const CaptureContext& context) {
  std::vector<formats::Tab> entries;
  entries.reserve(context.tabs.size());
  for (const auto& tab : context.tabs) entries.push_back(formats::Tab{tab.id, context.opened.contains(tab.id), tab.title});
  return entries;
}

boost::asio::awaitable<common::Result<void>> publish_tabs(CaptureContext& context, const ViewerSender& viewer) {
  auto message = formats::tabs_message(context.selected, tab_entries(context));
  auto sent = send_to_viewer(context, viewer, std::move(message));
  co_return co_await std::move(sent);
}

boost::asio::awaitable<void> detach_page(CaptureContext& context) {
  // The snapshot cycles' own connection goes with the page (one in flight
  // goes with its step, which the loop drops).
  std::optional<cdp::CdpSession> snapshots = std::exchange(context.surfaces.session, std::nullopt);
  if (snapshots) co_await cdp::close(std::move(*snapshots));
  std::optional<dom::PageState> page = std::exchange(context.page, std::nullopt);
  if (!page) co_return;
  dom::TeardownOptions options = context.settings->teardown;
  auto detach = dom::detach_capture(std::move(*page), std::move(options));
  co_await std::move(detach);
}

boost::asio::awaitable<void> drop_page(CaptureContext& context, Told told) {
  if (told == Told::nothing_to_watch) publish_empty(context);
  auto detached = detach_page(context);
  co_await std::move(detached);
  context.selected.clear();
  if (told == Told::capture_state) publish(context);
}

void reset_uploads(dom::PageState& page, const std::filesystem::path& folder) {
  page.dialogs.reset();
  page.dialogs.emplace(folder / "uploads");
}

Value reset_message(const dom::PageState& page) { return formats::reset_message(page.stream); }

}  // namespace bridge::application_capture
