// What a session's discovery and application tasks hand back to it: one event
// queue per session, and the way a task sends into it. The messages themselves
// are built by the workspace formats (bridge/workspace/session.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/formats/media/packet.hpp"
#include "bridge/formats/session.hpp"
#include "common/async/channel.hpp"
#include "common/core/error.hpp"

namespace bridge::session::windows {

using common::json::Uuid;
using common::json::Value;

// The capacity of a session's event queue.
inline constexpr std::size_t event_queue_capacity = 16;

// One element of a session's event queue.
struct Event {
  // The answer of a listing ("stream-applications", or the listing's own
  // "error"), forwarded unchanged.
  struct Reply {
    Value message;
  };
  // A message of one opened application stream.
  struct Message {
    Uuid stream;
    Value message;
  };
  // A binary packet of one opened application stream.
  struct Binary {
    Uuid stream;
    media::Packet bytes;
  };

  std::variant<Reply, Message, Binary> value;

  Event(Reply r) : value(std::move(r)) {}
  Event(Message m) : value(std::move(m)) {}
  Event(Binary b) : value(std::move(b)) {}
};

using EventSender = common::async::BoundedSender<Event>;
using EventReceiver = common::async::Receiver<Event>;

// A new event queue of `event_queue_capacity`.
common::async::Bounded<Event> event_queue();

// Sends one event, waiting while the queue is full; fails only once the
// session (the receiver) has ended.
common::async::awaitable<common::Result<void>> send_event(const EventSender& sender, Event event);

// The "state" "offline" message from an error value (its message), an owned
// or a borrowed text; cut to 500 characters.
Value state_event(common::Error&& error);
Value state_event(std::string&& text);
Value state_event(const char* text);

// "application-ready" with the mode given as a flag: "dom" when `dom_mode`, else "stream".
Value application_ready(std::string_view application_id, bool dom_mode, bool dom);

}  // namespace bridge::session::windows
