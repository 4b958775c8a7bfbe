#include "bridge/formats/dom/focus.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include "common/json/reader.hpp"

namespace bridge::dom::formats {
namespace {

constexpr std::uint32_t max_offset = 1000000;

bool control_selection_ok(const std::optional<ControlSelection>& s) {
  return !s || (s->end >= s->start && s->end <= max_offset);
}

// Whether a recorder event's text starts as one should: an object whose `type`
// is a whole number from 0 to 6, whose `timestamp` is a finite number and which
// has `data`. The text is read once, with the generic reader's syntax, limits
// and faults (a repeated member counts by its last value), and nothing of it is
// kept: the event goes on to the viewer as the text it came in.
common::Result<bool> recorder_header_ok(std::string_view text) {
  using common::json::Kind;
  using common::json::Number;
  common::json::TextReader reader(text);
  auto kind = reader.peek();
  if (!kind) return std::move(kind).error();
  if (*kind != Kind::object) {
    ORVELLA_TRY(reader.skip_value());
    ORVELLA_TRY(reader.finish());
    return false;
  }
  bool type_ok = false;
  bool timestamp_ok = false;
  bool has_data = false;
  ORVELLA_TRY(reader.begin_object());
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::move(key).error();
    if (!*key) break;
    enum class Member { type, timestamp, other } member = Member::other;  // the key's view ends at the next call
    if (**key == "type") member = Member::type;
    if (**key == "timestamp") member = Member::timestamp;
    if (**key == "data") has_data = true;
    if (member == Member::other) {
      ORVELLA_TRY(reader.skip_value());
      continue;
    }
    auto value_kind = reader.peek();
    if (!value_kind) return std::move(value_kind).error();
    bool ok = false;
    if (*value_kind == Kind::number) {
      auto number = reader.read_number();
      if (!number) return std::move(number).error();
      if (member == Member::type)
        ok = number->cls == Number::Class::unsigned_integer && number->u <= 6;
      else
        ok = number->cls != Number::Class::floating || std::isfinite(number->f);
    } else {
      ORVELLA_TRY(reader.skip_value());
    }
    (member == Member::type ? type_ok : timestamp_ok) = ok;
  }
  ORVELLA_TRY(reader.finish());
  return type_ok && timestamp_ok && has_data;
}

}  // namespace

common::Result<Selection> Selection::deserialize(const Value& value) {
  return common::json::from_value<Selection>(value);
}

std::string Selection::to_json() const {
  std::string out;
  out.reserve(128);
  out += common::json::to_text(*this);
  return out;
}

common::Result<Focus> Focus::deserialize(const Value& value) { return common::json::from_value<Focus>(value); }

Value Focus::to_json_value() const { return common::json::to_value(*this); }

common::Result<void> check_focus(const Focus& focus) {
  return std::visit(
      [](const auto& f) -> common::Result<void> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, ProxyFocus>) {
          return {};
        } else {
          if constexpr (std::is_same_v<F, PasswordFocus>) {
            if (f.length > max_offset) return common::fail("invalid password focus");
            if (!control_selection_ok(f.selection)) return common::fail("invalid focus selection");
          } else if constexpr (std::is_same_v<F, ControlFocus>) {
            if (members::units(f.value) > max_offset) return common::fail("invalid control focus");
            if (!control_selection_ok(f.selection)) return common::fail("invalid focus selection");
          } else {
            if (f.selection) {
              const auto& s = *f.selection;
              if (s.anchor.node_id > members::max_safe_integer || s.focus.node_id > members::max_safe_integer ||
                  s.anchor.offset > max_offset || s.focus.offset > max_offset)
                return common::fail("invalid DOM focus");
            }
          }
          if (f.node_id > members::max_safe_integer) return common::fail("invalid focus node");
          return {};
        }
      },
      static_cast<const Focus::variant&>(focus));
}

common::Result<Binding> Binding::from_json_value(const Value& value) {
  return common::json::from_value<Binding>(value);
}
common::Result<Binding> Binding::from_json_value(Value&& value) {
  return common::json::from_value<Binding>(std::move(value));
}
common::Result<Envelope> Envelope::from_json_value(Value&& value) {
  return common::json::from_value<Envelope>(std::move(value));
}
common::Result<Clipboard> Clipboard::from_json_value(const Value& value) {
  return common::json::from_value<Clipboard>(value);
}

Value focus_message(const Uuid& stream, std::uint64_t sequence, const Focus& focus) {
  return Value{{"type", "focus"}, {"stream", stream.to_string()}, {"sequence", sequence}, {"focus", focus.to_json_value()}};
}

common::Result<Value> clipboard_message(const Value& payload) {
  auto clip = Clipboard::from_json_value(payload);
  if (!clip) return std::move(clip).error();
  if (clip->sequence < 1 || clip->sequence > members::max_safe_integer || members::units(clip->text) > 1000000)
    return common::fail("invalid clipboard message");
  return Value{{"type", clip->type}, {"stream", clip->stream.to_string()}, {"sequence", clip->sequence}, {"text", clip->text}};
}

common::Result<Value> focus_message(const Value& payload, const Uuid& stream, std::uint64_t sequence) {
  auto focus = Focus::deserialize(members::member(payload, "focus"));
  if (!focus) return std::move(focus).error();
  ORVELLA_TRY(check_focus(*focus));
  return focus_message(stream, sequence, *focus);
}

common::Result<Value> event_message(Value payload, const Uuid& stream) {
  // The envelope holds every member of the payload (it refuses others), so the
  // message is the payload rebuilt in its own form from the envelope: the
  // stream text as the page wrote it, the event text moved through the
  // envelope and never copied.
  const bool as_array = payload.is_array();  // the record's array form: [type, stream, event]
  Value stream_text = as_array ? (payload.size() > 1 ? payload[1] : Value()) : members::member(payload, "stream");
  auto envelope = Envelope::from_json_value(std::move(payload));
  if (!envelope) return std::move(envelope).error();
  if (envelope->type != "event" || envelope->stream != stream) return common::fail("invalid event envelope");
  auto header_ok = recorder_header_ok(envelope->event);
  if (!header_ok) return std::move(header_ok).error();
  if (!*header_ok) return common::fail("invalid recorder event");
  if (as_array) {
    Value message = Value::array();
    message.push_back(std::move(envelope->type));
    message.push_back(std::move(stream_text));
    message.push_back(std::move(envelope->event));
    return message;
  }
  Value message = Value::object();
  message["type"] = std::move(envelope->type);
  message["stream"] = std::move(stream_text);
  message["event"] = std::move(envelope->event);
  return message;
}

bool is_capture_stream(const Value& payload, const Uuid& stream) {
  return members::member(payload, "stream") == Value(stream.to_string());
}

}  // namespace bridge::dom::formats
