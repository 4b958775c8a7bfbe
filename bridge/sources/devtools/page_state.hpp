// The page side of one application capture: the state the capture keeps for
// its attached page, the items its operation loop feeds to the page-event
// handler, and the handler's fixed stages.
//
// The handler runs, for a DevTools event of the page, these stages in order:
//   1. dialog closed (the deferred input, then the focus report)
//   2. native requests          (only while `native` is present)
//   3. file chooser and dialogs (only while `dialogs` is present)
//   4. stylesheets
//   5. recorder payloads ("Runtime.bindingCalled" of "__ovEmit")
//   6. navigation ("Runtime.executionContextsCleared")
//   7. anything else: nothing
// A stage ends in a `StageOutcome` or an error, which fails the item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/formats/files.hpp"
#include "bridge/formats/members.hpp"
#include "bridge/formats/styles.hpp"
#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/sources/devtools/file_chooser.hpp"
#include "bridge/sources/devtools/native_routing.hpp"

namespace bridge::dom {

using common::json::Uuid;
using common::json::Value;

// The rest of an input command held back while a JavaScript dialog blocks the
// page: "Input.dispatchKeyEvent" or "Input.dispatchMouseEvent" and its params.
struct DeferredCommand {
  std::string method;
  Value params;

  friend bool operator==(const DeferredCommand&, const DeferredCommand&) = default;
};

// The page's file-chooser and JavaScript dialog state.
struct FileDialogs {
  explicit FileDialogs(std::filesystem::path uploads_root) : uploads(std::move(uploads_root)) {}

  std::optional<Uuid> dialog;             // the dialog the page shows, under the id the viewer got
  std::optional<RoutedChooser> chooser;   // the file input whose chooser is routed to the viewer
  files::Uploads uploads;                 // the upload of the chooser's files
};

// Items for `handle_page_event`.
struct MessageItem {
  Value message;  // ready for the viewer
};
struct EventItem {
  cdp::Event event;
  std::uint64_t sequence = 0;  // `input_sequence` when the event was read or queued
};
struct MainProcessItem {
  std::optional<native_dialogs::NativeRequest> request;  // none: the inspector's connection ended
};
using PageItem = std::variant<MessageItem, EventItem, MainProcessItem>;

// What a stage decided: hand the event to the next stage, end the item with
// messages through `outgoing`, or end it with one message (or none) returned
// directly.
struct GoOn {};
struct ToOutgoing {
  std::vector<Value> messages;
};
struct Direct {
  std::optional<Value> message;
};
using StageOutcome = std::variant<GoOn, ToOutgoing, Direct>;

// The limits of `page_events` when a focus report appends to it.
inline constexpr std::size_t max_page_items = 1024;
inline constexpr std::uint64_t max_page_bytes = 0x2000000;

// The page-event queue. It keeps the text size of what it holds (as
// `queued_text_len` measures it) as items come and go, so that each item is
// measured once, when it joins.
class PageQueue {
public:
  using Items = std::deque<PageItem>;

  PageQueue() = default;
  // Takes over the items read before a page is attached.
  PageQueue(Items items);

  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  std::uint64_t text_len() const noexcept { return text_len_; }

  const PageItem& operator[](std::size_t i) const { return items_[i]; }
  const PageItem& front() const { return items_.front(); }
  const PageItem& back() const { return items_.back(); }
  Items::const_iterator begin() const noexcept { return items_.begin(); }
  Items::const_iterator end() const noexcept { return items_.end(); }

  void push_back(PageItem item);
  // The oldest item, taken out of the queue; the queue must not be empty.
  PageItem take_front();
  void pop_front();
  void clear() noexcept;

private:
  Items items_;
  std::deque<std::uint64_t> lens_;  // each item's text size, in queue order
  std::uint64_t text_len_ = 0;
};

struct PageState {
  cdp::CdpSession session;  // the page's DevTools session
  std::string address;      // the WebSocket address `session` was opened on
  std::deque<Value> outgoing;
  styles::SheetTable style_sheets;
  std::optional<FileDialogs> dialogs;
  std::optional<native_dialogs::NativeDialogs> native;
  PageQueue page_events;
  std::optional<std::string> video_stun;
  std::optional<DeferredCommand> deferred_command;
  Uuid stream;
  std::uint64_t input_sequence = 0;
  bool active = false;
};

inline constexpr std::string_view page_navigated = "page navigated; capture must be attached again";
inline constexpr std::string_view queue_full = "page event queue full; capture must be attached again";

// Handles one item: a message comes back unchanged, an event runs the stages.
boost::asio::awaitable<common::Result<std::optional<Value>>> handle_page_event(PageState& page, PageItem item);

// Takes the page's next queued item: the front of `outgoing`, else of
// `page_events`; none when both are empty (the next item is then the
// session's next event, or the main process's).
std::optional<PageItem> next_page_item(PageState& page);

// Asks the page for its focus and queues the focus message behind the events
// the session collected meanwhile; `sequence` becomes the page's input sequence.
// A dialog that opens during the query ends it without a report: the dialog's
// own events stay in the session for the loop.
boost::asio::awaitable<common::Result<void>> report_focus(PageState& page, std::uint64_t sequence);

// The text size of a page-event queue and of a batch about to join it:
// messages by their compact JSON, events by the length of the frame they came
// in (`cdp::Event::size`, measured by the session that read them).
std::uint64_t queued_text_len(const std::deque<PageItem>& queue, const std::vector<PageItem>& batch);

// Ends an item through `outgoing`: appends `messages`, then takes the front.
std::optional<Value> through_outgoing(std::deque<Value>& outgoing, std::vector<Value> messages);

// The recorder payload steps for one "__ovEmit" payload text; `sequence` is
// the event item's tag.
common::Result<std::optional<Value>> recorder_payload(const Uuid& stream, std::string_view payload,
                                                      std::uint64_t sequence);

}  // namespace bridge::dom
