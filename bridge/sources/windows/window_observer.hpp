// The window observer beside each capture: every few seconds it verifies the
// captured application, maps its shown pages to windows and lists the tabs of
// the capture's own browser, and hands the result to the capture as one
// update. The capture says what to watch through a watched capture state and
// reads the updates from a queue of one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bridge/formats/applications.hpp"
#include "bridge/sources/devtools/controlled_browser.hpp"
#include "bridge/sources/platform.hpp"
#include "bridge/sources/verified_application.hpp"
#include "bridge/sources/windows/window_mapping.hpp"
#include "common/async/channel.hpp"
#include "common/async/task.hpp"
#include "common/async/watch.hpp"

namespace bridge::window_observer {

// The controlled browser whose tabs are listed: its catalog entry and process.
struct BrowserIdentity {
  applications::formats::CatalogEntry entry;
  platform::Process process;

  friend bool operator==(const BrowserIdentity&, const BrowserIdentity&) = default;
};

// What the capture asks the observer to watch.
struct CaptureState {
  applications::formats::CatalogEntry application;
  std::uint64_t generation = 0;  // echoed by every update made from this state
  std::optional<BrowserIdentity> browser;

  friend bool operator==(const CaptureState&, const CaptureState&) = default;
};

// The watched value: empty (nothing to watch) or a capture state.
using WatchedState = std::optional<CaptureState>;

// One round's findings; at least one part is present.
struct ObserverUpdate {
  std::optional<applications::WindowMapping> application;
  std::optional<applications::WindowMapping> browser;
  std::uint64_t generation = 0;

  friend bool operator==(const ObserverUpdate&, const ObserverUpdate&) = default;
};

inline constexpr std::size_t max_target_infos = 512;

// The observer's pause and the settings of what it runs. The defaults are the
// product's; tests shorten the pause and script the verification.
struct Settings {
  std::chrono::milliseconds pause = std::chrono::seconds(3);  // before every round
  applications::MappingSettings mapping;
  applications::Verifier verify;  // empty: the helper's installation check
  browser::Settings browser;      // of the controlled-browser state built for a round
};

// The capture's handle of its observer. Dropping it aborts the task, then
// closes the queue and the watched value.
struct WindowObserver {
  common::async::WatchSender<WatchedState> publisher;
  common::async::Receiver<ObserverUpdate> updates;
  common::async::ScopedTask<void> task;
};

// Starts the observer on `executor` with an empty capture state and a queue
// of capacity 1.
WindowObserver spawn(boost::asio::any_io_executor executor, Settings settings = {});

// The observer task: rounds on the newest capture state, started over on every
// newer one; ends when the publisher or the queue's receiver is gone.
boost::asio::awaitable<void> run(common::async::WatchReceiver<WatchedState> state,
                                 common::async::BoundedSender<ObserverUpdate> sender, Settings settings);

}  // namespace bridge::window_observer

namespace bridge::applications {

// The rounds for one capture state: pause, verify and map the application,
// list the controlled browser's tabs, send. Completes only once the queue is
// closed; on an empty state it waits forever.
boost::asio::awaitable<void> observe_targets(window_observer::WatchedState state,
                                             const common::async::BoundedSender<window_observer::ObserverUpdate>& sender,
                                             const window_observer::Settings& settings);

// The controlled browser's part of a round; none when any step fails.
boost::asio::awaitable<std::optional<WindowMapping>> observe_browser(const window_observer::BrowserIdentity& identity,
                                                                     const window_observer::Settings& settings);

}  // namespace bridge::applications
