// Packets of the MessageChannel data channel: the envelope, the controller's
// requests and the host's answers and notices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/core/error.hpp"

namespace message_channel {

using Json = nlohmann::json;

// What the controller expects to learn about the host in selection and state answers.
inline constexpr std::string_view kHostPlatform = "windows";
inline constexpr std::string_view kHostVersion = "0.4.7";

// A rectangle in screen pixels.
struct WindowBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

// ---- Requests (controller to host) ----

struct RemoteBehaviorData {
  std::string type;  // a name; numeric codes 0..19 are mapped to names, other numbers to "unknown"
  std::optional<double> x, y, dx, dy;
  std::optional<std::vector<Json>> key;  // the elements, taken unchanged
  std::optional<std::string> text;
  std::optional<std::int32_t> amount;
  std::optional<bool> enter;
  std::optional<std::uint64_t> sync_seq;

  static common::Result<RemoteBehaviorData> from_value(Json value);
};

struct RemoteImagePasteRequestData {
  std::string session_id;
  std::string id;  // numbers are taken as their JSON text; null and non-scalars as ""

  static common::Result<RemoteImagePasteRequestData> from_value(Json value);
};

struct RemoteWindowsRequestData {
  std::optional<bool> previews;

  static common::Result<RemoteWindowsRequestData> from_value(Json value);
};

struct RemoteWindowSelectRequestData {
  bool pin = false;
  std::optional<std::string> id;
  std::optional<std::string> resume_token;
  std::optional<std::string> mode;
  std::optional<std::string> app;

  static common::Result<RemoteWindowSelectRequestData> from_value(Json value);
};

struct RemoteControllerStateData {
  bool visible = false;
  bool video = false;

  static common::Result<RemoteControllerStateData> from_value(Json value);
};

// The value of a change message: `val`, else the message's own member. Nothing when
// `data` is no object or the looked-up member is missing or not accepted.
std::optional<double> change_max_bitrate(const Json& data);
std::optional<std::uint64_t> change_max_framerate(const Json& data);
std::optional<double> change_resolution_ratio(const Json& data);

// ---- Answers and notices (host to controller) ----

struct RemoteInputResultData {
  std::optional<std::string> error;
  bool input_blocked = false;
};

struct RemoteTextSyncData {
  std::uint64_t seq = 0;
  std::string text;
  bool is_password = false;
  bool is_multi_line = false;
  bool append_only = false;
};

struct RemoteClipboardSyncData {
  std::string text;
};

struct RemoteWindowSource {
  std::string id;
  std::string name;
  std::optional<std::string> app_name;   // written as "" when none
  std::optional<std::string> thumbnail;  // written as "" when none
  std::string app_icon;
  std::optional<std::string> resume_token;
  std::optional<WindowBounds> bounds;
  std::optional<std::string> bounds_source;
};

struct RemoteWindowsResultData {
  std::optional<RemoteWindowSource> source;
  std::optional<bool> done;
  std::optional<std::string> error;
};

struct RemoteWindowSelectedData {
  std::optional<bool> pinned;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> resume_token;
  std::optional<std::string> image_paste_session;
  std::optional<std::string> host_platform;
  std::optional<std::string> host_version;
  std::optional<std::string> error;
};

struct RemoteControllerStateResultData {
  bool supported = false;
  std::optional<std::string> host_platform;
  std::optional<std::string> host_version;
};

// The JSON object values of the answer records (members sorted, absent ones left out).
Json to_value(const RemoteInputResultData& data);
Json to_value(const RemoteTextSyncData& data);
Json to_value(const RemoteClipboardSyncData& data);
Json to_value(const RemoteWindowsResultData& data);
Json to_value(const RemoteWindowSelectedData& data);
Json to_value(const RemoteControllerStateResultData& data);

// ---- Envelope ----

struct MessageChannelPacket {
  std::string msg_type;
  std::optional<std::string> request_id;
  Json data;  // null when absent

  // One packet from the text of one channel message.
  static common::Result<MessageChannelPacket> from_json(std::string_view text);
  // Compact text: msgType, then requestId when present, then data.
  static std::string to_json(const MessageChannelPacket& packet);

  // An outgoing packet; `data` becomes the record's JSON object value.
  // Used as: "remoteInputResult", "remoteTextSync", "remoteClipboardSync",
  // "remoteWindowsResult", "remoteWindowSelected", "remoteControllerStateResult".
  template <class Record>
  static MessageChannelPacket make(std::string msg_type, std::optional<std::string> request_id,
                                   const Record& data) {
    return {std::move(msg_type), std::move(request_id), to_value(data)};
  }
};

}  // namespace message_channel
