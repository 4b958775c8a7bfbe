#include "host/formats/window_target.hpp"

#include <string_view>

namespace window_target {
namespace {

constexpr const char* kPinRefused = "固定窗口请求必须只指定窗口 ID";

// "window:" + optional '+' + decimal digits fitting u64 and not 0 + ":0".
bool is_pinnable_id(std::string_view id) {
  constexpr std::string_view head = "window:", tail = ":0";
  if (id.size() < 9 || !id.starts_with(head) || !id.ends_with(tail)) return false;
  std::string_view number = id.substr(head.size(), id.size() - head.size() - tail.size());
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return false;
  std::uint64_t value = 0;
  for (const char ch : number) {
    if (ch < '0' || ch > '9') return false;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return value != 0;
}

}  // namespace

common::Result<void> check_pin_request(const message_channel::RemoteWindowSelectRequestData& request) {
  if (!request.pin) return common::ok();
  if (!request.id || !is_pinnable_id(*request.id) || request.resume_token || request.mode || request.app)
    return common::fail(kPinRefused);
  return common::ok();
}

}  // namespace window_target
