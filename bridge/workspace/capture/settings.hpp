// The limits of one page capture and the settings of its parts (the attach,
// the launch, the hook leases, the snapshot cycles, the observer, the page
// teardown and the controlled browser): the context holds them and each part
// reads its own, so this header sits below the context and all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/sources/devtools/controlled_browser.hpp"
#include "bridge/sources/devtools/main_inspector.hpp"
#include "bridge/sources/devtools/teardown.hpp"
#include "bridge/sources/platform.hpp"
#include "bridge/sources/verified_application.hpp"
#include "bridge/sources/windows/window_mapping.hpp"
#include "bridge/sources/windows/window_observer.hpp"
#include "bridge/workspace/capture/surfaces.hpp"
#include "common/core/error.hpp"

namespace bridge::application_capture {

// Is this process still the one it was, with the same ports?
using ProcessCheck =
    std::function<boost::asio::awaitable<common::Result<bool>>(const platform::Process& process)>;

// The attach's limits and test settings. The defaults are the product's.
struct AttachSettings {
  // Each page connection the attach opens.
  cdp::Limits session;
  // The main-process inspector of an application page.
  inspector::AttachSettings inspector;
  // Empty: platform::query_process.
  ProcessCheck query_process;
};

// Brings a process's window to the front.
using WindowFocus = std::function<boost::asio::awaitable<void>(std::uint32_t pid)>;

// The launch's limits and test settings. The defaults are the product's.
struct LaunchSettings {
  std::chrono::milliseconds start_limit{30000};  // from the start until the check sees the instance
  std::chrono::milliseconds start_poll{250};     // between two checks meanwhile
  std::chrono::milliseconds map_limit{30000};    // the whole wait for a mapped page
  std::chrono::milliseconds map_pause{1000};     // between two mappings
  applications::MappingSettings mapping;
  // Empty: platform::verify_application.
  applications::Verifier verify;
  // Empty: the desktop's own window focus, on the capture's blocking pool.
  WindowFocus focus;
  // Appended to the launch arguments; empty in the product (tests running as
  // root add --no-sandbox).
  std::vector<std::string> extra_arguments;
};

// The clock of upload and picker deadlines.
using Instant = std::chrono::steady_clock::time_point;

// The leases' test settings. The defaults are the product's.
struct LeaseSettings {
  // The instant the renewal step compares deadlines with; empty: the steady clock.
  std::function<Instant()> now;
};

// The limits of one capture and the settings of its parts. The defaults are
// the product's; tests shorten the limits and script the sources.
struct CaptureSettings {
  std::chrono::milliseconds send_limit{5000};      // one message into the viewer queue
  std::chrono::milliseconds media_limit{10000};    // one packet into the media queue
  std::chrono::milliseconds command_limit{100000};  // one viewer command
  std::chrono::milliseconds renew_interval{5000};  // between two renewal steps
  dom::TeardownOptions teardown;                   // the page teardown (stop limit, connector)
  window_observer::Settings observer;
  browser::Settings browser;  // of the capture's controlled browser
  AttachSettings attach;
  LaunchSettings launch;
  media::capture::SurfaceSettings surfaces;
  LeaseSettings leases;
};

}  // namespace bridge::application_capture
