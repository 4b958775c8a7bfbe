// JSON control messages of the ImageTransfer data channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/core/error.hpp"

namespace image_transfer {

// The variants of the two message families.
namespace control {
struct Start {
  std::string id;
  std::string session_id;
  std::uint64_t size = 0;
  std::string mime;
  friend bool operator==(const Start&, const Start&) = default;
};
struct Finish {
  std::string id;
  friend bool operator==(const Finish&, const Finish&) = default;
};
struct Cancel {
  std::string id;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
}  // namespace control

namespace event {
struct Ready {
  std::string id;
};
struct Uploaded {
  std::string id;
};
struct Done {
  std::string id;
};
struct Error {
  std::optional<std::string> id;  // none when the error belongs to no transfer
  std::string message;
};
}  // namespace event

// Controller to host: start, finish or cancel one transfer.
struct ImageTransferClientControl {
  using Start = control::Start;
  using Finish = control::Finish;
  using Cancel = control::Cancel;

  std::variant<Start, Finish, Cancel> message;

  static common::Result<ImageTransferClientControl> from_json(std::string_view text);
};

// Host to controller: what became of one image.
struct ImageTransferHostEvent {
  using Ready = event::Ready;
  using Uploaded = event::Uploaded;
  using Done = event::Done;
  using Error = event::Error;

  std::variant<Ready, Uploaded, Done, Error> event;

  // Compact text, `type` first.
  static std::string to_json(const ImageTransferHostEvent& event);
  // The event's `type` text ("ready", "uploaded", "done", "error").
  static std::string_view type_of(const ImageTransferHostEvent& event);
};

}  // namespace image_transfer
