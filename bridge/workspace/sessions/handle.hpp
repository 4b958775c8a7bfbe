// A session as its owners see it: the outputs it produces for the viewer, the
// handle an owner holds, and the starter the owners get sessions from.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/formats/applications.hpp"
#include "bridge/formats/dom/page_command.hpp"
#include "bridge/formats/media/packet.hpp"
#include "bridge/formats/session.hpp"
#include "common/async/wait_list.hpp"
#include "common/json/value.hpp"

namespace bridge::session {

using common::async::awaitable;
using common::json::Uuid;
using common::json::Value;

// The answer of a listing: "stream-applications", or the listing's own "error".
struct ListingAnswer {
  Value message;
};
// A message of one stream: the whole "application-message" as it goes to the
// viewer, and whether it finishes the request that stream waits on.
struct StreamMessage {
  Uuid stream;
  Value message;
  bool finishes = false;
};
// Any other JSON message, e.g. the top-level answer to a viewer message that did not read.
struct OtherMessage {
  Value message;
};
// One binary packet for the viewer.
struct Binary {
  media::Packet bytes;
};
// One output of a session, told by its maker.
using Outbound = std::variant<ListingAnswer, StreamMessage, OtherMessage, Binary>;

// The JSON message of an output, whatever its kind; null for a binary packet.
const Value* json_of(const Outbound& output);
// The same, for an owner that moves the message on.
Value* json_of(Outbound& output);

// A running session as its owner holds it. Dropping it stops the session at once.
class SessionHandle {
public:
  virtual ~SessionHandle() = default;
  // Queues one viewer command; false when the session's queue refused it.
  virtual bool push(formats::Command command) = 0;
  // Queues one viewer input for `stream` whose page command its owner has
  // read already; false when the session's queue refused it.
  virtual bool push_input(const Uuid& stream, dom::formats::PageCommand command) = 0;
  // Queues the answer to a viewer message that did not read as a Command
  // (unreadable_answer); it leaves behind the answers of the commands queued
  // before it. False when the session's queue refused it.
  virtual bool push_unreadable(formats::UnreadableAnswer answer) = 0;
  // The next output, or nothing once the session's outputs have ended.
  virtual awaitable<std::optional<Outbound>> next_output() = 0;
  // Stops the session, waiting a bounded time before aborting it.
  virtual awaitable<void> shutdown() = 0;
};

// Reads a viewer's JSON message into a Command, once, where it arrives, and
// queues it; a message that does not read queues its answer instead. The
// result of the queueing is not looked at (a full queue drops the message).
void push_viewer_message(SessionHandle& session, const common::json::Value& message);

using Catalog = std::vector<applications::formats::CatalogEntry>;

// Starts sessions.
class SessionStarter {
public:
  virtual ~SessionStarter() = default;
  virtual std::unique_ptr<SessionHandle> spawn_session(const Catalog& catalog, const std::filesystem::path& data_dir,
                                                       const std::string& stun_url) = 0;
};

}  // namespace bridge::session
