#include "host/formats/message_channel.hpp"

#include "common/json/json.hpp"

namespace message_channel {
namespace {

void put_optional(Json& out, const char* name, const std::optional<std::string>& v) {
  if (v) out[name] = *v;
}
void put_optional(Json& out, const char* name, const std::optional<bool>& v) {
  if (v) out[name] = *v;
}

Json to_value(const WindowBounds& b) {
  Json out = Json::object();
  out["x"] = b.x;
  out["y"] = b.y;
  out["width"] = b.width;
  out["height"] = b.height;
  return out;
}

Json to_value(const RemoteWindowSource& s) {
  Json out = Json::object();
  out["id"] = s.id;
  out["name"] = s.name;
  out["appName"] = s.app_name.value_or("");
  out["thumbnail"] = s.thumbnail.value_or("");
  out["appIcon"] = s.app_icon;
  put_optional(out, "resumeToken", s.resume_token);
  if (s.bounds) out["bounds"] = to_value(*s.bounds);
  put_optional(out, "boundsSource", s.bounds_source);
  return out;
}

// `val` when present, else the message's own member; nullptr when neither is there.
const Json* change_value(const Json& data, const char* own) {
  if (!data.is_object()) return nullptr;
  if (const auto it = data.find("val"); it != data.end()) return &*it;
  if (const auto it = data.find(own); it != data.end()) return &*it;
  return nullptr;
}

std::optional<double> change_number(const Json& data, const char* own) {
  const Json* v = change_value(data, own);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

}  // namespace

std::optional<double> change_max_bitrate(const Json& data) { return change_number(data, "maxBitrate"); }

std::optional<double> change_resolution_ratio(const Json& data) {
  return change_number(data, "resolutionRatio");
}

std::optional<std::uint64_t> change_max_framerate(const Json& data) {
  const Json* v = change_value(data, "maxFramerate");
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

Json to_value(const RemoteInputResultData& d) {
  Json out = Json::object();
  put_optional(out, "error", d.error);
  out["inputBlocked"] = d.input_blocked;
  return out;
}

Json to_value(const RemoteTextSyncData& d) {
  Json out = Json::object();
  out["seq"] = d.seq;
  out["text"] = d.text;
  out["isPassword"] = d.is_password;
  out["isMultiLine"] = d.is_multi_line;
  out["appendOnly"] = d.append_only;
  return out;
}

Json to_value(const RemoteClipboardSyncData& d) {
  Json out = Json::object();
  out["text"] = d.text;
  return out;
}

Json to_value(const RemoteWindowsResultData& d) {
  Json out = Json::object();
  if (d.source) out["source"] = to_value(*d.source);
  put_optional(out, "done", d.done);
  put_optional(out, "error", d.error);
  return out;
}

Json to_value(const RemoteWindowSelectedData& d) {
  Json out = Json::object();
  put_optional(out, "pinned", d.pinned);
  put_optional(out, "id", d.id);
  put_optional(out, "name", d.name);
  put_optional(out, "resumeToken", d.resume_token);
  put_optional(out, "imagePasteSession", d.image_paste_session);
  put_optional(out, "hostPlatform", d.host_platform);
  put_optional(out, "hostVersion", d.host_version);
  put_optional(out, "error", d.error);
  return out;
}

Json to_value(const RemoteControllerStateResultData& d) {
  Json out = Json::object();
  out["supported"] = d.supported;
  put_optional(out, "hostPlatform", d.host_platform);
  put_optional(out, "hostVersion", d.host_version);
  return out;
}

}  // namespace message_channel

// ---- Reading ----

namespace message_channel {
namespace {

namespace cj = common::json;

struct RawBehavior {
  Json type;
  std::optional<double> x, y, dx, dy;
  std::optional<std::vector<Json>> key;
  std::optional<std::string> text;
  std::optional<std::int32_t> amount;
  std::optional<bool> enter;
  std::optional<std::uint64_t> sync_seq;
};

constexpr auto describe(cj::For<RawBehavior>) {
  using namespace cj;
  return record<RawBehavior>("RemoteBehaviorData", defaulted("type", &RawBehavior::type),
                             defaulted("x", &RawBehavior::x), defaulted("y", &RawBehavior::y),
                             defaulted("dx", &RawBehavior::dx), defaulted("dy", &RawBehavior::dy),
                             defaulted("key", &RawBehavior::key), defaulted("text", &RawBehavior::text),
                             defaulted("amount", &RawBehavior::amount), defaulted("enter", &RawBehavior::enter),
                             defaulted("syncSeq", &RawBehavior::sync_seq))
      .skip_unknown();
}

struct RawPaste {
  std::string session_id;
  Json id;
};

constexpr auto describe(cj::For<RawPaste>) {
  using namespace cj;
  return record<RawPaste>("RemoteImagePasteRequestData", required("sessionId", &RawPaste::session_id),
                          required("id", &RawPaste::id))
      .skip_unknown();
}

// The behaviour names of the numeric input codes.
constexpr const char* kBehaviorNames[] = {
    "mouseMove",        "mouseDrag",          "pressButtonLeft", "pressButtonRight", "releaseButtonLeft",
    "releaseButtonRight", "setPosition",      "doubleClick",     "leftClick",        "rightClick",
    "scrollDown",       "scrollUp",           "scrollLeft",      "scrollRight",      "keyboardType",
    "keyboardPressKey", "keyboardReleaseKey", "releaseAll",      "resumeInput",      "keyboardReplace",
};

std::string behavior_type(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() < std::size(kBehaviorNames))
    return kBehaviorNames[v.get<std::uint64_t>()];
  if (v.is_number()) return "unknown";
  return "";
}

std::string paste_id(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) {
    std::string out;
    cj::append_float(out, v.get<double>());
    return out;
  }
  return "";
}

}  // namespace

constexpr auto describe(cj::For<RemoteWindowsRequestData>) {
  using namespace cj;
  return record<RemoteWindowsRequestData>("RemoteWindowsRequestData",
                                          defaulted("previews", &RemoteWindowsRequestData::previews))
      .skip_unknown();
}

constexpr auto describe(cj::For<RemoteWindowSelectRequestData>) {
  using namespace cj;
  using R = RemoteWindowSelectRequestData;
  return record<R>("RemoteWindowSelectRequestData", defaulted("pin", &R::pin), defaulted("id", &R::id),
                   defaulted("resumeToken", &R::resume_token), defaulted("mode", &R::mode),
                   defaulted("app", &R::app))
      .skip_unknown();
}

constexpr auto describe(cj::For<RemoteControllerStateData>) {
  using namespace cj;
  using R = RemoteControllerStateData;
  return record<R>("RemoteControllerStateData", defaulted("visible", &R::visible),
                   defaulted("video", &R::video))
      .skip_unknown();
}

constexpr auto describe(cj::For<MessageChannelPacket>) {
  using namespace cj;
  using P = MessageChannelPacket;
  return record<P>("MessageChannelPacket", required("msgType", &P::msg_type),
                   optional("requestId", &P::request_id), defaulted("data", &P::data))
      .skip_unknown();
}

common::Result<RemoteBehaviorData> RemoteBehaviorData::from_value(Json value) {
  auto raw = cj::from_value<RawBehavior>(value);
  if (!raw.ok()) return std::move(raw).error();
  RawBehavior& r = *raw;
  return RemoteBehaviorData{behavior_type(r.type), r.x, r.y, r.dx, r.dy, std::move(r.key),
                            std::move(r.text), r.amount, r.enter, r.sync_seq};
}

common::Result<RemoteImagePasteRequestData> RemoteImagePasteRequestData::from_value(Json value) {
  auto raw = cj::from_value<RawPaste>(value);
  if (!raw.ok()) return std::move(raw).error();
  return RemoteImagePasteRequestData{std::move(raw->session_id), paste_id(raw->id)};
}

common::Result<RemoteWindowsRequestData> RemoteWindowsRequestData::from_value(Json value) {
  return cj::from_value<RemoteWindowsRequestData>(value);
}

common::Result<RemoteWindowSelectRequestData> RemoteWindowSelectRequestData::from_value(Json value) {
  return cj::from_value<RemoteWindowSelectRequestData>(value);
}

common::Result<RemoteControllerStateData> RemoteControllerStateData::from_value(Json value) {
  return cj::from_value<RemoteControllerStateData>(value);
}

common::Result<MessageChannelPacket> MessageChannelPacket::from_json(std::string_view text) {
  return cj::from_text<MessageChannelPacket>(text);
}

std::string MessageChannelPacket::to_json(const MessageChannelPacket& packet) {
  std::string out;
  cj::Writer w(out);
  w.begin_object();
  w.key("msgType");
  w.string(packet.msg_type);
  if (packet.request_id) {
    w.key("requestId");
    w.string(*packet.request_id);
  }
  w.key("data");
  w.value(packet.data);
  w.end_object();
  return out;
}

}  // namespace message_channel
