// Fitting a streamed window to the viewer: the viewer's resize request, its
// answer, and the "window-stream" message that announces a stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/formats/members.hpp"

namespace bridge::window_resize::formats {

using common::json::Uuid;
using common::json::Value;

struct Request {
  Uuid stream;
  std::uint64_t sequence = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Reads the command without its `type`.
  static common::Result<Request> from_json_value(const Value& value);
};
constexpr auto describe(common::json::For<Request>) {
  using namespace common::json;
  return record<Request>("Request", required("stream", &Request::stream), required("sequence", &Request::sequence),
                         required("width", &Request::width), required("height", &Request::height));
}

// Takes a "resize-window" command (with its `type`), removes `type` and reads the rest.
common::Result<Request> read_command(Value command);

// The range checks: "尺寸请求序号无效。", then "尺寸请求超出范围。".
common::Result<void> check_request(const Request& request);

struct Resized {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct Failed {
  std::string message;
};
constexpr auto describe(common::json::For<Resized>) {
  using namespace common::json;
  return record<Resized>("ResizeResult::Resized", required("width", &Resized::width),
                         required("height", &Resized::height));
}
constexpr auto describe(common::json::For<Failed>) {
  return common::json::record<Failed>("ResizeResult::Failed", common::json::required("message", &Failed::message));
}

struct ResizeResult : std::variant<Resized, Failed> {
  using variant::variant;
  using variant::operator=;

  Value to_json_value() const;
};
constexpr auto describe(common::json::For<ResizeResult>) {
  using namespace common::json;
  return tagged<ResizeResult>("ResizeResult", "status", alternative<Resized>("resized"), alternative<Failed>("failed"));
}

// {"type":"window-resized","stream","sequence","result"}
Value window_resized(const Request& request, const ResizeResult& result);

// The window a stream is bound to, as resize requests must name it.
struct Binding {
  Uuid stream;
  std::uint64_t window = 0;  // the window handle
};
// {"type":"window-stream","url", "resize":{"stream","window":"window:<handle>:0"}}
Value window_stream(std::string_view url, const std::optional<Binding>& binding);

}  // namespace bridge::window_resize::formats
