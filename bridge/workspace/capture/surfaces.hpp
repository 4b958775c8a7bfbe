// The snapshot cycle of a captured page's element surfaces: the view read from
// the recorder, one viewport screenshot, the pictures cut and hashed on the
// blocking pool, and the paced publication of a "surfaces" media packet.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bridge/formats/media/surfaces.hpp"
#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/workspace/capture/capture.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/core/error.hpp"

namespace bridge::media::capture {

using Clock = common::async::Clock;

inline constexpr auto initial_wait = first_wait;
inline constexpr std::string_view stale_surfaces = "媒体画面已失效。";

// The page-side expressions of a cycle.
inline constexpr std::string_view stream_expression = "window.__ovStream ?? null";
inline constexpr std::string_view surfaces_expression = "window.__ovBridge?.surfaces()";

// What a preparation job hands back (a plain value, so that a job dropped
// with its cycle reports no failure of its own).
struct Preparation {
  common::Result<PreparedFrames> prepared = common::fail("no preparation");
};

// A preparation in flight.
struct PendingPreparation {
  Uuid stream;                                     // the page it was started for
  common::async::ScopedTask<Preparation> job;      // dropped: its result is discarded
  Clock::time_point started;                       // the cycle's start
};

// One capture's snapshot state, owned by its operation loop (and lent whole to
// the step in flight, which runs beside the loop).
struct SurfaceState {
  std::string signature;                  // of the last published cycle
  Clock::duration wait = initial_wait;    // until the next step
  Clock::duration period = changed_wait;  // the pacing period of the last published cycle
  std::optional<PendingPreparation> pending;
  ImageMap images;                        // node id -> picture of the last published cycle
  // The cycles' own DevTools connection to the page, so that their round trips
  // never share a session with the page's events; opened by the first step.
  std::optional<cdp::CdpSession> session;
};

// Back to the initial values: empty signature, no preparation, no images, no
// connection, 100 ms to wait and a period of 100 ms.
void reset_surfaces(SurfaceState& state);

// The snapshot cycle's limits. The defaults are the product's.
struct SurfaceSettings {
  std::size_t max_screenshot_text = 16777216;  // characters of the screenshot's base64
};

// One step of the snapshot cycle for the page `stream` over `session`: a new
// cycle (stream check, view, screenshot, preparation started on `pool`), or
// the poll of the preparation in flight and its publication. Leaves
// `state.wait` as the time until the next step. Gives the packet to send,
// nothing, or the failure that pauses snapshots.
boost::asio::awaitable<common::Result<std::optional<application_capture::Packet>>> snapshot_step(
    SurfaceState& state, cdp::CdpSession& session, const Uuid& stream, boost::asio::thread_pool& pool,
    const SurfaceSettings& settings);
// The same step over the state's own connection to the page at `address`,
// opened within `limits` when the state has none yet (a failure to open fails
// the step). What the page sends that connection unasked is dropped.
boost::asio::awaitable<common::Result<std::optional<application_capture::Packet>>> snapshot_step(
    SurfaceState& state, std::string address, const Uuid& stream, boost::asio::thread_pool& pool,
    const SurfaceSettings& settings, cdp::Limits limits);

// Publishes a finished preparation whose cycle took `elapsed`: sets the
// pacing period and wait, replaces the signature and images (also when
// nothing is sent), and gives the packet when the cycle's signature differs
// from the last published one.
common::Result<std::optional<application_capture::Packet>> publish_surfaces(SurfaceState& state, const Uuid& stream,
                                                                           PreparedFrames prepared,
                                                                           Clock::duration elapsed);

}  // namespace bridge::media::capture
