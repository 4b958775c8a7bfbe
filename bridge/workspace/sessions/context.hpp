// What a session shares with its application tasks and what one task holds
// across its openings, and the session's time limits.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "bridge/sources/host_sidecar.hpp"
#include "bridge/formats/session.hpp"
#include "bridge/workspace/session_windows/app_list.hpp"
#include "bridge/workspace/session_windows/events.hpp"
#include "bridge/workspace/session_windows/window_binding.hpp"
#include "bridge/workspace/session_windows/window_fit.hpp"
#include "bridge/workspace/capture/capture.hpp"
#include "bridge/workspace/sessions/handle.hpp"
#include "common/async/mutex.hpp"

namespace bridge::session {

// The limits and sources of a session. The defaults are the product's; tests
// shorten the limits and script the sources.
struct SessionSettings {
  std::chrono::milliseconds opening_deadline{120000};  // one opening of an application task
  std::chrono::milliseconds subtask_stop{12000};       // an application task's stop before its abort
  std::chrono::milliseconds session_stop{15000};       // a session's stop before its abort
  std::chrono::milliseconds window_wait{65000};        // the wait for an application's window
  std::chrono::milliseconds window_retry{500};         // between two window queries
  application_capture::Spawner capture = application_capture::spawn;
  windows::DiscoveryQueries queries = windows::DiscoveryQueries::helper();
  window_resize::FitSettings fit;
  // The host program; empty means the one installed beside the running program.
  std::filesystem::path host_program;
};

// The session's host sidecar link, shared by its application tasks.
struct SharedHostLink {
  explicit SharedHostLink(tandry::HostLink l) : link(std::move(l)) {}
  common::async::Mutex mutex;
  tandry::HostLink link;
};

// What the session hands every application task for its openings.
struct OpeningContext {
  boost::asio::any_io_executor executor;
  Catalog catalog;
  std::filesystem::path data_dir;
  std::string stun_url;
  std::shared_ptr<SharedHostLink> host_link;
  std::shared_ptr<windows::AppListCache> app_list_cache;
  windows::EventSender events;
  std::shared_ptr<const SessionSettings> settings;
};

// What an opening resolved at the task's first opening: the application (none
// for the desktop) and its catalog entry (none when it is not a verified
// catalog application).
struct OpeningState {
  std::optional<stream_apps::Application> application;
  std::optional<applications::formats::CatalogEntry> entry;
};

// The state of one application task that its openings read and fill.
struct TaskSlots {
  std::string application_id;
  Uuid current;                             // the stream of the last "open"
  bool dom_requested = false;
  std::optional<formats::ApplicationMode> last_mode;  // of the last successful opening
  bool pending_operation = false;            // the capture's opening operation awaits its answer
  Uuid pending_stream;
  std::optional<application_capture::ApplicationCapture> capture;
  std::optional<windows::WindowTarget> binding;
  std::optional<OpeningState> opening_state;
};

}  // namespace bridge::session
