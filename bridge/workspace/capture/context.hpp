// The working record of one page capture, owned by its capture task and lent
// in turn to the operation loop, the command dispatch, the launch and the
// attach; what it publishes to the window observer (the capture state) and to
// the viewer (the tabs and reset messages); the capture's limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bridge/formats/application_capture.hpp"
#include "bridge/sources/devtools/controlled_browser.hpp"
#include "bridge/sources/devtools/page_state.hpp"
#include "bridge/sources/verified_application.hpp"
#include "bridge/sources/windows/window_observer.hpp"
#include "bridge/workspace/capture/capture.hpp"
#include "bridge/workspace/capture/settings.hpp"
#include "bridge/workspace/capture/surfaces.hpp"
#include "common/async/timer.hpp"
#include "common/core/error.hpp"

namespace bridge::application_capture {

using Clock = common::async::Clock;

inline constexpr std::string_view send_timed_out = "viewer queue full";
inline constexpr std::string_view send_closed = "viewer gone";

// One capture's working record. Used by the capture task alone: no lock.
struct CaptureContext {
  CaptureContext(applications::formats::CatalogEntry entry, std::filesystem::path folder, std::string stun,
                 window_observer::WindowObserver observer, std::shared_ptr<const CaptureSettings> settings);

  // Where frame preparation runs, one job at a time; released last.
  std::shared_ptr<boost::asio::thread_pool> blocking;

  std::optional<dom::PageState> page;           // the attached page (CapturedPage)
  applications::VerifiedApplication application;  // the entry and its latest verification
  std::vector<applications::TabEntry> tabs;     // what the capture can show, in order
  std::string selected;                         // the selected tab id; empty when none
  std::filesystem::path folder;                 // the capture folder
  media::capture::SurfaceState surfaces;         // lent to the snapshot step in flight, if any
  std::string stun;                             // empty when none
  browser::ControlledBrowser browser;           // the capture's own browser for web links
  Clock::time_point surfaces_deadline;          // the next snapshot step
  Clock::time_point renew_deadline;             // the next renewal step
  window_observer::WindowObserver observer;
  std::set<std::string> opened;                 // controlled-browser tabs of this capture
  std::uint64_t generation = 0;                 // of the last published capture state
  bool surfaces_enabled = true;

  std::shared_ptr<const CaptureSettings> settings;
};

// Writes one message (or an operation's answer) into the viewer queue, waiting
// at most `limit` for room.
// A value that did not fit in time is dropped, never queued later.
boost::asio::awaitable<common::Result<void>> send_to_viewer(const ViewerSender& viewer, CaptureMessage message,
                                                            std::chrono::milliseconds limit);
// The same with the context's limit.
boost::asio::awaitable<common::Result<void>> send_to_viewer(const CaptureContext& context,
                                                            const ViewerSender& viewer, CaptureMessage message);

// The capture state: raises the generation and publishes the application's
// entry with it, and the controlled browser when this capture opened tabs in
// it (`publish`), or nothing to watch (`publish_empty`).
void publish(CaptureContext& context);
void publish_empty(CaptureContext& context);
// What `publish` would publish now, generation aside.
window_observer::CaptureState capture_state(const CaptureContext& context, std::uint64_t generation);

// The entries of the tabs message: the tab list in order, a tab in the
// opened set as "browser".
std::vector<formats::Tab> tab_entries(const CaptureContext& context);
// {"type":"tabs","active":<selected>,"tabs":[...]} into the viewer queue.
boost::asio::awaitable<common::Result<void>> publish_tabs(CaptureContext& context, const ViewerSender& viewer);

// Closes the snapshot cycles' own connection, then takes the attached page
// out of the context and tears it down (nothing when no page is attached).
// The selection and the capture state stay.
boost::asio::awaitable<void> detach_page(CaptureContext& context);

// What the window observer is told when the page is dropped.
enum class Told {
  capture_state,     // after the teardown, the capture state without the page (`publish`)
  nothing_to_watch,  // before it, nothing (`publish_empty`): the capture is ending
};
// Drops the page: detaches it, clears the selection and tells the observer.
boost::asio::awaitable<void> drop_page(CaptureContext& context, Told told = Told::capture_state);

// A fresh upload state for `page`: "uploads" inside the capture folder (not
// created here), no chooser, no upload, no dialog; the old one is released.
void reset_uploads(dom::PageState& page, const std::filesystem::path& folder);
// {"type":"reset","stream":<the page's stream>}
Value reset_message(const dom::PageState& page);

}  // namespace bridge::application_capture
