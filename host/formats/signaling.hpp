// Payloads of the signalling events: what the host emits inside its envelope and
// what it reads from the server's events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/core/error.hpp"

namespace signaling {

using Json = nlohmann::json;

// ---- Written ----

struct SignalingJoinData {
  std::string desk_user_uuid;
  std::string desk_user_password;
  std::optional<Json> live_room_id;
};

// Relay record of offers, answers and candidates (read and written).
struct WebRtcSignalRelayData {
  std::string session_id;
  std::string session_token;
  std::optional<std::string> room_id;
  std::optional<std::string> sender;
  std::optional<std::string> receiver;
  bool is_remote_desk = true;
  std::optional<Json> sdp;
  std::optional<Json> candidate;
  std::optional<double> max_bitrate;
  std::optional<std::uint32_t> max_framerate;
  std::optional<double> resolution_ratio;

  static common::Result<WebRtcSignalRelayData> from_value(Json value);
};

Json to_value(const SignalingJoinData& data);
Json to_value(const WebRtcSignalRelayData& data);

// The single argument of every emitted event. Every member is written; absent ones as null.
template <class Data>
struct SignalingEnvelope {
  std::optional<std::string> request_id;
  std::optional<std::string> socket_id;
  std::optional<Json> user_info;
  std::optional<std::string> user_token;
  std::optional<std::uint64_t> time;
  Data data;

  Json to_value() const {
    Json out = Json::object();
    out["request_id"] = request_id ? Json(*request_id) : Json();
    out["socket_id"] = socket_id ? Json(*socket_id) : Json();
    out["user_info"] = user_info ? *user_info : Json();
    out["user_token"] = user_token ? Json(*user_token) : Json();
    out["time"] = time ? Json(*time) : Json();
    out["data"] = signaling::to_value(data);
    return out;
  }
};

// ---- Read ----

struct SignalingSessionGrant {
  std::string id;
  std::string token;
  std::string socket_id;
  std::string peer_id;
  bool offerer = false;

  static common::Result<SignalingSessionGrant> from_value(Json value);
};

struct QvTandryStartRemoteResultData {
  std::string sender;
  std::string receiver;
  std::string room_id;
  std::string desk_user_uuid;
  std::string remote_desk_user_uuid;
  double max_bitrate = 0;
  std::uint32_t max_framerate = 0;
  double resolution_ratio = 0;
  std::string audio_content_hint;
  std::string video_content_hint;

  static common::Result<QvTandryStartRemoteResultData> from_value(Json value);
};

struct QvTandryStartRemoteResult {
  std::int32_t code = 0;
  std::optional<std::string> msg;
  std::optional<std::string> message;
  std::optional<QvTandryStartRemoteResultData> data;
  std::optional<SignalingSessionGrant> session;

  static common::Result<QvTandryStartRemoteResult> from_value(Json value);
};

struct QvTandrySessionEndedEvent {
  std::string session_id;
  std::string peer_id;
  std::string reason;

  static common::Result<QvTandrySessionEndedEvent> from_value(Json value);
};

// The record of an inbound relay or session-ended event: the payload's member "data" when
// the payload is an object that has one (whatever its value), else the whole payload.
Json event_record(Json payload);

// ---- W3C forms carried in `sdp` and `candidate` ----

// {"sdp":...,"type":...}
Json session_description_value(std::string type, std::string sdp);

// {"candidate":...,"sdpMLineIndex":...,"sdpMid":...,"usernameFragment":...}; absent ones null.
Json candidate_value(std::string candidate, std::optional<std::string> sdp_mid,
                     std::optional<std::uint16_t> sdp_mline_index,
                     std::optional<std::string> username_fragment);

struct SessionDescription {
  std::string type;  // "offer", "pranswer", "answer", "rollback" or "Unspecified"
  std::string sdp;
};
// An answer's description: an object with a known "type" and a string "sdp"; nothing otherwise.
std::optional<SessionDescription> read_session_description(const Json& sdp);

struct RemoteCandidate {
  std::string candidate;                       // never empty
  std::optional<std::string> sdp_mid;          // a string, else absent
  std::optional<std::uint16_t> sdp_mline_index;  // an integer 0..65535, else absent
};
// A remote candidate; nothing when "candidate" is missing, empty or not a string.
std::optional<RemoteCandidate> read_remote_candidate(const Json& candidate);

}  // namespace signaling
