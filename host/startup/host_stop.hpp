// How host mode stops when it is asked to: its standard input ended (--exit-on-stdin-close), or
// SIGTERM or SIGINT came. Every way takes one path: the keys and buttons the controllers hold are
// released, the signalling side closes every session (each controller sees its channels and
// transports end), the input is released once more (no session can press anything by then) and
// the process ends with status 0. The state files were written whole at start-up, each through a
// temporary file and a rename, and are not touched again.
//
// A second SIGTERM or SIGINT during the stop ends the process at once, as does one that comes
// outside host mode (the one-shot modes, the start-up before host mode is armed): the signal's
// own default action. A stop whose sessions do not close within the limit ends the process anyway.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/core/error.hpp"
#include "common/core/fd.hpp"
#include "host/startup/wakeable_thread.hpp"

namespace startup {

// How long a stop waits for the sessions to close (each close waits at most about 1.5 s for its
// peer; they close side by side).
inline constexpr std::chrono::milliseconds kHostStopLimit{5000};

// The stop's state, shared by the threads that may ask for it. Thread-safe.
class HostStop {
public:
  using Clock = std::chrono::steady_clock;

  explicit HostStop(std::chrono::milliseconds limit = kHostStopLimit) : limit_(limit) {}
  HostStop(const HostStop&) = delete;
  HostStop& operator=(const HostStop&) = delete;

  // Host mode has begun: from now on a stop releases held input with `release` (blocking and
  // bounded by itself) and ends the process with status 0.
  void arm(std::function<void()> release);

  // The signalling side is about to run; `ask_close` (called from any thread, once) makes it close
  // every session and end. False when a stop has begun already: the signalling side must not start.
  bool begin_sessions(std::function<void()> ask_close);

  // Host mode is over without a stop (its run returns): the functions given to arm() and
  // begin_sessions() are destroyed here, on the caller's thread, so that what they hold (the
  // platform) ends with the run and before what it uses; a later request is refused. A stop already
  // under way owns the end of the process: then this waits for it and never returns.
  void disarm();

  enum class Begun {
    refused,   // not in host mode, or a stop is under way: the caller ends the process its own way
    sessions,  // the signalling side was asked to close its sessions; finish() by deadline()
  };
  // Any thread. Starts the stop, logging `reason`. Without a signalling side running, it releases
  // the held input and ends the process with status 0 here and now.
  Begun request(std::string_view reason);

  // Any thread, blocking: starts the stop (or joins the one under way) and finishes it once its
  // deadline has passed, unless the signalling side's caller has finished it before.
  [[noreturn]] void request_and_finish(std::string_view reason);

  // True once a stop has begun.
  bool stopping() const;
  // When the stop under way gives up waiting for the sessions; nothing before a stop.
  std::optional<Clock::time_point> deadline() const;

  // Ends the stop: releases the held input, flushes standard output and ends the process with
  // status 0. Called by the signalling side's caller once its sessions are closed, and by the
  // thread that asked for the stop when the sessions took longer than the limit. Only the first
  // call goes on; another waits for the process to end.
  [[noreturn]] void finish();

private:
  const std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  bool armed_ = false;
  bool finishing_ = false;
  std::optional<Clock::time_point> deadline_;  // set when the stop begins
  std::function<void()> release_;
  std::function<void()> ask_close_;
};

// Blocks SIGTERM and SIGINT in the calling thread and so in every thread it starts afterwards:
// call it first thing in main, before any thread exists, so that they reach StopSignals alone.
void block_stop_signals();

// The thread ("host-signals") that takes SIGTERM and SIGINT (blocked everywhere by
// block_stop_signals): the first one in host mode starts `stop` and, should its sessions not close
// by the stop's deadline, finishes it; any other one ends the process at once by the signal's
// default action. Dropping it stops and joins the thread.
class StopSignals {
public:
  static common::Result<StopSignals> start(HostStop& stop);
  StopSignals(StopSignals&&) noexcept = default;
  StopSignals& operator=(StopSignals&&) noexcept = delete;

private:
  StopSignals(common::UniqueFd signals, WakeableThread thread)
      : signals_(std::move(signals)), thread_(std::move(thread)) {}
  common::UniqueFd signals_;  // a signalfd for SIGTERM and SIGINT
  WakeableThread thread_;     // declared last: joined before the descriptor closes
};

}  // namespace startup
