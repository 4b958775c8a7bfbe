#include "bridge/formats/window_resize.hpp"

namespace bridge::window_resize::formats {

common::Result<Request> Request::from_json_value(const Value& value) {
  return common::json::from_value<Request>(value);
}

common::Result<Request> read_command(Value command) {
  if (command.is_object()) command.erase("type");
  return Request::from_json_value(command);
}

common::Result<void> check_request(const Request& r) {
  if (r.sequence < 1 || r.sequence > members::max_safe_integer) return common::fail("尺寸请求序号无效。");
  if (r.width < 160 || r.width > 8192 || r.height < 120 || r.height > 8192) return common::fail("尺寸请求超出范围。");
  return {};
}

Value ResizeResult::to_json_value() const { return common::json::to_value(*this); }

Value window_resized(const Request& request, const ResizeResult& result) {
  return Value{{"type", "window-resized"}, {"stream", request.stream.to_string()}, {"sequence", request.sequence},
               {"result", result.to_json_value()}};
}

Value window_stream(std::string_view url, const std::optional<Binding>& binding) {
  Value message{{"type", "window-stream"}, {"url", std::string(url)}};
  if (binding)
    message["resize"] = Value{{"stream", binding->stream.to_string()},
                              {"window", "window:" + std::to_string(binding->window) + ":0"}};
  return message;
}

}  // namespace bridge::window_resize::formats
