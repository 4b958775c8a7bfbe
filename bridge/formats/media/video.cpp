#include "bridge/formats/media/video.hpp"

#include <initializer_list>
#include <set>
#include <string>

#include "bridge/formats/media/surfaces.hpp"

namespace bridge::media {
namespace {

using common::json::Value;

bool has_exactly(const Value& object, std::initializer_list<std::string_view> names) {
  if (object.size() != names.size()) return false;
  for (auto n : names)
    if (!object.contains(n)) return false;
  return true;
}

bool text_within(const Value& v, std::size_t min, std::size_t max) {
  if (!v.is_string()) return false;
  const auto n = members::units(v.get_ref<const std::string&>());
  return n >= min && n <= max;
}

bool is_uuid_text(const Value& v) {
  return v.is_string() && common::json::Uuid::parse(v.get_ref<const std::string&>()).ok();
}

bool unsigned_within(const Value& v, std::uint64_t max) {
  return v.is_number_unsigned() && v.get<std::uint64_t>() <= max;
}

common::Result<void> check_candidate(const Value& c) {
  if (!c.is_object()) return common::fail("视频消息格式无效。");
  if (!has_exactly(c, {"candidate", "sdpMid", "sdpMLineIndex"}) &&
      !has_exactly(c, {"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"}))
    return common::fail("视频消息字段无效。");
  const Value& mid = c["sdpMid"];
  const Value& line = c["sdpMLineIndex"];
  const bool ok = text_within(c["candidate"], 0, 4096) && (mid.is_null() || text_within(mid, 0, 64)) &&
                  (line.is_null() || unsigned_within(line, 8)) &&
                  (!c.contains("usernameFragment") || c["usernameFragment"].is_null() ||
                   text_within(c["usernameFragment"], 0, 256));
  if (!ok) return common::fail("视频ICE无效。");
  return {};
}

}  // namespace

bool validate_stun_url(std::string_view text) {
  constexpr std::string_view scheme = "stun:";
  if (!text.starts_with(scheme)) return false;
  text.remove_prefix(scheme.size());
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : text.substr(0, colon))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return false;
  std::string_view port = text.substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

common::Result<void> validate_tracks(const Value& tracks) {
  if (!tracks.is_array()) return common::fail("视频轨道无效。");
  if (tracks.empty() || tracks.size() > 4) return common::fail("视频轨道数量无效。");
  std::set<std::string> mids;
  std::set<std::uint64_t> nodes;
  for (const auto& track : tracks) {
    if (!track.is_object()) return common::fail("视频消息格式无效。");
    if (!has_exactly(track, {"mid", "surface"})) return common::fail("视频消息字段无效。");
    const Value& mid = track["mid"];
    if (!text_within(mid, 1, 64) || !mids.insert(mid.get<std::string>()).second)
      return common::fail("视频轨道标识无效。");
    auto surface = Surface::from_json_value(track["surface"]);
    if (!surface) return std::move(surface).error();
    if (!surface_ok(*surface, nullptr) || !nodes.insert(surface->node_id).second)
      return common::fail("视频区域无效。");
  }
  return {};
}

common::Result<void> validate_video_message(const Value& message, VideoDirection direction) {
  if (!message.is_object()) return common::fail("视频消息格式无效。");
  if (!has_exactly(message, {"type", "stream", "id", "signal"})) return common::fail("视频消息字段无效。");
  if (message["type"] != "canvas-video" || !is_uuid_text(message["stream"]) || !is_uuid_text(message["id"]))
    return common::fail("视频会话无效。");
  const Value& signal = message["signal"];
  const Value& kind_value = members::member(signal, "kind");
  const std::string kind = kind_value.is_string() ? kind_value.get<std::string>() : std::string();
  const bool from_page = direction == VideoDirection::page_to_viewer;
  const bool allowed = kind == "ice" || kind == "stop" || (from_page && (kind == "offer" || kind == "layout")) ||
                       (!from_page && (kind == "answer" || kind == "ready"));
  if (!signal.is_object() || !allowed) return common::fail("视频信令方向无效。");
  const bool members_ok = kind == "offer"    ? has_exactly(signal, {"kind", "sdp", "tracks", "stun"})
                          : kind == "layout" ? has_exactly(signal, {"kind", "tracks"})
                          : kind == "answer" ? has_exactly(signal, {"kind", "sdp"})
                          : kind == "ready"  ? has_exactly(signal, {"kind", "nodeId"})
                          : kind == "ice"    ? has_exactly(signal, {"kind", "candidate"})
                                             : has_exactly(signal, {"kind"});
  if (!members_ok) return common::fail("视频消息字段无效。");
  if (kind == "ice") return check_candidate(signal["candidate"]);
  if ((kind == "answer" || kind == "offer") && !text_within(signal["sdp"], 1, 100000))
    return common::fail("视频SDP无效。");
  if (kind == "offer" || kind == "layout") {
    ORVELLA_TRY(validate_tracks(signal["tracks"]));
    if (kind == "offer") {
      const Value& stun = signal["stun"];
      if (!stun.is_null() && !(stun.is_string() && validate_stun_url(stun.get_ref<const std::string&>())))
        return common::fail("视频STUN无效。");
    }
  }
  if (kind == "ready" && !unsigned_within(signal["nodeId"], members::max_safe_integer))
    return common::fail("视频节点无效。");
  return {};
}

}  // namespace bridge::media
