#include "bridge/sources/devtools/page_state.hpp"

#include <utility>

#include "bridge/formats/dialogs.hpp"
#include "bridge/formats/dom/focus.hpp"
#include "bridge/formats/media/video.hpp"
#include "bridge/formats/styles.hpp"
#include "bridge/sources/devtools/style_capture.hpp"
#include "common/core/random.hpp"
#include "common/json/json.hpp"

namespace bridge::dom {
namespace {

using boost::asio::awaitable;
using common::Result;

std::uint64_t item_len(const PageItem& item) {
  if (const auto* m = std::get_if<MessageItem>(&item)) return common::json::write(m->message).size();
  if (const auto* e = std::get_if<EventItem>(&item)) return e->event.size;  // measured where it was read
  return 0;
}

Uuid random_uuid() { return Uuid{common::random::uuid_v4_bytes()}; }

// Stage 1: the input a dialog interrupted goes out, then the focus is asked,
// unless a dialog is showing again.
awaitable<Result<void>> dialog_closed(PageState& page) {
  std::optional<DeferredCommand> deferred = std::exchange(page.deferred_command, std::nullopt);
  if (deferred) {
    auto sent = co_await cdp::dispatch_input(page.session, std::move(deferred->method), std::move(deferred->params));
    if (!sent) co_return std::move(sent).error();
  }
  if (page.session.dialog_open()) co_return common::ok();
  auto reported = co_await report_focus(page, page.input_sequence);
  co_return reported;
}

// Stage 2: native requests.
awaitable<Result<StageOutcome>> native_stage(PageState& page, const cdp::Event& event) {
  auto staged = co_await native_dialogs::handle_native_event(*page.native, page.session, event.method, event.params,
                                                            page.stream);
  if (!staged) co_return std::move(staged).error();
  if (!*staged) co_return StageOutcome{GoOn{}};
  co_return StageOutcome{ToOutgoing{std::move(**staged)}};
}

// Stage 3: the file chooser is routed to the viewer; JavaScript dialogs are
// announced and closed.
awaitable<Result<StageOutcome>> dialogs_stage(PageState& page, const cdp::Event& event) {
  FileDialogs& dialogs = *page.dialogs;
  if (event.method == "Page.fileChooserOpened") {
    auto chosen = co_await handle_file_chooser(dialogs.uploads, page.session, event.params, page.stream);
    if (!chosen) co_return std::move(chosen).error();
    if (chosen->routed) dialogs.chooser = chosen->routed;
    co_return StageOutcome{ToOutgoing{std::move(chosen->messages)}};
  }
  std::vector<Value> messages;
  if (event.method == "Page.javascriptDialogClosed") {
    dialogs.dialog.reset();
    messages.push_back(dialogs::dialog_message(page.stream, nullptr));
    co_return StageOutcome{ToOutgoing{std::move(messages)}};
  }
  if (event.method == "Page.javascriptDialogOpening") {
    const Uuid id = random_uuid();
    auto dialog = dialogs::dialog_object(id, event.params);
    if (!dialog) co_return std::move(dialog).error();
    dialogs.dialog = id;
    messages.push_back(dialogs::dialog_message(page.stream, std::move(*dialog)));
    co_return StageOutcome{ToOutgoing{std::move(messages)}};
  }
  co_return StageOutcome{GoOn{}};
}

// Stage 4: a stylesheet change ends the item with nothing.
awaitable<Result<StageOutcome>> styles_stage(PageState& page, const cdp::Event& event) {
  auto changed = co_await styles::handle_styles_event(page.session, page.style_sheets, event.method, event.params);
  if (!changed) co_return std::move(changed).error();
  if (!*changed) co_return StageOutcome{GoOn{}};
  co_return StageOutcome{Direct{}};
}

// What an item gives when a stage ended it; nothing when the stage goes on.
std::optional<std::optional<Value>> ended_by(PageState& page, StageOutcome outcome) {
  if (auto* out = std::get_if<ToOutgoing>(&outcome))
    return std::optional<std::optional<Value>>(std::in_place, through_outgoing(page.outgoing, std::move(out->messages)));
  if (auto* direct = std::get_if<Direct>(&outcome))
    return std::optional<std::optional<Value>>(std::in_place, std::move(direct->message));
  return std::nullopt;
}

// A main-process item: with no request the inspector's connection ended and
// the notice is returned directly; a request goes through `outgoing`.
awaitable<Result<std::optional<Value>>> main_process_item(PageState& page, MainProcessItem item) {
  native_dialogs::NativeDialogs* native = page.native ? &*page.native : nullptr;
  const bool ended = !item.request;
  if (!ended && native == nullptr) co_return through_outgoing(page.outgoing, {});
  auto messages = co_await native_dialogs::handle_main_process(native, page.session, std::move(item.request),
                                                              page.stream);
  if (!messages) co_return std::move(messages).error();
  if (ended) {
    if (messages->empty()) co_return std::optional<Value>();
    co_return std::optional<Value>(std::move(messages->front()));
  }
  co_return through_outgoing(page.outgoing, std::move(*messages));
}

}  // namespace

PageQueue::PageQueue(Items items) {
  for (auto& item : items) push_back(std::move(item));
}

void PageQueue::push_back(PageItem item) {
  const std::uint64_t len = item_len(item);
  items_.push_back(std::move(item));
  lens_.push_back(len);
  text_len_ += len;
}

PageItem PageQueue::take_front() {
  PageItem item = std::move(items_.front());
  pop_front();
  return item;
}

void PageQueue::pop_front() {
  items_.pop_front();
  text_len_ -= lens_.front();
  lens_.pop_front();
}

void PageQueue::clear() noexcept {
  items_.clear();
  lens_.clear();
  text_len_ = 0;
}

std::uint64_t queued_text_len(const std::deque<PageItem>& queue, const std::vector<PageItem>& batch) {
  std::uint64_t total = 0;
  for (const auto& item : queue) total += item_len(item);
  for (const auto& item : batch) total += item_len(item);
  return total;
}

std::optional<PageItem> next_page_item(PageState& page) {
  if (!page.outgoing.empty()) {
    PageItem item = MessageItem{std::move(page.outgoing.front())};
    page.outgoing.pop_front();
    return item;
  }
  if (page.page_events.empty()) return std::nullopt;
  return page.page_events.take_front();
}

std::optional<Value> through_outgoing(std::deque<Value>& outgoing, std::vector<Value> messages) {
  for (auto& m : messages) outgoing.push_back(std::move(m));
  if (outgoing.empty()) return std::nullopt;
  Value front = std::move(outgoing.front());
  outgoing.pop_front();
  return front;
}

Result<std::optional<Value>> recorder_payload(const Uuid& stream, std::string_view text, std::uint64_t sequence) {
  auto parsed = common::json::parse_json_value(text);
  if (!parsed) return std::move(parsed).error();
  Value& payload = *parsed;
  if (!formats::is_capture_stream(payload, stream)) return std::optional<Value>();
  const Value& type = members::member(payload, "type");
  const std::string_view kind = type.is_string() ? std::string_view(type.get_ref<const std::string&>()) : "";
  Result<Value> message = common::fail("");
  if (kind == "clipboard") {
    message = formats::clipboard_message(payload);
  } else if (kind == "focus") {
    message = formats::focus_message(payload, stream, sequence);
  } else if (kind == "canvas-video") {
    auto checked = media::validate_video_message(payload, media::VideoDirection::page_to_viewer);
    if (!checked) return std::move(checked).error();
    message = std::move(payload);
  } else if (kind == "styles") {
    auto sheets = styles::parse_styles(members::member(payload, "sheets"));
    if (!sheets) return std::move(sheets).error();
    message = styles::styles_message(stream, std::move(*sheets));
  } else if (kind == "event") {
    message = formats::event_message(std::move(payload), stream);  // the last use of the payload
  } else {
    return std::optional<Value>();
  }
  if (!message) return std::move(message).error();
  return std::optional<Value>(std::move(*message));
}

awaitable<Result<void>> report_focus(PageState& page, std::uint64_t sequence) {
  auto value = co_await cdp::evaluate(page.session, "window.__ovBridge?.focus()");
  if (!value) {
    // A dialog that opened during the query refused it and left the session
    // healthy: the dialog is shown first, and the focus is asked once it closes.
    if (!page.session.failed() && page.session.dialog_open()) {
      page.input_sequence = sequence;
      co_return common::ok();
    }
    co_return std::move(value).error();
  }
  auto focus = formats::Focus::deserialize(*value);
  if (!focus) co_return std::move(focus).error();
  ORVELLA_CO_TRY(formats::check_focus(*focus));

  std::vector<PageItem> batch;
  for (auto& event : page.session.take_events()) batch.push_back(EventItem{std::move(event), page.input_sequence});
  batch.push_back(MessageItem{formats::focus_message(page.stream, sequence, *focus)});
  if (page.page_events.text_len() + queued_text_len({}, batch) > max_page_bytes ||
      page.page_events.size() + batch.size() > max_page_items) {
    page.active = false;
    co_return common::fail(std::string(queue_full));
  }
  for (auto& item : batch) page.page_events.push_back(std::move(item));
  page.input_sequence = sequence;
  co_return common::ok();
}

awaitable<Result<std::optional<Value>>> handle_page_event(PageState& page, PageItem item) {
  if (auto* m = std::get_if<MessageItem>(&item)) co_return std::optional<Value>(std::move(m->message));
  if (auto* main = std::get_if<MainProcessItem>(&item)) {
    MainProcessItem taken = std::move(*main);
    co_return co_await main_process_item(page, std::move(taken));
  }

  const cdp::Event& event = std::get<EventItem>(item).event;
  const std::uint64_t sequence = std::get<EventItem>(item).sequence;
  const std::string& method = event.method;

  // 1. The dialog closed: the input it held back, then the focus.
  if (method == "Page.javascriptDialogClosed") {
    auto closed = co_await dialog_closed(page);
    if (!closed) co_return std::move(closed).error();
  }

  // 2. Native requests.
  if (page.native) {
    auto outcome = co_await native_stage(page, event);
    if (!outcome) co_return std::move(outcome).error();
    if (auto result = ended_by(page, std::move(*outcome))) co_return std::move(*result);
  }
  // 3. File chooser and JavaScript dialogs.
  if (page.dialogs) {
    auto outcome = co_await dialogs_stage(page, event);
    if (!outcome) co_return std::move(outcome).error();
    if (auto result = ended_by(page, std::move(*outcome))) co_return std::move(*result);
  }
  // 4. Stylesheets.
  {
    auto outcome = co_await styles_stage(page, event);
    if (!outcome) co_return std::move(outcome).error();
    if (auto result = ended_by(page, std::move(*outcome))) co_return std::move(*result);
  }

  // 5. Recorder payloads.
  if (method == "Runtime.bindingCalled") {
    // The last stage to read the params: the payload text is taken over, and
    // parsed once, here.
    auto binding = formats::Binding::from_json_value(std::move(std::get<EventItem>(item).event.params));
    if (!binding) co_return std::move(binding).error();
    if (binding->name != "__ovEmit") co_return std::optional<Value>();
    co_return recorder_payload(page.stream, binding->payload, sequence);
  }
  // 6. Navigation.
  if (method == "Runtime.executionContextsCleared") {
    page.active = false;
    co_return common::fail(std::string(page_navigated));
  }
  co_return std::optional<Value>();
}

}  // namespace bridge::dom
