// What crosses the device-command WebSocket: the service's requests with their
// commands, and the desktop's replies (error, messages and answer results).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/formats/members.hpp"

namespace bridge::gateway {

using common::json::Uuid;
using common::json::Value;

enum class Space { personal, team };
constexpr auto describe(common::json::For<Space>) {
  using namespace common::json;
  return enumeration<Space>("Space", choice("personal", Space::personal), choice("team", Space::team));
}

// One STUN or TURN server handed over with a DOM offer.
struct IceServer {
  std::vector<std::string> urls;
  members::Omittable<std::string> username;
  members::Omittable<members::Secret> credential;

  friend bool operator==(const IceServer&, const IceServer&) = default;
  friend std::ostream& operator<<(std::ostream& os, const IceServer& v);
};
constexpr auto describe(common::json::For<IceServer>) {
  using namespace common::json;
  return record<IceServer>("IceServer", required("urls", &IceServer::urls),
                           defaulted("username", &IceServer::username),
                           defaulted("credential", &IceServer::credential))
      .omit_absent();
}

struct Discover {
  bool refresh = false;
  friend bool operator==(const Discover&, const Discover&) = default;
};
struct Open {
  Uuid id;
  std::string application_id;
  friend bool operator==(const Open&, const Open&) = default;
};
struct Input {
  Uuid id;
  std::string application_id;
  Value command;  // handed on unchanged
  friend bool operator==(const Input&, const Input&) = default;
};
struct Detach {
  Uuid id;
  std::string application_id;
  friend bool operator==(const Detach&, const Detach&) = default;
};
struct DomOffer {
  Uuid id;
  std::string application_id;
  std::string offer;
  members::Secret key;
  std::vector<IceServer> ice_servers;
  friend bool operator==(const DomOffer&, const DomOffer&) = default;
  friend std::ostream& operator<<(std::ostream& os, const DomOffer& v);
};
struct DomClose {
  Uuid id;
  std::string application_id;
  friend bool operator==(const DomClose&, const DomClose&) = default;
};
struct OpenWorkspaceFolder {
  Uuid id;
  std::string application_id;
  Space space = Space::personal;
  std::string path;
  friend bool operator==(const OpenWorkspaceFolder&, const OpenWorkspaceFolder&) = default;
};
struct Paired {
  friend bool operator==(const Paired&, const Paired&) = default;
};

constexpr auto describe(common::json::For<Discover>) {
  using namespace common::json;
  return record<Discover>("Command::Discover", required("refresh", &Discover::refresh));
}
constexpr auto describe(common::json::For<Open>) {
  using namespace common::json;
  return record<Open>("Command::Open", required("id", &Open::id), required("applicationId", &Open::application_id));
}
constexpr auto describe(common::json::For<Input>) {
  using namespace common::json;
  return record<Input>("Command::Input", required("id", &Input::id),
                       required("applicationId", &Input::application_id), required("command", &Input::command));
}
constexpr auto describe(common::json::For<Detach>) {
  using namespace common::json;
  return record<Detach>("Command::Detach", required("id", &Detach::id),
                        required("applicationId", &Detach::application_id));
}
constexpr auto describe(common::json::For<DomOffer>) {
  using namespace common::json;
  return record<DomOffer>("Command::DomOffer", required("id", &DomOffer::id),
                          required("applicationId", &DomOffer::application_id), required("offer", &DomOffer::offer),
                          required("key", &DomOffer::key), required("iceServers", &DomOffer::ice_servers));
}
constexpr auto describe(common::json::For<DomClose>) {
  using namespace common::json;
  return record<DomClose>("Command::DomClose", required("id", &DomClose::id),
                          required("applicationId", &DomClose::application_id));
}
constexpr auto describe(common::json::For<OpenWorkspaceFolder>) {
  using namespace common::json;
  return record<OpenWorkspaceFolder>(
      "Command::OpenWorkspaceFolder", required("id", &OpenWorkspaceFolder::id),
      required("applicationId", &OpenWorkspaceFolder::application_id),
      required("space", &OpenWorkspaceFolder::space), required("path", &OpenWorkspaceFolder::path));
}
constexpr auto describe(common::json::For<Paired>) { return common::json::record<Paired>("Command::Paired"); }

// One command of the service, tagged by `type`.
struct Command : std::variant<Discover, Open, Input, Detach, DomOffer, DomClose, OpenWorkspaceFolder, Paired> {
  using variant::variant;
  using variant::operator=;

  // Reads one command from JSON text (tag anywhere, or the array form).
  static common::Result<Command> deserialize(std::string_view text);

  friend std::ostream& operator<<(std::ostream& os, const Command& v);
};
constexpr auto describe(common::json::For<Command>) {
  using namespace common::json;
  return tagged<Command>("Command", "type", alternative<Discover>("discover"), alternative<Open>("open"),
                         alternative<Input>("input"), alternative<Detach>("detach"),
                         alternative<DomOffer>("dom-offer"), alternative<DomClose>("dom-close"),
                         alternative<OpenWorkspaceFolder>("open-workspace-folder"), alternative<Paired>("paired"));
}

// One text message of the service.
struct Request {
  Uuid request_id;
  Command command;

  // Reads the text of one WebSocket text message.
  static common::Result<Request> deserialize(std::string_view text);

  friend bool operator==(const Request&, const Request&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Request& v);
};
constexpr auto describe(common::json::For<Request>) {
  using namespace common::json;
  return record<Request>("Request", required("requestId", &Request::request_id),
                         required("command", &Request::command));
}

// One local ICE candidate of the desktop, as RTCIceCandidateInit has it.
struct Candidate {
  std::string candidate;
  std::optional<std::uint16_t> sdp_m_line_index;
  std::optional<std::string> sdp_mid;
  std::optional<std::string> username_fragment;

  // The generic value, every member present (null when unknown).
  Value serialize() const;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The answer to one request: {requestId, result}, built as a generic value.
struct Reply {
  Uuid request_id;
  Value result;

  // The command failed or was refused: {"error": text}.
  static Value error(std::string_view text);
  // The command was carried out: {"messages": [...]} (plus "openWorkspaceFolder": true
  // for the whole-desktop opening on a cloud computer).
  static Value messages(Value messages, bool open_workspace_folder = false);
  // A DOM offer was answered: {"answer": sdp, "candidates": [...]}.
  static Value answer(std::string_view sdp, const std::vector<Candidate>& candidates);

  Value to_value() const;
  // One compact text message, members in byte order.
  std::string to_json() const;
};

}  // namespace bridge::gateway
