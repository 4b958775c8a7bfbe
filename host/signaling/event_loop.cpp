#include "host/signaling/event_loop.hpp"

#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/async/select.hpp"
#include "common/async/task_set.hpp"
#include "common/json/json.hpp"
#include "common/core/log.hpp"

namespace host_signaling {

namespace asio = boost::asio;
using peer_session::CandidateInit;
using peer_session::PeerSession;
using socketio_client::HostEvent;
using socketio_client::SignalingSender;

namespace {

// An answer's `sdp` as the WebRTC session-description reader takes it.
enum class DescriptionType { offer, pranswer, answer, rollback, unspecified };

constexpr auto describe(common::json::For<DescriptionType>) {
  using namespace common::json;
  return enumeration<DescriptionType>("RTCSdpType", choice("offer", DescriptionType::offer),
                                      choice("pranswer", DescriptionType::pranswer),
                                      choice("answer", DescriptionType::answer),
                                      choice("rollback", DescriptionType::rollback),
                                      choice("Unspecified", DescriptionType::unspecified));
}

struct Description {
  DescriptionType type = DescriptionType::offer;
  std::string sdp;
};

constexpr auto describe(common::json::For<Description>) {
  using namespace common::json;
  return record<Description>("RTCSessionDescription", required("type", &Description::type),
                             required("sdp", &Description::sdp))
      .skip_unknown();
}

const char* type_name(DescriptionType t) {
  switch (t) {
    case DescriptionType::offer: return "offer";
    case DescriptionType::pranswer: return "pranswer";
    case DescriptionType::answer: return "answer";
    case DescriptionType::rollback: return "rollback";
    case DescriptionType::unspecified: return "Unspecified";
  }
  return "offer";
}

common::Result<peer_session::SessionDescription> read_description(const signaling::Json& value) {
  auto d = common::json::from_value<Description>(value);
  if (!d.ok()) return std::move(d).error();
  return peer_session::SessionDescription{type_name(d->type), std::move(d->sdp)};
}

CandidateInit to_init(signaling::RemoteCandidate c) {
  return CandidateInit{std::move(c.candidate), std::move(c.sdp_mid), c.sdp_mline_index, std::nullopt};
}

void info(std::string_view message, common::log::Fields fields, std::string_view target = common::log::kHost) {
  common::log::info(target, message, fields);
}

}  // namespace

EventLoop::EventLoop(peer_session::SessionOps& sessions, peer_session::HeldInput& input, std::string device)
    : ops_(sessions), input_(input), device_(std::move(device)) {}

PeerSession* EventLoop::find(const std::string& id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.get();
}

asio::awaitable<void> EventLoop::run(socketio_client::HostEventReceiver events,
                                     std::optional<common::async::WatchReceiver<bool>> stop) {
  for (;;) {
    std::optional<HostEvent> event;
    if (stop) {
      // The stop wins over an event that is ready at the same time.
      auto next = co_await common::async::select(common::async::Order::biased,
                                                 stop->wait_for([](bool stopping) { return stopping; }),
                                                 events.recv());
      if (next.index() == 0) {
        if (!std::get<0>(next)) {  // nobody can ask for a stop any more
          stop.reset();
          continue;
        }
        info("Host stopping: closing every session", {{"sessions", std::to_string(sessions_.size())}});
        co_await close_all();
        co_return;
      }
      event = std::move(std::get<1>(next));
    } else {
      event = co_await events.recv();
    }
    if (!event) co_return;
    co_await handle(std::move(*event));
  }
}

asio::awaitable<void> EventLoop::close_all() {
  input_.release_all();
  if (sessions_.empty()) co_return;
  auto open = std::exchange(sessions_, {});
  common::async::TaskSet<void> closing(co_await asio::this_coro::executor);
  for (auto& [id, session] : open)
    closing.spawn([](peer_session::SessionOps& ops, PeerSession& s) -> asio::awaitable<void> {
      co_await ops.close_session(s);
    }(ops_, *session), "close-session");
  co_await closing.join_all();
}

asio::awaitable<void> EventLoop::handle(HostEvent event) {
  if (auto* registered = std::get_if<socketio_client::Registered>(&event.kind)) {
    info("Host registered online with signaling server", {{"device", device_}, {"socket_id", registered->sid}});
    co_return;
  }
  auto& signal = std::get<socketio_client::SignalingEvent>(event.kind);
  if (auto* e = std::get_if<socketio_client::StartRemoteResult>(&signal)) {
    co_await on_start(event.sender, std::move(e->payload));
  } else if (auto* a = std::get_if<socketio_client::Answer>(&signal)) {
    co_await on_answer(a->payload);
  } else if (auto* c = std::get_if<socketio_client::Candidate>(&signal)) {
    co_await on_candidate(c->payload);
  } else if (auto* r = std::get_if<socketio_client::Restart>(&signal)) {
    co_await on_restart(event.sender, r->payload);
  } else if (auto* s = std::get_if<socketio_client::SessionEnded>(&signal)) {
    co_await on_session_ended(s->payload);
  }
}

asio::awaitable<bool> EventLoop::remove_and_close(const std::string& id, bool release_input) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) co_return false;
  std::unique_ptr<PeerSession> session = std::move(it->second);
  sessions_.erase(it);
  // Keys and buttons the controller still held would otherwise stay pressed.
  if (release_input) input_.release_all();
  co_await ops_.close_session(*session);
  co_return true;
}

asio::awaitable<void> EventLoop::on_start(const SignalingSender& sender, signaling::QvTandryStartRemoteResult request) {
  if (request.code != 0 || !request.session) co_return;
  const std::string id = request.session->id;
  const std::string controller = request.data ? request.data->desk_user_uuid : std::string();

  // A grant replaces the session it names, every failed session and the controller's earlier one.
  std::vector<std::string> replaced;
  for (const auto& [key, session] : sessions_) {
    bool match = key == id || (!controller.empty() && controller == session->controller_uuid());
    if (!match) {
      const auto state = co_await session->connection_state();
      match = peer_session::has_failed(state);
    }
    if (match) replaced.push_back(key);
  }
  for (const auto& key : replaced) (void)co_await remove_and_close(key, true);

  auto started = co_await ops_.start_session(std::move(request), sender);
  if (!started.ok()) {
    common::log::error(common::log::kHost, "Failed to start WebRTC session: " + started.error().chain(),
                    {{"session_id", id}});
    co_return;
  }
  info("Started WebRTC remote session", {{"session_id", id}});
  sessions_[id] = std::move(*started);
}

asio::awaitable<void> EventLoop::on_answer(const signaling::WebRtcSignalRelayData& relay) {
  PeerSession* session = find(relay.session_id);
  if (!session || !relay.sdp) co_return;

  auto description = read_description(*relay.sdp);
  common::Result<void> applied;
  if (description.ok())
    applied = co_await session->set_remote_description(std::move(*description));
  else
    applied = std::move(description).error();
  if (!applied.ok()) {
    common::log::warn(common::log::kHost, "Failed to apply remote SDP answer: " + applied.error().chain());
    co_return;
  }
  info("Applied remote SDP Answer from controller", {{"session_id", relay.session_id}}, common::log::kPeerSession);

  std::vector<CandidateInit> queued;
  {
    auto guard = co_await session->pending_candidates().lock.lock();
    queued.swap(session->pending_candidates().list);
  }
  for (auto& candidate : queued) (void)co_await session->add_ice_candidate(std::move(candidate));
  session->request_keyframe();
}

asio::awaitable<void> EventLoop::on_candidate(const signaling::WebRtcSignalRelayData& relay) {
  PeerSession* session = find(relay.session_id);
  if (!session || !relay.candidate) co_return;
  auto remote = signaling::read_remote_candidate(*relay.candidate);
  if (!remote) co_return;
  CandidateInit init = to_init(std::move(*remote));

  const auto remote_description = co_await session->remote_description();
  if (!remote_description) {
    auto guard = co_await session->pending_candidates().lock.lock();
    session->pending_candidates().list.push_back(std::move(init));
    co_return;
  }
  (void)co_await session->add_ice_candidate(std::move(init));
}

asio::awaitable<void> EventLoop::on_restart(const SignalingSender& sender, const signaling::WebRtcSignalRelayData& relay) {
  PeerSession* session = find(relay.session_id);
  if (!session) co_return;
  (void)co_await ops_.send_offer(*session, sender);
}

asio::awaitable<void> EventLoop::on_session_ended(const signaling::QvTandrySessionEndedEvent& ended) {
  PeerSession* current = find(ended.session_id);
  if (ended.reason == "peer-disconnected" && current) {
    const auto state = co_await current->connection_state();
    if (state == peer_session::ConnectionState::connected) {
      info("Signaling peer disconnected, keeping healthy WebRTC session alive",
           {{"session_id", ended.session_id}, {"reason", ended.reason}});
      co_return;
    }
  }
  auto it = sessions_.find(ended.session_id);
  if (it == sessions_.end()) co_return;
  std::unique_ptr<PeerSession> session = std::move(it->second);
  sessions_.erase(it);
  info("Remote session ended", {{"session_id", ended.session_id}, {"reason", ended.reason}});
  input_.release_all();
  co_await ops_.close_session(*session);
}

asio::awaitable<void> run_event_loop(socketio_client::HostEventReceiver events, peer_session::SessionOps& sessions,
                                     peer_session::HeldInput& input, std::string device,
                                     std::optional<common::async::WatchReceiver<bool>> stop) {
  EventLoop loop(sessions, input, std::move(device));
  co_await loop.run(std::move(events), std::move(stop));
}

}  // namespace host_signaling
