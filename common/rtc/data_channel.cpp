#include "common/rtc/data_channel.hpp"

#include <boost/asio/post.hpp>

#include <deque>
#include <vector>

#include "common/rtc/data_channel_impl.hpp"

namespace rtc {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kMaxBufferedEvents = 4096;
}

struct DataChannel::Impl : std::enable_shared_from_this<DataChannel::Impl> {
  Impl(asio::any_io_executor e, gst::GPtr<GstWebRTCDataChannel> c) : ex(std::move(e)), channel(std::move(c)) {}

  asio::any_io_executor ex;
  gst::GPtr<GstWebRTCDataChannel> channel;
  std::vector<gst::ScopedSignal> signals;  // after the channel: disconnected first
  std::function<void(const DataChannelEvent&)> handler;
  std::function<void()> closed_wake;
  std::deque<DataChannelEvent> pending;
  bool open_delivered = false;
  bool closed_delivered = false;

  // The user data of each signal. It holds no strong reference: the channel is looked up on the
  // executor, so a late signal of a channel that is gone does nothing.
  struct Closure {
    std::weak_ptr<Impl> self;
    asio::any_io_executor ex;
  };

  // Any thread: hands an event to the executor.
  static void post(const Closure& c, DataChannelEvent e) {
    asio::post(c.ex, [w = c.self, e = std::move(e)] {
      if (auto self = w.lock()) self->deliver(e);
    });
  }

  // Executor.
  void deliver(const DataChannelEvent& e) {
    if (e.kind == DataChannelEvent::Kind::open) {
      if (open_delivered || closed_delivered) return;
      open_delivered = true;
    }
    if (e.kind == DataChannelEvent::Kind::closed) {
      if (closed_delivered) return;
      closed_delivered = true;
    }
    if (handler) {
      auto h = handler;  // the handler may replace itself
      h(e);
    } else {
      if (pending.size() >= kMaxBufferedEvents) pending.pop_front();
      pending.push_back(e);
    }
    if (e.kind == DataChannelEvent::Kind::closed && closed_wake) {
      auto wake = closed_wake;
      wake();
    }
  }

  // --- trampolines (webrtcbin's and the SCTP threads): copy, post, nothing else ---
  static void on_open(GstWebRTCDataChannel*, gpointer d) {
    post(*static_cast<Closure*>(d), {DataChannelEvent::Kind::open, {}, {}});
  }
  static void on_close(GstWebRTCDataChannel*, gpointer d) {
    post(*static_cast<Closure*>(d), {DataChannelEvent::Kind::closed, {}, {}});
  }
  static void on_error(GstWebRTCDataChannel*, GError* err, gpointer d) {
    post(*static_cast<Closure*>(d), {DataChannelEvent::Kind::error, {}, gst::error_text(err, "data channel error")});
  }
  static void on_low(GstWebRTCDataChannel*, gpointer d) {
    post(*static_cast<Closure*>(d), {DataChannelEvent::Kind::buffered_amount_low, {}, {}});
  }
  static void on_string(GstWebRTCDataChannel*, gchar* str, gpointer d) {
    DataChannelEvent e{DataChannelEvent::Kind::message, {}, {}};
    e.message.binary = false;
    e.message.data = str ? str : "";
    e.message.valid_utf8 = g_utf8_validate(e.message.data.data(), gssize(e.message.data.size()), nullptr);
    post(*static_cast<Closure*>(d), std::move(e));
  }
  static void on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer d) {
    DataChannelEvent e{DataChannelEvent::Kind::message, {}, {}};
    e.message.binary = true;
    if (bytes) {
      gsize n = 0;
      auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
      if (p) e.message.data.assign(p, n);
    }
    post(*static_cast<Closure*>(d), std::move(e));
  }

  void attach() {
    auto c = [&] { return new Closure{weak_from_this(), ex}; };
    gpointer ch = channel.get();
    signals.push_back(gst::connect(ch, "on-open", G_CALLBACK(&Impl::on_open), c()));
    signals.push_back(gst::connect(ch, "on-close", G_CALLBACK(&Impl::on_close), c()));
    signals.push_back(gst::connect(ch, "on-error", G_CALLBACK(&Impl::on_error), c()));
    signals.push_back(gst::connect(ch, "on-message-string", G_CALLBACK(&Impl::on_string), c()));
    signals.push_back(gst::connect(ch, "on-message-data", G_CALLBACK(&Impl::on_data), c()));
    signals.push_back(gst::connect(ch, "on-buffered-amount-low", G_CALLBACK(&Impl::on_low), c()));
    GstWebRTCDataChannelState st{};
    g_object_get(ch, "ready-state", &st, nullptr);
    if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) post(Closure{weak_from_this(), ex}, {DataChannelEvent::Kind::open, {}, {}});
  }
};

std::shared_ptr<DataChannel::Impl> attach_data_channel(asio::any_io_executor ex,
                                                       gst::GPtr<GstWebRTCDataChannel> channel) {
  auto impl = std::make_shared<DataChannel::Impl>(std::move(ex), std::move(channel));
  impl->attach();
  return impl;
}

bool close_data_channel(DataChannel::Impl& channel) {
  GstWebRTCDataChannelState st{};
  g_object_get(channel.channel.get(), "ready-state", &st, nullptr);
  gst_webrtc_data_channel_close(channel.channel.get());
  // webrtcbin closes an open channel by resetting its outgoing stream and reports it closed once
  // the far side has reset its own; a channel that is not open yet is left as it is.
  return !channel.closed_delivered &&
         (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || st == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING);
}

bool data_channel_closed(const DataChannel::Impl& channel) { return channel.closed_delivered; }

void on_data_channel_closed(DataChannel::Impl& channel, std::function<void()> wake) {
  channel.closed_wake = std::move(wake);
}

void finish_data_channel(DataChannel::Impl& channel) {
  channel.deliver({DataChannelEvent::Kind::closed, {}, {}});
  channel.signals.clear();
}

// ---------------------------------------------------------------------------------------------

std::string DataChannel::label() const {
  gchar* s = nullptr;
  g_object_get(impl_->channel.get(), "label", &s, nullptr);
  return gst::take_string(s);
}
std::string DataChannel::protocol() const {
  gchar* s = nullptr;
  g_object_get(impl_->channel.get(), "protocol", &s, nullptr);
  return gst::take_string(s);
}
std::optional<std::uint16_t> DataChannel::id() const {
  gint id = -1;
  g_object_get(impl_->channel.get(), "id", &id, nullptr);
  if (id < 0 || id > 65535) return std::nullopt;
  return std::uint16_t(id);
}
bool DataChannel::ordered() const {
  gboolean o = TRUE;
  g_object_get(impl_->channel.get(), "ordered", &o, nullptr);
  return o;
}
namespace {
std::optional<std::uint16_t> limit_property(GstWebRTCDataChannel* channel, const char* name) {
  gint v = -1;
  g_object_get(channel, name, &v, nullptr);
  if (v < 0 || v > 65535) return std::nullopt;
  return std::uint16_t(v);
}
}  // namespace
std::optional<std::uint16_t> DataChannel::max_retransmits() const {
  return limit_property(impl_->channel.get(), "max-retransmits");
}
std::optional<std::uint16_t> DataChannel::max_packet_lifetime() const {
  return limit_property(impl_->channel.get(), "max-packet-lifetime");
}
DataChannelState DataChannel::state() const {
  GstWebRTCDataChannelState st{};
  g_object_get(impl_->channel.get(), "ready-state", &st, nullptr);
  switch (st) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannelState::closed;
    default: return DataChannelState::connecting;
  }
}

void DataChannel::set_handler(std::function<void(const DataChannelEvent&)> handler) {
  impl_->handler = std::move(handler);
  if (!impl_->handler) return;
  auto pending = std::move(impl_->pending);
  impl_->pending.clear();
  for (const auto& e : pending) {
    if (!impl_->handler) {
      impl_->pending.push_back(e);
      continue;
    }
    auto h = impl_->handler;
    h(e);
  }
}

common::Result<void> DataChannel::send_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return common::fail("cannot send text containing a NUL byte");
  if (state() != DataChannelState::open) return common::fail("the data channel is not open");
  std::string copy(text);
  GError* raw = nullptr;
  const gboolean sent = gst_webrtc_data_channel_send_string_full(impl_->channel.get(), copy.c_str(), &raw);
  gst::ErrorPtr err(raw);
  if (!sent) return common::fail("cannot send on the data channel").caused_by(gst::error_text(err.get(), "send failed"));
  return common::ok();
}

common::Result<void> DataChannel::send_binary(std::span<const std::uint8_t> data) {
  if (state() != DataChannelState::open) return common::fail("the data channel is not open");
  gst::BytesPtr bytes(g_bytes_new(data.data(), data.size()));
  GError* raw = nullptr;
  const gboolean sent = gst_webrtc_data_channel_send_data_full(impl_->channel.get(), bytes.get(), &raw);
  gst::ErrorPtr err(raw);
  if (!sent) return common::fail("cannot send on the data channel").caused_by(gst::error_text(err.get(), "send failed"));
  return common::ok();
}

std::uint64_t DataChannel::buffered_amount() const {
  guint64 n = 0;
  g_object_get(impl_->channel.get(), "buffered-amount", &n, nullptr);
  return n;
}
void DataChannel::set_buffered_amount_low_threshold(std::uint64_t bytes) {
  g_object_set(impl_->channel.get(), "buffered-amount-low-threshold", guint64(bytes), nullptr);
}
std::uint64_t DataChannel::buffered_amount_low_threshold() const {
  guint64 n = 0;
  g_object_get(impl_->channel.get(), "buffered-amount-low-threshold", &n, nullptr);
  return n;
}
void DataChannel::close() { (void)close_data_channel(*impl_); }

}  // namespace rtc
