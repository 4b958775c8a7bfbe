// What a capture is handed, from the JSON a test writes: an operation envelope
// ({"type":"operation","id":…,"command":…}) typed as the opening hands it, and
// anything else as a page command read as the application task hands it (an
// envelope that does not read stays a page command of the kind "operation");
// and the capture's messages as the viewer gets them.
#pragma once

#include <stdexcept>
#include <utility>

#include "bridge/formats/application_capture.hpp"
#include "bridge/formats/dom/page_command.hpp"
#include "bridge/workspace/capture/capture.hpp"
#include "bridge/workspace/capture/pending_input.hpp"

namespace capture_entries {

inline bridge::pending_input::CaptureEntry capture_entry(const common::json::Value& json) {
  if (json.value("type", "") == "operation") {
    if (auto envelope = bridge::application_capture::formats::Operation::from_json_value(json))
      return bridge::pending_input::CaptureOperation{envelope->id,
                                                     bridge::dom::formats::PageCommand::from_json_value(envelope->command)};
  }
  auto page = bridge::dom::formats::PageCommand::from_json_value(json);
  if (!page) throw std::runtime_error("no page command: " + json.dump());
  return std::move(*page);
}

// A message of the capture as the viewer gets it: an operation's answer as
// its "operation-result".
inline common::json::Value json(bridge::application_capture::CaptureMessage message) {
  if (auto* answer = std::get_if<bridge::application_capture::formats::OperationAnswer>(&message))
    return bridge::application_capture::formats::operation_result(*answer);
  return std::move(std::get<common::json::Value>(message));
}

}  // namespace capture_entries
