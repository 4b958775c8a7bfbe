// The DOM connection task and its control loop.
#include "bridge/link/gateway/dom_connection.hpp"

#include "common/async/notify.hpp"
#include "common/async/select.hpp"
#include "common/async/timer.hpp"
#include "common/json/value.hpp"

namespace bridge::gateway {

namespace async = common::async;
using common::Result;
using common::json::Value;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<rtc::IceServer> stack_servers(const std::vector<IceServer>& servers) {
  std::vector<rtc::IceServer> out;
  for (const auto& s : servers)
    out.push_back({s.urls, s.username ? *s.username : std::string(),
                   s.credential ? s.credential->reveal() : std::string()});
  return out;
}

std::vector<Candidate> offered(const connection::CandidateLog& log) {
  std::vector<Candidate> out;
  for (auto& r : log.snapshot()) out.push_back({r.candidate, r.sdp_mline_index, r.sdp_mid, r.username_fragment});
  return out;
}

const std::string* string_member(const Value& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

connection::WriterMessage to_outbound(session::Outbound o) {
  if (auto* json = session::json_of(o)) return connection::WriterMessage(std::move(*json));
  return connection::WriterMessage(std::move(std::get<session::Binary>(o).bytes));
}

awaitable<std::optional<session::Outbound>> next_output(session::SessionHandle* s) {
  if (!s) co_return co_await async::never<std::optional<session::Outbound>>();  // disabled branch
  co_return co_await s->next_output();
}

awaitable<void> close_signal(async::OneshotReceiver<std::monostate>& close) { (void)co_await close.recv(); }

// Holds the answer until ICE gathering is complete, at most until `deadline`: each change of the
// gathering state wakes the wait (the handler runs on the connection's executor, so a change
// between the look and the wait leaves its wake-up behind).
awaitable<void> await_gathering(rtc::PeerConnection& peer, Clock::time_point deadline) {
  async::Notify changed;
  peer.on_gathering_state([changed](rtc::IceGatheringState) mutable { changed.notify_one(); });
  while (peer.gathering_state() != rtc::IceGatheringState::complete) {
    auto waiting = async::with_deadline(deadline, changed.notified());
    const bool woken = co_await std::move(waiting);
    if (!woken) break;
  }
  peer.on_gathering_state(nullptr);
}

}  // namespace

awaitable<Result<void>> run_control_channel(ControlState& st, session::SessionStarter& starter, const DomLimits& limits) {
  auto& link = st.link;
  // Hold the answer until gathering completes (bounded).
  {
    auto gathering = await_gathering(*link.peer, Clock::now() + limits.gathering);
    co_await std::move(gathering);
  }
  auto local = link.peer->local_description();
  if (!local) co_return common::fail("Missing answer");
  co_await reply(st.task.outbound, st.task.request_id, Reply::answer(local->sdp, offered(*link.candidates)));

  connection::FrameAssembler assembler;
  std::uint64_t handshake_id = 0;
  std::shared_ptr<connection::RtcChannel> channel;
  std::optional<connection::ChannelWriter> writer;
  auto last_inbound = Clock::now();
  async::Interval ticker(co_await boost::asio::this_coro::executor, limits.tick);
  const std::string stream_id = st.task.stream_id.to_string();

  for (;;) {
    auto closing = close_signal(st.task.close);
    auto event = link.events->recv();
    auto output = next_output(st.session.get());
    auto tick = ticker.tick();
    auto r = co_await async::select(async::Order::random, std::move(closing), std::move(event), std::move(output),
                                    std::move(tick));
    if (r.index() == 0) co_return common::ok();

    if (r.index() == 1) {
      auto& ev = std::get<1>(r);
      if (!ev) co_return common::ok();
      if (auto* open = std::get_if<connection::ChannelEvent::Open>(&ev->event)) {
        channel = open->channel;
        continue;
      }
      if (std::holds_alternative<connection::ChannelEvent::Candidate>(ev->event)) continue;
      if (std::holds_alternative<connection::ChannelEvent::Closed>(ev->event)) co_return common::ok();
      const auto& text = std::get<connection::ChannelEvent::Text>(ev->event).text;
      auto pushed = assembler.push(text);
      if (!pushed.ok()) co_return pushed.error();
      if (!*pushed) continue;
      last_inbound = Clock::now();
      const Value& message = **pushed;
      const std::string* type = string_member(message, "type");
      if (!writer) {
        const std::string* key = string_member(message, "key");
        if (!type || *type != "hello" || !key || *key != st.task.key.reveal())
          co_return common::fail("Invalid DOM handshake");
        if (!channel) co_return common::fail("Missing channel");
        const Value ready = {{"type", "ready"}};
        auto sending = connection::send_json(*channel, handshake_id, ready, limits.send);
        auto sent = co_await std::move(sending);
        if (!sent.ok()) co_return sent.error();
        auto spawning = connection::spawn_writer(channel, limits.send);
        writer.emplace(co_await std::move(spawning));
        st.session.reset();
        st.session = starter.spawn_session(st.task.catalog, st.task.data_dir, st.task.stun_url);
        if (st.session)
          (void)st.session->push(
              session::formats::ApplicationOpen{st.task.stream_id, st.task.application_id, session::formats::ApplicationMode::dom});
        continue;
      }
      if (type && *type == "ping") {
        (void)writer->control.try_send(Value{{"type", "pong"}});
        continue;
      }
      if (type && *type == "pong") continue;
      if (type && *type == "application-input") {
        const std::string* id = string_member(message, "id");
        if (!id || *id != stream_id) co_return common::fail("DOM target mismatch");
        if (st.session) session::push_viewer_message(*st.session, message);
        continue;
      }
      co_return common::fail("DOM target mismatch");
    }

    if (r.index() == 2) {
      auto& out = std::get<2>(r);
      if (!out) co_return common::ok();
      if (!writer) continue;
      auto placing = writer->output.send(to_outbound(std::move(*out)));
      auto placed = co_await async::with_timeout(limits.output, std::move(placing));
      if (!placed) co_return common::fail(common::ErrorKind::timed_out, "deadline has elapsed");
      if (!placed->ok()) co_return placed->error();
      continue;
    }

    // Tick.
    if (Clock::now() - last_inbound > limits.silence) co_return common::ok();
    if (writer) (void)writer->control.try_send(Value{{"type", "ping"}});
  }
}

awaitable<void> DomConnectionServer::serve_dom_connection(DomOfferTask task) {
  auto accepting = connection::accept_offer(task.offer, stack_servers(task.ice_servers), limits_.accept);
  auto accepted = co_await std::move(accepting);
  bool failed = !accepted.ok();
  if (accepted.ok()) {
    auto& link = **accepted;
    ControlState state{link, task, nullptr};
    auto running = run_control_channel(state, *starter_, limits_);
    auto result = co_await std::move(running);
    failed = !result.ok();
    auto closing = connection::close_peer(link);
    (void)co_await async::with_timeout(limits_.close, std::move(closing));
    if (state.session) {
      auto stopping = state.session->shutdown();
      co_await std::move(stopping);
    }
    state.session.reset();
    accepted->reset();
  }
  if (failed) co_await reply(task.outbound, task.request_id, Reply::error(kDomFailed));
  (void)task.closed.send(true);
}

}  // namespace bridge::gateway
