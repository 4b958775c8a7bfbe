// A running page capture as the application task holds it: its input queue,
// its two outputs and its service (the stop signal and the task); and the way
// a capture is started, stopped and read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bridge/formats/application_capture.hpp"
#include "bridge/formats/applications.hpp"
#include "bridge/formats/media/packet.hpp"
#include "bridge/workspace/capture/pending_input.hpp"
#include "common/async/channel.hpp"
#include "common/async/service.hpp"

namespace bridge::application_capture {

using common::json::Uuid;
using common::json::Value;

inline constexpr std::size_t message_capacity = 4;
inline constexpr std::size_t binary_capacity = 1;
inline constexpr std::chrono::milliseconds stop_limit{12000};

// One binary media packet for the viewer.
using Packet = media::Packet;
// One message of the capture for its application task, in the order made: a
// message for the viewer, or the answer to an operation.
using CaptureMessage = std::variant<Value, formats::OperationAnswer>;
// The capture's writing ends of its two outputs.
using ViewerSender = common::async::BoundedSender<CaptureMessage>;
using MediaSender = common::async::BoundedSender<Packet>;

// The capture's own side of the handle.
struct CaptureEnds {
  common::async::StopSignal stop;
  pending_input::PendingInput input;
  ViewerSender messages;
  MediaSender binary;
};

struct ApplicationCapture {
  pending_input::PendingInput input;
  common::async::Receiver<CaptureMessage> messages;
  common::async::Receiver<Packet> binary;
  // Last, so that it goes first: dropping the handle signals and aborts the
  // capture's task at once, before its outputs close.
  common::async::Service service;
};

// Starts `body` as a capture task with fresh queues.
ApplicationCapture start_capture(boost::asio::any_io_executor ex,
                                 std::function<boost::asio::awaitable<void>(CaptureEnds)> body);

// Starts the page capture of one catalog application.
using Spawner = std::function<ApplicationCapture(boost::asio::any_io_executor ex, const applications::formats::CatalogEntry& entry,
                                                 const std::filesystem::path& working_folder,
                                                 const std::string& stun_url)>;

// The page capture of `entry` with the product's limits (task.hpp has the
// form with settings).
ApplicationCapture spawn(boost::asio::any_io_executor ex, const applications::formats::CatalogEntry& entry,
                         const std::filesystem::path& working_folder, const std::string& stun_url);

// One output of a capture: a message, an operation's answer, a media packet,
// or its end (either output closed).
struct Ended {};
using Output = std::variant<Ended, Value, formats::OperationAnswer, Packet>;
// The message output first, the binary output second.
boost::asio::awaitable<Output> next_output(ApplicationCapture& capture);

// Sends the stop signal, waits at most `limit` for the task, then aborts it and
// waits for its end; the task's result is discarded.
boost::asio::awaitable<void> shutdown(ApplicationCapture capture, std::chrono::milliseconds limit = stop_limit);

}  // namespace bridge::application_capture
