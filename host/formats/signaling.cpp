#include "host/formats/signaling.hpp"

#include <cmath>

#include "common/json/json.hpp"

namespace signaling {
namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

// A finite double as a number; NaN and the infinities as null.
Json number_or_null(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return Json();
  return Json(*v);
}

}  // namespace

Json to_value(const SignalingJoinData& d) {
  Json out = Json::object();
  out["deskUserUuid"] = d.desk_user_uuid;
  out["deskUserPassword"] = d.desk_user_password;
  out["live_room_id"] = or_null(d.live_room_id);
  return out;
}

Json to_value(const WebRtcSignalRelayData& d) {
  Json out = Json::object();
  out["sessionId"] = d.session_id;
  out["sessionToken"] = d.session_token;
  out["roomId"] = or_null(d.room_id);
  out["sender"] = or_null(d.sender);
  out["receiver"] = or_null(d.receiver);
  out["isRemoteDesk"] = d.is_remote_desk;
  out["sdp"] = or_null(d.sdp);
  out["candidate"] = or_null(d.candidate);
  out["maxBitrate"] = number_or_null(d.max_bitrate);
  out["maxFramerate"] = or_null(d.max_framerate);
  out["resolutionRatio"] = number_or_null(d.resolution_ratio);
  return out;
}

Json event_record(Json payload) {
  if (payload.is_object()) {
    const auto it = payload.find("data");
    if (it != payload.end()) return std::move(*it);
  }
  return payload;
}

Json session_description_value(std::string type, std::string sdp) {
  Json out = Json::object();
  out["type"] = std::move(type);
  out["sdp"] = std::move(sdp);
  return out;
}

Json candidate_value(std::string candidate, std::optional<std::string> sdp_mid,
                     std::optional<std::uint16_t> sdp_mline_index,
                     std::optional<std::string> username_fragment) {
  Json out = Json::object();
  out["candidate"] = std::move(candidate);
  out["sdpMid"] = or_null(sdp_mid);
  out["sdpMLineIndex"] = or_null(sdp_mline_index);
  out["usernameFragment"] = or_null(username_fragment);
  return out;
}

std::optional<SessionDescription> read_session_description(const Json& sdp) {
  if (!sdp.is_object()) return std::nullopt;
  const auto type = sdp.find("type");
  const auto text = sdp.find("sdp");
  if (type == sdp.end() || text == sdp.end() || !type->is_string() || !text->is_string())
    return std::nullopt;
  const auto& t = type->get_ref<const std::string&>();
  if (t != "offer" && t != "pranswer" && t != "answer" && t != "rollback" && t != "Unspecified")
    return std::nullopt;
  return SessionDescription{t, text->get<std::string>()};
}

std::optional<RemoteCandidate> read_remote_candidate(const Json& candidate) {
  if (!candidate.is_object()) return std::nullopt;
  const auto c = candidate.find("candidate");
  if (c == candidate.end() || !c->is_string() || c->get_ref<const std::string&>().empty())
    return std::nullopt;
  RemoteCandidate out;
  out.candidate = c->get<std::string>();
  if (const auto mid = candidate.find("sdpMid"); mid != candidate.end() && mid->is_string())
    out.sdp_mid = mid->get<std::string>();
  // An index that does not fit in 16 bits names no m-line; it is not cut to its low bits.
  if (const auto idx = candidate.find("sdpMLineIndex"); idx != candidate.end()) {
    if (idx->is_number_unsigned()) {
      const auto v = idx->get<std::uint64_t>();
      if (v <= 0xFFFF) out.sdp_mline_index = static_cast<std::uint16_t>(v);
    } else if (idx->is_number_integer()) {
      const auto v = idx->get<std::int64_t>();
      if (v >= 0 && v <= 0xFFFF) out.sdp_mline_index = static_cast<std::uint16_t>(v);
    }
  }
  return out;
}

}  // namespace signaling

// ---- Reading ----

namespace signaling {

namespace cj = common::json;

constexpr auto describe(cj::For<WebRtcSignalRelayData>) {
  using namespace cj;
  using R = WebRtcSignalRelayData;
  return record<R>("WebRtcSignalRelayData", defaulted("sessionId", &R::session_id),
                   defaulted("sessionToken", &R::session_token), defaulted("roomId", &R::room_id),
                   defaulted("sender", &R::sender), defaulted("receiver", &R::receiver),
                   defaulted("isRemoteDesk", &R::is_remote_desk), defaulted("sdp", &R::sdp),
                   defaulted("candidate", &R::candidate), defaulted("maxBitrate", &R::max_bitrate),
                   defaulted("maxFramerate", &R::max_framerate),
                   defaulted("resolutionRatio", &R::resolution_ratio))
      .skip_unknown();
}

constexpr auto describe(cj::For<SignalingSessionGrant>) {
  using namespace cj;
  using R = SignalingSessionGrant;
  return record<R>("SignalingSessionGrant", required("id", &R::id), required("token", &R::token),
                   required("socketId", &R::socket_id), required("peerId", &R::peer_id),
                   required("offerer", &R::offerer))
      .skip_unknown();
}

constexpr auto describe(cj::For<QvTandryStartRemoteResultData>) {
  using namespace cj;
  using R = QvTandryStartRemoteResultData;
  return record<R>("QvTandryStartRemoteResultData", required("sender", &R::sender),
                   required("receiver", &R::receiver), required("roomId", &R::room_id),
                   required("deskUserUuid", &R::desk_user_uuid),
                   required("remoteDeskUserUuid", &R::remote_desk_user_uuid),
                   required("maxBitrate", &R::max_bitrate), required("maxFramerate", &R::max_framerate),
                   required("resolutionRatio", &R::resolution_ratio),
                   required("audioContentHint", &R::audio_content_hint),
                   required("videoContentHint", &R::video_content_hint))
      .skip_unknown();
}

constexpr auto describe(cj::For<QvTandryStartRemoteResult>) {
  using namespace cj;
  using R = QvTandryStartRemoteResult;
  return record<R>("QvTandryStartRemoteResult", required("code", &R::code), optional("msg", &R::msg),
                   optional("message", &R::message), optional("data", &R::data),
                   optional("session", &R::session))
      .skip_unknown();
}

constexpr auto describe(cj::For<QvTandrySessionEndedEvent>) {
  using namespace cj;
  using R = QvTandrySessionEndedEvent;
  return record<R>("QvTandrySessionEndedEvent", required("sessionId", &R::session_id),
                   required("peerId", &R::peer_id), required("reason", &R::reason))
      .skip_unknown();
}

common::Result<WebRtcSignalRelayData> WebRtcSignalRelayData::from_value(Json value) {
  return cj::from_value<WebRtcSignalRelayData>(value);
}
common::Result<SignalingSessionGrant> SignalingSessionGrant::from_value(Json value) {
  return cj::from_value<SignalingSessionGrant>(value);
}
common::Result<QvTandryStartRemoteResultData> QvTandryStartRemoteResultData::from_value(Json value) {
  return cj::from_value<QvTandryStartRemoteResultData>(value);
}
common::Result<QvTandryStartRemoteResult> QvTandryStartRemoteResult::from_value(Json value) {
  return cj::from_value<QvTandryStartRemoteResult>(value);
}
common::Result<QvTandrySessionEndedEvent> QvTandrySessionEndedEvent::from_value(Json value) {
  return cj::from_value<QvTandrySessionEndedEvent>(value);
}

}  // namespace signaling
