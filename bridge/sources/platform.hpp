// Running application processes and the installation check's verdict, as the
// helper scripts exchange them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/formats/members.hpp"

namespace bridge::platform {

// One running application process with its loopback DevTools port.
struct Process {
  std::uint32_t pid = 0;
  std::string executable;
  std::string started;  // compared as text, never parsed
  std::uint16_t port = 0;
  std::optional<std::uint16_t> inspector;

  // The process check script's input (also the process identity script's).
  std::string to_json() const;
  // The process check script's reply; the reply null gives none.
  static common::Result<std::optional<Process>> from_json(std::string_view reply);

  friend bool operator==(const Process&, const Process&) = default;
};
constexpr auto describe(common::json::For<Process>) {
  using namespace common::json;
  return record<Process>("Process", required("pid", &Process::pid), required("executable", &Process::executable),
                         required("started", &Process::started), required("port", &Process::port),
                         optional("inspector", &Process::inspector));
}

// The installation check script's verdict on one catalog entry.
struct Observation {
  bool installed = false;
  std::optional<std::string> executable;
  bool running = false;
  std::optional<Process> process;
  std::string reason;

  static common::Result<Observation> from_json(std::string_view reply);

  friend bool operator==(const Observation&, const Observation&) = default;
};
constexpr auto describe(common::json::For<Observation>) {
  using namespace common::json;
  return record<Observation>("Observation", required("installed", &Observation::installed),
                             optional("executable", &Observation::executable),
                             required("running", &Observation::running), optional("process", &Observation::process),
                             required("reason", &Observation::reason));
}

// The window names script's input: a JSON array of process ids.
std::string process_ids_to_json(std::span<const std::uint32_t> pids);

}  // namespace bridge::platform
