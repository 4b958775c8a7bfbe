#include "host/formats/image_transfer.hpp"

#include <tuple>

#include "common/json/json.hpp"

namespace image_transfer {

namespace cj = common::json;
using Control = ImageTransferClientControl;
using Event = ImageTransferHostEvent;

namespace control {

constexpr auto describe(cj::For<Control::Start>) {
  using namespace cj;
  using R = Control::Start;
  return record<R>("ImageTransferClientControl::Start", required("id", &R::id),
                   required("sessionId", &R::session_id), required("size", &R::size),
                   required("mime", &R::mime))
      .skip_unknown();
}
constexpr auto describe(cj::For<Control::Finish>) {
  using namespace cj;
  return record<Control::Finish>("ImageTransferClientControl::Finish", required("id", &Control::Finish::id))
      .skip_unknown();
}
constexpr auto describe(cj::For<Control::Cancel>) {
  using namespace cj;
  return record<Control::Cancel>("ImageTransferClientControl::Cancel", required("id", &Control::Cancel::id))
      .skip_unknown();
}
constexpr auto describe(cj::For<std::variant<Control::Start, Control::Finish, Control::Cancel>>) {
  using namespace cj;
  return tagged<std::variant<Control::Start, Control::Finish, Control::Cancel>>(
      "ImageTransferClientControl", "type", alternative<Control::Start>("start"),
      alternative<Control::Finish>("finish"), alternative<Control::Cancel>("cancel"));
}

}  // namespace control

namespace event {

constexpr auto describe(cj::For<Event::Ready>) {
  return cj::record<Event::Ready>("ImageTransferHostEvent::Ready", cj::required("id", &Event::Ready::id));
}
constexpr auto describe(cj::For<Event::Uploaded>) {
  return cj::record<Event::Uploaded>("ImageTransferHostEvent::Uploaded",
                                     cj::required("id", &Event::Uploaded::id));
}
constexpr auto describe(cj::For<Event::Done>) {
  return cj::record<Event::Done>("ImageTransferHostEvent::Done", cj::required("id", &Event::Done::id));
}
constexpr auto describe(cj::For<Event::Error>) {
  return cj::record<Event::Error>("ImageTransferHostEvent::Error", cj::optional("id", &Event::Error::id),
                                  cj::required("message", &Event::Error::message))
      .omit_absent();
}
constexpr auto describe(cj::For<std::variant<Event::Ready, Event::Uploaded, Event::Done, Event::Error>>) {
  using namespace cj;
  return tagged<std::variant<Event::Ready, Event::Uploaded, Event::Done, Event::Error>>(
      "ImageTransferHostEvent", "type", alternative<Event::Ready>("ready"),
      alternative<Event::Uploaded>("uploaded"), alternative<Event::Done>("done"),
      alternative<Event::Error>("error"));
}

}  // namespace event

common::Result<ImageTransferClientControl> ImageTransferClientControl::from_json(std::string_view text) {
  auto message = cj::from_text<std::variant<Start, Finish, Cancel>>(text);
  if (!message.ok()) return std::move(message).error();
  return ImageTransferClientControl{std::move(*message)};
}

std::string ImageTransferHostEvent::to_json(const ImageTransferHostEvent& event) {
  return cj::to_text(event.event);
}

std::string_view ImageTransferHostEvent::type_of(const ImageTransferHostEvent& e) {
  // The tag of the alternative the event holds, from the descriptor the writer uses.
  constexpr auto descriptor = event::describe(cj::For<decltype(e.event)>{});
  std::string_view type;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... alternative) {
        ((index++ == e.event.index() ? (void)(type = alternative.tag_value) : void()), ...);
      },
      descriptor.alternatives);
  return type;
}

}  // namespace image_transfer
