// The workspace message readers, registered with the shared vector runner.
#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/application_capture/operation.hpp"
#include "bridge/dialogs/reply.hpp"
#include "bridge/directories/commands.hpp"
#include "bridge/dom/focus.hpp"
#include "bridge/dom/input.hpp"
#include "bridge/files/commands.hpp"
#include "bridge/media/surfaces.hpp"
#include "bridge/media/video.hpp"
#include "bridge/menus/menu.hpp"
#include "bridge/native_dialogs/requests.hpp"
#include "bridge/session/commands.hpp"
#include "bridge/styles/styles.hpp"
#include "bridge/window_resize/request.hpp"
#include "common/json/tests/vector_runner.hpp"

namespace {

namespace j = common::json;
namespace v = common::json::vectors;
using common::Result;
using j::Value;

// The capture stream the vectors' page messages belong to.
const j::Uuid capture_stream = *j::Uuid::parse("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7");

// Parses the input as the session and the captures do, then hands the value on.
template <class Fn>
v::Reader from_value(Fn fn) {
  return [fn](std::string_view input) -> Result<std::string> {
    auto value = j::parse_json_value(input);
    if (!value) return std::move(value).error();
    return fn(*value);
  };
}

// Writes a read record in declaration order, or passes its error on.
template <class T>
Result<std::string> text_of(Result<T> r) {
  if (!r) return std::move(r).error();
  return j::to_text(*r);
}

Result<std::string> written(Result<Value> r) {
  if (!r) return std::move(r).error();
  return j::write(*r);
}

Result<std::string> session_command(const Value& value) {
  auto command = session::Command::from_json_value(value);
  if (!command) return std::move(command).error();
  if (auto* input = std::get_if<session::ApplicationInput>(&*command); input && !session::is_page_message(input->command))
    return common::fail("不支持的应用输入。");
  return j::to_text(*command);
}

Result<std::string> page_input(const Value& value) {
  auto input = dom::Input::from_json_value(value);
  if (!input) return std::move(input).error();
  ORVELLA_TRY(dom::check_sequence(*input));
  ORVELLA_TRY(dom::check_values(*input));
  return j::to_text(*input);
}

Result<std::string> focus(const Value& value) {
  auto f = dom::Focus::deserialize(value);
  if (!f) return std::move(f).error();
  ORVELLA_TRY(dom::check_focus(*f));
  return j::write(f->to_json_value());
}

Result<std::string> view(const Value& value) {
  auto checked = media::validate_view(value);
  if (!checked) return std::move(checked).error();
  Value surfaces = Value::array();
  for (const auto& s : checked->surfaces) surfaces.push_back(s.to_json_value());
  return j::write(Value{{"width", checked->width}, {"height", checked->height}, {"surfaces", std::move(surfaces)}});
}

v::Reader video(media::VideoDirection direction) {
  return from_value([direction](const Value& value) -> Result<std::string> {
    ORVELLA_TRY(media::validate_video_message(value, direction));
    return j::write(value);
  });
}

Result<std::string> resize(const Value& value) {
  auto request = window_resize::read_command(value);
  if (!request) return std::move(request).error();
  ORVELLA_TRY(window_resize::check_request(*request));
  return j::to_text(*request);
}

Result<std::string> menu(std::string_view payload) {
  auto m = menus::Menu::from_json(payload);
  if (!m) return std::move(m).error();
  ORVELLA_TRY(menus::check_menu(*m));
  return j::write(m->to_json_value());
}

Result<std::string> external(std::string_view payload) {
  auto e = native_dialogs::External::from_json(payload);
  if (!e) return std::move(e).error();
  ORVELLA_TRY(native_dialogs::check_external_id(*e));
  return j::to_text(*e);
}

Result<std::string> message_text(const Value& value, Value (*build)(std::string_view)) {
  const Value& text = formats::member(value, "message");
  if (!text.is_string()) return common::fail("the vector gives no message text");
  return j::write(build(text.get_ref<const std::string&>()));
}

const bool registered =
    v::register_reader("session::Command", from_value(session_command)) &&
    v::register_reader("session::error_message",
                       from_value([](const Value& x) { return message_text(x, session::error_message); })) &&
    v::register_reader("session::state_message",
                       from_value([](const Value& x) { return message_text(x, session::state_event); })) &&
    v::register_reader("dom::Input", from_value(page_input)) &&
    v::register_reader("dom::Command", from_value([](const Value& x) { return text_of(dom::Command::from_json_value(x)); })) &&
    v::register_reader("application_capture::Operation",
                       from_value([](const Value& x) { return text_of(application_capture::Operation::from_json_value(x)); })) &&
    v::register_reader("dom::Focus", from_value(focus)) &&
    v::register_reader("dom::Selection", from_value([](const Value& x) -> Result<std::string> {
                         auto s = dom::Selection::deserialize(x);
                         if (!s) return std::move(s).error();
                         return s->to_json();
                       })) &&
    v::register_reader("dom::Binding", from_value([](const Value& x) { return text_of(dom::Binding::from_json_value(x)); })) &&
    v::register_reader("dom::clipboard_message", from_value([](const Value& x) { return written(dom::clipboard_message(x)); })) &&
    v::register_reader("dom::event_message",
                       from_value([](const Value& x) { return written(dom::event_message(x, capture_stream)); })) &&
    v::register_reader("dom::focus_message",
                       from_value([](const Value& x) { return written(dom::focus_message(x, capture_stream, 0)); })) &&
    v::register_reader("files::Command", from_value([](const Value& x) { return text_of(files::read_command(x)); })) &&
    v::register_reader("directories::Command",
                       from_value([](const Value& x) { return text_of(directories::read_command(x)); })) &&
    v::register_reader("native_dialogs::Picker<files::Options>",
                       [](std::string_view in) { return text_of(native_dialogs::Picker<files::Options>::from_json(in)); }) &&
    v::register_reader("native_dialogs::Picker<directories::Options>", [](std::string_view in) {
      return text_of(native_dialogs::Picker<directories::Options>::from_json(in));
    }) &&
    v::register_reader("native_dialogs::External", external) &&
    v::register_reader("menus::Menu", menu) &&
    v::register_reader("menus::Command", from_value([](const Value& x) { return text_of(menus::read_command(x)); })) &&
    v::register_reader("dialogs::Reply", from_value([](const Value& x) { return text_of(dialogs::Reply::from_json_value(x)); })) &&
    v::register_reader("styles::parse_styles", from_value([](const Value& x) { return written(styles::parse_styles(x)); })) &&
    v::register_reader("styles::Header", from_value([](const Value& x) { return text_of(styles::Header::from_json_value(x)); })) &&
    v::register_reader("styles::Resource",
                       from_value([](const Value& x) { return text_of(styles::Resource::list_from_json_value(x)); })) &&
    v::register_reader("media::validate_view", from_value(view)) &&
    v::register_reader("media::validate_video_message/page", video(media::VideoDirection::page_to_viewer)) &&
    v::register_reader("media::validate_video_message/viewer", video(media::VideoDirection::viewer_to_page)) &&
    v::register_reader("window_resize::Request", from_value(resize));

// Every case where the desktop and the protocol package are meant to disagree;
// the node runner pins the same list.
const char* const expected_differences[] = {
    "focus.json: control focus without selection",
    "focus.json: control selection in array form",
    "focus.json: document selection with position arrays",
    "focus.json: password array with null selection",
    "focus.json: proxy focus with further members",
    "focus.json: selection with a fraction",
    "input.json: app-action has no handler",
    "input.json: hover in array form",
    "input.json: key name as a single-key map",
    "input.json: key with a stream in braces",
    "input.json: key with modifiers 1.0",
    "input.json: open",
    "input.json: operation in array form",
    "input.json: operation with an id in braces",
    "input.json: select in array form",
    "input.json: sync with an extra member",
    "media.json: offer with a plus in the stun port",
    "media.json: offer with stun port 70000",
    "media.json: stream in braces",
    "menus.json: menu answer in array form",
    "menus.json: menu request with a repeated entry id",
    "menus.json: menu request with a repeated member",
    "pickers.json: roots with a further member",
    "pickers.json: upload end with a further member",
    "pickers.json: upload in array form",
    "session.json: application-detach as urn",
    "session.json: application-detach in array form",
    "session.json: application-detach in braces",
    "session.json: application-detach with bare digits",
    "session.json: application-detach with version digit 0",
    "session.json: application-open with any application text",
    "session.json: discover-apps with null catalog",
    "session.json: error message of 500 astral characters",
    "session.json: error message of 501 astral characters",
    "session.json: error message of 501 characters",
    "session.json: state message of 600 characters",
    "styles.json: node id 5.0",
    "styles.json: sheet in array form",
    "window.json: resize stream as urn",
};

TEST(BridgeFormatVectors, DifferencesArePinned) {
  ASSERT_TRUE(registered);
  std::vector<std::string> expected(std::begin(expected_differences), std::end(expected_differences));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(v::differing_cases(), expected);
}

}  // namespace
