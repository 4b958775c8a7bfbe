#include "bridge/workspace/capture/surfaces.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/async/blocking.hpp"
#include "common/core/encodings.hpp"

namespace bridge::media::capture {
namespace {

using boost::asio::awaitable;
using common::Result;

// The page must still carry this capture's stream.
awaitable<Result<void>> check_stream(cdp::CdpSession& session, const Uuid& stream) {
  std::string expression(stream_expression);
  auto value = co_await cdp::evaluate(session, std::move(expression));
  if (!value) co_return std::move(value).error();
  if (!value->is_string() || value->get_ref<const std::string&>() != stream.to_string())
    co_return common::fail(std::string(stale_surfaces));
  co_return common::ok();
}

awaitable<Result<View>> read_view(cdp::CdpSession& session) {
  std::string expression(surfaces_expression);
  auto value = co_await cdp::evaluate(session, std::move(expression));
  if (!value) co_return std::move(value).error();
  co_return validate_view(*value);
}

// The viewport as PNG bytes.
awaitable<Result<std::string>> screenshot(cdp::CdpSession& session, const SurfaceSettings& settings) {
  Value params{{"format", "png"}, {"captureBeyondViewport", false}, {"fromSurface", true}};
  auto result = co_await cdp::command(session, "Page.captureScreenshot", std::move(params));
  if (!result) co_return std::move(result).error();
  const auto data = result->is_object() ? result->find("data") : result->end();
  if (!result->is_object() || data == result->end() || !data->is_string()) co_return common::fail("截图数据无效。");
  const auto& text = data->get_ref<const std::string&>();
  if (text.size() > settings.max_screenshot_text) co_return common::fail("截图数据过大。");
  co_return common::encoding::base64_decode(text);
}

// The preparation on the blocking pool, owning its inputs.
awaitable<Preparation> prepare(boost::asio::thread_pool::executor_type pool, View view,
                               std::optional<std::string> shot, ImageMap previous) {
  auto work = [view = std::move(view), shot = std::move(shot), previous = std::move(previous)] {
    return prepare_frames(view, shot, previous);
  };
  auto prepared = co_await common::async::run_blocking(pool, std::move(work));
  co_return Preparation{std::move(prepared)};
}

// A finished preparation: checked against the page, then published.
awaitable<Result<std::optional<Packet>>> finish_cycle(SurfaceState& state, cdp::CdpSession& session,
                                                      const Uuid& stream) {
  ORVELLA_CO_TRY(co_await check_stream(session, stream));
  PendingPreparation pending = std::move(*state.pending);
  state.pending.reset();
  auto joined = co_await pending.job.join();
  if (!joined) co_return std::move(joined).error();
  if (!joined->prepared) co_return std::move(joined->prepared).error();
  const Clock::duration elapsed = Clock::now() - pending.started;
  co_return publish_surfaces(state, stream, std::move(*joined->prepared), elapsed);
}

awaitable<Result<std::optional<Packet>>> start_cycle(SurfaceState& state, cdp::CdpSession& session,
                                                     const Uuid& stream, boost::asio::thread_pool& pool,
                                                     const SurfaceSettings& settings) {
  const Clock::time_point started = Clock::now();
  ORVELLA_CO_TRY(co_await check_stream(session, stream));
  auto first = co_await read_view(session);
  if (!first) co_return std::move(first).error();
  std::optional<std::string> shot;
  if (!first->surfaces.empty()) {
    auto png = co_await screenshot(session, settings);
    if (!png) co_return std::move(png).error();
    auto second = co_await read_view(session);
    if (!second) co_return std::move(second).error();
    if (*second != *first) {
      // The page moved under the screenshot: try again shortly.
      state.wait = moved_wait;
      co_return std::nullopt;
    }
    ORVELLA_CO_TRY(co_await check_stream(session, stream));
    shot = std::move(*png);
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto body = prepare(pool.get_executor(), std::move(*first), std::move(shot), state.images);
  state.pending = PendingPreparation{stream, common::async::spawn_scoped(executor, std::move(body), "surfaces"),
                                     started};
  state.wait = shortest_wait;
  co_return std::nullopt;
}

}  // namespace

void reset_surfaces(SurfaceState& state) { state = SurfaceState{}; }

awaitable<Result<std::optional<Packet>>> snapshot_step(SurfaceState& state, cdp::CdpSession& session,
                                                       const Uuid& stream, boost::asio::thread_pool& pool,
                                                       const SurfaceSettings& settings) {
  if (state.pending) {
    if (state.pending->stream != stream) co_return common::fail(std::string(stale_surfaces));
    // Still running: look again after the 10 ms the start set.
    if (!state.pending->job.is_finished()) co_return std::nullopt;
    co_return co_await finish_cycle(state, session, stream);
  }
  co_return co_await start_cycle(state, session, stream, pool, settings);
}

awaitable<Result<std::optional<Packet>>> snapshot_step(SurfaceState& state, std::string address, const Uuid& stream,
                                                       boost::asio::thread_pool& pool, const SurfaceSettings& settings,
                                                       cdp::Limits limits) {
  if (!state.session) {
    auto connect = cdp::connect_page(std::move(address), limits);
    auto connected = co_await std::move(connect);
    if (!connected) co_return std::move(connected).error();
    state.session.emplace(std::move(*connected));
  }
  auto step = snapshot_step(state, *state.session, stream, pool, settings);
  auto outcome = co_await std::move(step);
  // Nothing is enabled on this connection; whatever came unasked is not kept.
  (void)state.session->take_events();
  co_return outcome;
}

Result<std::optional<Packet>> publish_surfaces(SurfaceState& state, const Uuid& stream, PreparedFrames prepared,
                                               Clock::duration elapsed) {
  const bool changed = prepared.signature != state.signature;
  const Pacing pacing = next_wait(changed, state.period, elapsed);
  state.period = std::chrono::duration_cast<Clock::duration>(pacing.period);
  state.wait = std::chrono::duration_cast<Clock::duration>(pacing.wait);
  state.signature = std::move(prepared.signature);
  state.images = std::move(prepared.images);
  if (!changed) return std::optional<Packet>{};
  const Value message = surfaces_message(stream, std::move(prepared.frames));
  auto packet = encode_packet(message, prepared.attachments);
  if (!packet) return std::move(packet).error();
  return std::optional<Packet>{std::move(*packet)};
}

}  // namespace bridge::media::capture
