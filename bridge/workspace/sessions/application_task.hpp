// One task per opened application of a session: it opens the application
// (within the opening deadline), hands the viewer's page input to the page
// capture, fits a bound window to the viewer, detaches, and forwards what the
// capture produces to the session.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bridge/workspace/sessions/context.hpp"
#include "bridge/workspace/sessions/queues.hpp"
#include "common/async/service.hpp"

namespace bridge::session {

namespace text {
inline constexpr std::string_view connecting = "正在打开应用画面";
inline constexpr std::string_view opening_timed_out = "应用画面准备超时，请重试。";
inline constexpr std::string_view busy = "应用操作繁忙，请重试。";
inline constexpr std::string_view capture_failed = "应用画面接入失败，请重试。";
}  // namespace text

// The session's handle on one application task. Dropping it signals the task
// and aborts it.
struct ApplicationTask {
  TaskQueue input;
  common::async::Service service;  // last, so that it goes first
};

// Starts the task of `application_id`; its inputs go into the handle's queue.
ApplicationTask spawn_application(std::string application_id, OpeningContext context);

// Signals the task, waits for it at most `limit`, then aborts it and waits
// for its end; the result is discarded.
boost::asio::awaitable<void> stop_subtask(ApplicationTask handle, std::chrono::milliseconds limit);

// The task's body.
boost::asio::awaitable<void> run_application(std::string application_id, OpeningContext context,
                                             TaskQueue input,
                                             common::async::OneshotReceiver<std::monostate> stop);

}  // namespace bridge::session
