#include "host/formats/message_channel.hpp"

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
