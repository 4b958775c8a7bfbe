#include "bridge/link/gateway/records.hpp"

namespace bridge::gateway {

common::Result<Command> Command::deserialize(std::string_view text) {
  return common::json::from_text<Command>(text);
}

common::Result<Request> Request::deserialize(std::string_view text) {
  return common::json::from_text<Request>(text);
}

std::ostream& operator<<(std::ostream& os, const IceServer& v) { return os << members::debug_text(v); }
std::ostream& operator<<(std::ostream& os, const DomOffer& v) { return os << members::debug_text(v); }
std::ostream& operator<<(std::ostream& os, const Command& v) { return os << members::debug_text(v); }
std::ostream& operator<<(std::ostream& os, const Request& v) { return os << members::debug_text(v); }

namespace {
Value or_null(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }
}  // namespace

Value Candidate::serialize() const {
  Value o = Value::object();
  o["candidate"] = candidate;
  o["sdpMLineIndex"] = sdp_m_line_index ? Value(static_cast<std::uint64_t>(*sdp_m_line_index)) : Value(nullptr);
  o["sdpMid"] = or_null(sdp_mid);
  o["usernameFragment"] = or_null(username_fragment);
  return o;
}

Value Reply::error(std::string_view text) {
  Value o = Value::object();
  o["error"] = std::string(text);
  return o;
}

Value Reply::messages(Value messages, bool open_workspace_folder) {
  Value o = Value::object();
  o["messages"] = std::move(messages);
  if (open_workspace_folder) o["openWorkspaceFolder"] = true;
  return o;
}

Value Reply::answer(std::string_view sdp, const std::vector<Candidate>& candidates) {
  Value list = Value::array();
  for (const auto& c : candidates) list.push_back(c.serialize());
  Value o = Value::object();
  o["answer"] = std::string(sdp);
  o["candidates"] = std::move(list);
  return o;
}

Value Reply::to_value() const {
  Value o = Value::object();
  o["requestId"] = request_id.to_string();
  o["result"] = result;
  return o;
}

std::string Reply::to_json() const { return common::json::write(to_value()); }

}  // namespace bridge::gateway
