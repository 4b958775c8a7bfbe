// What a session's two data channels share (the context, the sends), and the MessageChannel
// dispatcher with its reply tasks and the target watchdog; the ImageTransfer upload task is in
// image_transfer.hpp.
//
// Every handler, task and send runs on the session's strand (the executor of its peer
// connection); platform work runs where ChannelPlatform puts it and comes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/channel.hpp"
#include "common/rtc/data_channel.hpp"
#include "host/formats/image_transfer.hpp"
#include "host/formats/message_channel.hpp"
#include "host/signaling/channel_platform.hpp"
#include "media/media_controller.hpp"

namespace peer_session {

// The largest image an upload may declare (10 MiB).
inline constexpr std::uint64_t kMaxImageBytes = 10ull * 1024 * 1024;

// Timings and limits of the handlers; tests shorten them.
struct ChannelSettings {
  std::chrono::milliseconds text_sync_delay{60};
  std::chrono::milliseconds clipboard_delay{60};
  std::chrono::milliseconds watch_interval{1000};
  // A MessageChannel text handed up in pieces is joined up to this many bytes (the message
  // size our descriptions allow, which arrives whole: only a peer that sends more than it was
  // allowed has its texts split); a longer one is dropped.
  std::size_t max_message_bytes = rtc::kMaxMessageSize;
  // Image chunks received but not yet handled; past this the current upload is ended with
  // the overflow error and the chunk dropped.
  std::size_t max_queued_image_bytes = kMaxImageBytes + rtc::kMaxMessageSize;
  bool image_transfer_enabled = true;
};

// The capture target as the platform knows it, kept beside the media controller's copy (which
// the capture thread reads). Changes are serialised; the last one wins.
class TargetSlot {
public:
  explicit TargetSlot(media::MediaController media) : media_(std::move(media)) {}
  void set(CaptureTarget target);
  void clear();
  std::optional<CaptureTarget> get() const;
  media::MediaController& media() { return media_; }

private:
  mutable std::mutex lock_;
  std::optional<CaptureTarget> target_;
  media::MediaController media_;
};

// How a lost window is found again.
struct RecoverByToken {};
struct RecoverByApp {
  std::string name;
};
struct RecoverPinned {};
using TargetRecovery = std::variant<RecoverByToken, RecoverByApp, RecoverPinned>;

// One image upload.
struct UploadedImage {
  std::string id;
  std::string session_id;
  std::string mime;
  std::string data;  // storage for `size` bytes is reserved at the start
  std::uint64_t size = 0;
  bool complete = false;
};

// A value behind a lock, held only for one read, take or replacement.
template <class T>
class Locked {
public:
  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}
  T get() const {
    std::lock_guard g(lock_);
    return value_;
  }
  void set(T v) {
    T old;
    {
      std::lock_guard g(lock_);
      old = std::exchange(value_, std::move(v));
    }
  }
  T take() {
    std::lock_guard g(lock_);
    return std::exchange(value_, T{});
  }
  template <class F>
  auto with(F f) {
    std::lock_guard g(lock_);
    return f(value_);
  }

private:
  mutable std::mutex lock_;
  T value_{};
};

// The sending side of a data channel (a recording one in tests). Used on the strand only.
class Outlet {
public:
  virtual ~Outlet() = default;
  // The channel's label, for the log line of a failed send.
  virtual std::string label() const = 0;
  virtual common::Result<void> send_text(std::string_view text) = 0;
};
using OutletPtr = std::shared_ptr<Outlet>;
OutletPtr outlet_of(std::shared_ptr<rtc::DataChannel> channel);

// What every handler of one session shares (created once per session).
struct MessageChannelContext {
  boost::asio::any_io_executor strand;
  OutletPtr replies;  // the host's MessageChannel
  std::shared_ptr<ChannelPlatform> platform;
  std::shared_ptr<TargetSlot> target;
  std::shared_ptr<Locked<OutletPtr>> image_channel;
  std::shared_ptr<Locked<std::optional<std::string>>> image_paste_session;
  std::shared_ptr<Locked<TargetRecovery>> target_recovery;
  std::shared_ptr<Locked<std::optional<UploadedImage>>> uploaded_image;
  ChannelSettings settings;
};

std::shared_ptr<MessageChannelContext> make_channel_context(boost::asio::any_io_executor strand,
                                                           OutletPtr message_channel, OutletPtr image_channel,
                                                           std::shared_ptr<ChannelPlatform> platform,
                                                           std::shared_ptr<TargetSlot> target,
                                                           ChannelSettings settings);

// "paste_" and 8 lower-case hex digits of a random 32-bit number.
std::string new_paste_session_id();

// ---- sends ----
// A failed send is logged (the channel, the message type and its size in bytes, never its text)
// and goes no further: nothing is retried and the caller carries on. A message longer than the
// controller's advertised limit is one (a large clipboard text or field text).

boost::asio::awaitable<void> send_packet(OutletPtr channel, std::string msg_type,
                                         std::optional<std::string> request_id, message_channel::Json data);
template <class Record>
boost::asio::awaitable<void> send_record(OutletPtr channel, std::string msg_type,
                                         std::optional<std::string> request_id, const Record& record) {
  auto sending = send_packet(std::move(channel), std::move(msg_type), std::move(request_id),
                             message_channel::to_value(record));
  co_await std::move(sending);
}
boost::asio::awaitable<void> send_image_event(OutletPtr channel,
                                              image_transfer::ImageTransferHostEvent event);
boost::asio::awaitable<void> send_image_error(OutletPtr channel, std::string id, std::string_view message);

// Starts `body` on the context's strand, not waited for.
void spawn_on(const std::shared_ptr<MessageChannelContext>& context, boost::asio::awaitable<void> body,
              const char* name);

// ---- MessageChannel ----

// One whole message; returns when it has been handled (replies sent, paste finished).
boost::asio::awaitable<void> handle_channel_message(std::shared_ptr<MessageChannelContext> context,
                                                    std::string payload);

// Reply tasks (each started on the context's strand and not waited for).
void start_windows_answer(std::shared_ptr<MessageChannelContext> context, std::optional<std::string> request_id);
void start_clipboard_push(std::shared_ptr<MessageChannelContext> context);
void start_text_sync_probe(std::shared_ptr<MessageChannelContext> context, bool has_window, std::uint64_t window,
                           std::uint64_t seq, std::int32_t x, std::int32_t y);

// Never finishes by itself: checks the target every interval and recovers a lost window, or
// clears the target, releases held input and tells the controller once.
boost::asio::awaitable<void> watch_target(std::shared_ptr<MessageChannelContext> context);

// Joins the pieces of MessageChannel texts that arrive split (a JSON object or array whose
// brackets are still open waits for the next piece).
class MessageAssembler {
public:
  explicit MessageAssembler(std::size_t limit) : limit_(limit) {}
  // The whole message, or none while it is incomplete (or was dropped for its size).
  std::optional<std::string> push(std::string_view piece);

private:
  std::size_t limit_;
  std::string pending_;
};

// Whether `text` opens a JSON object or array that it does not close.
bool is_open_json(std::string_view text);

// Serves one MessageChannel: its messages are handled one at a time, in arrival order.
void attach_message_channel(std::shared_ptr<MessageChannelContext> context, std::shared_ptr<rtc::DataChannel> channel);

}  // namespace peer_session
