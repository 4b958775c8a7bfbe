#include "bridge/workspace/session_windows/events.hpp"

namespace bridge::session::windows {

common::async::Bounded<Event> event_queue() { return common::async::bounded_channel<Event>(event_queue_capacity); }

common::async::awaitable<common::Result<void>> send_event(const EventSender& sender, Event event) {
  co_return co_await sender.send(std::move(event));
}

Value state_event(common::Error&& error) {
  const common::Error consumed = std::move(error);
  return formats::state_event(std::string_view(consumed.message()));
}
Value state_event(std::string&& text) {
  const std::string owned = std::move(text);
  return formats::state_event(std::string_view(owned));
}
Value state_event(const char* text) { return formats::state_event(std::string_view(text)); }

Value application_ready(std::string_view application_id, bool dom_mode, bool dom) {
  return formats::application_ready(application_id, dom_mode ? formats::ApplicationMode::dom : formats::ApplicationMode::stream, dom);
}

}  // namespace bridge::session::windows
