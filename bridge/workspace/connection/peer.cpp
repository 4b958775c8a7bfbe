// The peer connection for a DOM offer, its channel events and the channel writer.
#include "bridge/workspace/connection/peer.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/async/notify.hpp"
#include "common/async/select.hpp"
#include "common/async/timer.hpp"
#include "common/json/value.hpp"

namespace bridge::connection {

namespace async = common::async;
using common::Result;

// What the peer's handlers share with the link: the accepted-channel flag and the tasks that carry
// a channel's messages to the events queue (aborted with the link).
struct ChannelHandlers {
  std::atomic<bool> accepted{false};
  std::vector<async::ScopedTask<void>> forwarders;
};

ChannelEvent classify_message(const rtc::DataChannelMessage& m) {
  if (!m.binary && m.data.size() <= kMaxInboundText && m.valid_utf8) return {ChannelEvent::Text{m.data}};
  return {ChannelEvent::Closed{}};
}

namespace {

// Delivers the channel's events in order: each message waits for room in the events queue unless
// the stop signal rises first; a close is offered without waiting.
boost::asio::awaitable<void> forward_events(async::Receiver<rtc::DataChannelEvent> raw,
                                            async::BoundedSender<ChannelEvent> events,
                                            async::WatchReceiver<bool> stop) {
  for (;;) {
    auto next = co_await raw.recv();
    if (!next) co_return;
    using K = rtc::DataChannelEvent::Kind;
    if (next->kind == K::closed) {
      (void)events.try_send(ChannelEvent{ChannelEvent::Closed{}});
      continue;
    }
    if (next->kind != K::message) continue;
    ChannelEvent ev = classify_message(next->message);
    if (stop.get()) continue;
    auto sending = events.send(std::move(ev));
    auto stopping = stop.wait_for([](bool v) { return v; });
    co_await async::select(async::Order::random, std::move(sending), std::move(stopping));
  }
}

bool is_control_channel(const rtc::DataChannel& ch) {
  return ch.label() == kControlLabel && ch.ordered() && !ch.max_retransmits() && !ch.max_packet_lifetime();
}

}  // namespace

AcceptSettings::AcceptSettings() {
  turn.port_split = turn::PortSplit::last_colon;
  turn.warn = [](std::string_view text) { turn::write_warning_line(text); };
}

PeerLink::~PeerLink() {
  if (stop) stop->send(true);
  if (handlers) handlers->forwarders.clear();
  if (events) events->close();
}

boost::asio::awaitable<ChannelWriter> spawn_writer(std::shared_ptr<Channel> channel, SendLimits limits) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto output = async::bounded_channel<WriterMessage>(kOutputCapacity);
  auto control = async::bounded_channel<Value>(kControlCapacity);
  ChannelWriter w{std::move(output.sender), std::move(control.sender), {}};
  w.task = async::spawn_scoped(ex, run_writer(std::move(channel), std::move(control.receiver),
                                              std::move(output.receiver), limits), "channel writer");
  co_return w;
}

boost::asio::awaitable<void> run_writer(std::shared_ptr<Channel> channel, async::Receiver<Value> control,
                                        async::Receiver<WriterMessage> output, SendLimits limits) {
  std::uint64_t next_id = 1;
  for (;;) {
    std::optional<WriterMessage> message;
    if (auto c = control.try_recv()) {
      message.emplace(std::move(*c));
    } else {
      auto from_control = control.recv();
      auto from_output = output.recv();
      auto r = co_await async::select(async::Order::biased, std::move(from_control), std::move(from_output));
      if (r.index() == 0) {
        auto& c2 = std::get<0>(r);
        if (!c2) break;
        message.emplace(std::move(*c2));
      } else {
        auto& o = std::get<1>(r);
        if (!o) break;
        message = std::move(*o);
      }
    }
    Result<void> sent = common::ok();
    if (auto* json = std::get_if<Value>(&*message)) {
      sent = co_await send_json(*channel, next_id, *json, limits);
    } else {
      const auto& bytes = std::get<std::vector<std::uint8_t>>(*message);
      sent = co_await send_binary(*channel, next_id, bytes, limits);
    }
    if (!sent.ok()) break;
  }
  channel->close();
}

boost::asio::awaitable<Result<std::unique_ptr<PeerLink>>> accept_offer(std::string offer,
                                                                       std::vector<rtc::IceServer> servers,
                                                                       AcceptSettings settings) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto rewriting = turn::rewrite_ice_servers(std::move(servers), settings.turn);
  auto rewritten = co_await std::move(rewriting);
  auto link = std::make_unique<PeerLink>();
  link->relays = std::move(rewritten.relays);
  link->candidates = CandidateLog::create(!link->relays.empty());

  rtc::Configuration config;
  config.ice_servers = std::move(rewritten.servers);
  config.local_addresses = settings.local_addresses;
  auto created = rtc::PeerConnection::create(ex, std::move(config));
  if (!created.ok()) co_return created.error();
  link->peer = *created;

  auto events = async::bounded_channel<ChannelEvent>(kEventCapacity);
  auto stop = async::watch(false);
  link->events.emplace(std::move(events.receiver));
  link->stop.emplace(std::move(stop.sender));
  link->handlers = std::make_shared<ChannelHandlers>();
  auto relay_wake = std::make_shared<async::Notify>();

  link->peer->on_local_candidate(
      [tx = events.sender, log = link->candidates, relay_wake](const rtc::IceCandidate& c) {
        if (c.candidate.empty()) return;  // end of gathering
        CandidateRecord record{c.candidate, c.sdp_mid,
                               c.sdp_mline_index ? std::optional<std::uint16_t>(std::uint16_t(*c.sdp_mline_index))
                                                 : std::nullopt,
                               c.username_fragment};
        const bool relay = is_relay_candidate(record.candidate);
        {
          std::lock_guard lock(log->mutex());
          log->record_candidate(record);
        }
        if (relay) relay_wake->notify_one();
        (void)tx.try_send(ChannelEvent{ChannelEvent::Candidate{std::move(record)}});
      });

  std::weak_ptr<ChannelHandlers> weak_handlers = link->handlers;
  link->peer->on_data_channel([ex, tx = events.sender, stop_rx = stop.receiver, weak_handlers](
                                  std::shared_ptr<rtc::DataChannel> ch) {
    auto handlers = weak_handlers.lock();
    const bool accepted = handlers && is_control_channel(*ch) && !handlers->accepted.exchange(true);
    if (!accepted) {
      ch->close();
      return;
    }
    auto channel = std::make_shared<RtcChannel>(ch);
    auto raw = async::unbounded_channel<rtc::DataChannelEvent>();
    ch->set_handler([raw_tx = raw.sender, room = channel->room()](const rtc::DataChannelEvent& e) mutable {
      using K = rtc::DataChannelEvent::Kind;
      if (e.kind == K::buffered_amount_low || e.kind == K::closed || e.kind == K::error) room.notify_one();
      (void)raw_tx.send(e);
    });
    // Open goes first, waiting for room; then the channel's messages in order.
    auto body = [](async::BoundedSender<ChannelEvent> out, std::shared_ptr<RtcChannel> channel,
                   async::Receiver<rtc::DataChannelEvent> raw_rx, async::WatchReceiver<bool> stop_watch)
        -> boost::asio::awaitable<void> {
      auto opening = out.send(ChannelEvent{ChannelEvent::Open{std::move(channel)}});
      if (!(co_await std::move(opening)).ok()) co_return;
      co_await forward_events(std::move(raw_rx), std::move(out), std::move(stop_watch));
    };
    handlers->forwarders.push_back(
        async::spawn_scoped(ex, body(tx, std::move(channel), std::move(raw.receiver), stop_rx), "channel events"));
  });

  std::optional<common::Error> failure;
  {
    rtc::SessionDescription remote{rtc::SdpType::offer, std::move(offer)};
    auto applying = link->peer->set_remote_description(remote);
    auto applied = co_await std::move(applying);
    if (!applied.ok()) failure = applied.error();
  }
  if (!failure) {
    auto answering = link->peer->create_answer();
    auto answer = co_await std::move(answering);
    if (!answer.ok()) {
      failure = answer.error();
    } else {
      rtc::SessionDescription local = *answer;
      auto setting = link->peer->set_local_description(local);
      auto set = co_await std::move(setting);
      if (!set.ok()) failure = set.error();
    }
  }
  if (failure) {
    auto closing = link->peer->close();
    co_await std::move(closing);
    co_return *failure;
  }

  if (!link->relays.empty()) {
    bool known = false;
    {
      std::lock_guard lock(link->candidates->mutex());
      known = link->candidates->has_relay_candidate();
    }
    if (!known) {
      auto woken = relay_wake->notified();
      auto slept = async::sleep(settings.relay_wait);
      co_await async::select(async::Order::random, std::move(woken), std::move(slept));
    }
  }
  co_return link;
}

boost::asio::awaitable<void> close_peer(PeerLink& link) {
  if (link.stop) link.stop->send(true);
  if (link.peer) {
    auto closing = link.peer->close();
    co_await std::move(closing);
  }
}

}  // namespace bridge::connection
