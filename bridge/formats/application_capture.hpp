// The operation envelope a session sends to a capture, its answer, and the
// capture's own messages to the viewer ("tabs", "reset").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/formats/members.hpp"

namespace bridge::application_capture::formats {

using common::json::Uuid;
using common::json::Value;

struct Operation {
  std::string type;
  Uuid id;
  Value command;

  static common::Result<Operation> from_json_value(const Value& value);
};
constexpr auto describe(common::json::For<Operation>) {
  using namespace common::json;
  return record<Operation>("Operation", required("type", &Operation::type), required("id", &Operation::id),
                           required("command", &Operation::command));
}

// The text of an operation that did not finish within its deadline.
inline constexpr std::string_view operation_timeout_text = "应用窗口核验超时，请重试。";

// {"type":"operation-result","id":…,"ok":…,"message":…}; the message is empty
// on success and cut to 500 characters otherwise.
Value operation_result(const Uuid& id, bool ok, std::string_view message);

// An operation's answer as a capture hands it to its application task, typed;
// `message` is the failure's text (nothing when the capture gave none).
struct OperationAnswer {
  Uuid id;
  bool ok = false;
  std::optional<std::string> message;
  friend bool operator==(const OperationAnswer&, const OperationAnswer&) = default;
};
// The answer as it goes on to the viewer: operation_result, an absent message empty.
Value operation_result(const OperationAnswer& answer);

// An "operation-result" as its receiver reads it: `id` as its text (empty when
// it is no string), `ok` only when it is true, `message` when it is a string.
struct OperationResult {
  std::string id;
  bool ok = false;
  std::optional<std::string> message;
};
// Nothing when `message` is no "operation-result".
std::optional<OperationResult> read_operation_result(const Value& message);

struct Tab {
  std::string id;
  bool browser = false;  // a tab of the controlled browser, else a page of the application
  std::string title;
};
// {"type":"tabs","active":…,"tabs":[{"id","kind","site":"","title"}…]}
Value tabs_message(std::string_view active, const std::vector<Tab>& tabs);

// {"type":"reset","stream":…}
Value reset_message(const Uuid& stream);

}  // namespace bridge::application_capture::formats
