// Strict JSON for every record both programs read and write.
//
// Two ways in:
//   * text entry: `from_text<T>(text)` reads a record straight from JSON text. A member
//     given twice is "duplicate field `x`", only white space may follow the value
//     ("trailing characters"), nesting stops at 127 levels ("recursion limit exceeded"),
//     the first fault in text order is reported, and every message ends with
//     " at line L column C".
//   * generic entry: `parse_json_value(text)` gives a `Value` (nlohmann::json; objects
//     keep members in byte order of their names, a repeated member keeps its last value;
//     errors carry the position too); `from_value<T>(value)` then converts it (or one
//     of its members) into a record; those errors carry no position.
//
// Ways out:
//   * `to_text(record)`: compact, members in declaration order, a tagged enumeration's
//     tag first; `to_pretty_text(record)` the same with two-space indentation and LF.
//   * `to_value(record)` builds a `Value`; `write(value)` writes it compact with the
//     members of every object in ascending byte order; `write_pretty(value)` indented.
//   Strings escape only what JSON needs (\" \\ \b \t \n \f \r, other controls as
//   \u00xx); floats are the shortest text that reads back, whole ones with ".0";
//   a non-finite float is null.
//
// Declaring a record: put a `describe` function next to the type, in its namespace.
// The C++ type of each member picks its JSON kind: bool, std::uint8_t..std::uint64_t,
// std::int32_t, std::int64_t, double, std::string, Uuid, Value (any JSON, null
// included), std::vector<T>, std::map<std::string, T>, std::optional<T>, std::tuple<...>
// (a fixed-size array) and other described types.
//
//   struct Position {
//     std::uint32_t line = 0;
//     std::optional<std::string> label;     // optional: absent or null -> nullopt
//     std::vector<std::uint64_t> marks;     // defaulted: absent -> {} (null refused)
//     std::optional<bool> wrap = true;      // optional and defaulted: absent -> true, null -> nullopt
//   };
//   constexpr auto describe(common::json::For<Position>) {
//     using namespace common::json;
//     return record<Position>("Position",   // "struct Position" in errors
//                             required("line", &Position::line),
//                             optional("label", &Position::label),
//                             defaulted("marks", &Position::marks),
//                             defaulted("wrap", &Position::wrap));
//     // .skip_unknown(): drop members the record does not declare (default: refuse
//     //                  with "unknown field `x`, expected one of `line`, ...")
//     // .omit_absent():  leave absent optionals out when writing (default: null);
//     //                  a defaulted optional whose default is a value is still
//     //                  written as null, so that it reads back as it was
//   }
//
//   enum class Direction { forward, backward };
//   constexpr auto describe(common::json::For<Direction>) {
//     using namespace common::json;
//     return enumeration<Direction>("Direction", choice("forward", Direction::forward),
//                                   choice("backward", Direction::backward));
//   }
//
//   // Internally tagged: {"kind":"password","id":1} (tag anywhere; array form
//   // ["password",1]). Variant records are named "Enum::Variant"; a variant record
//   // without members takes and ignores any other members.
//   struct Password { std::uint64_t id = 0; };
//   struct Nothing {};
//   using Focus = std::variant<Password, Nothing>;
//   constexpr auto describe(common::json::For<Password>) {
//     return common::json::record<Password>("Focus::Password",
//                                           common::json::required("id", &Password::id));
//   }
//   constexpr auto describe(common::json::For<Nothing>) {
//     return common::json::record<Nothing>("Focus::Nothing");
//   }
//   constexpr auto describe(common::json::For<Focus>) {
//     using namespace common::json;
//     return tagged<Focus>("Focus", "kind", alternative<Password>("password"),
//                          alternative<Nothing>("none"));
//   }
//   // Untagged: each alternative tried in order, the first that reads wins.
//   //   return untagged<Selection>("Selection");   // Selection = std::variant<A, B>
//
//   common::Result<Position> p = common::json::from_text<Position>(R"({"line":3})");
//   std::string text = common::json::to_text(*p);  // {"line":3,"label":null,"marks":[],"wrap":true}
//
// Text written member by member (a record with its own layout) goes through `Writer`:
//   std::string out; Writer w(out); w.begin_object(); w.key("id"); w.unsigned_integer(3); w.end_object();
//
// A member kind of one's own that travels as a string (a redacted secret, say)
// specialises `common::json::StringMember<T>` (common/json/members.hpp). A reader
// that only looks at a few values of a text goes through `TextReader`
// (common/json/reader.hpp).
//
// Shared test vectors: common/json/tests/vector_runner.hpp.
//
// Every reader returns a value or one error (common::Error); nothing throws.
//
// The pieces, for a file that needs less than all of this:
//   common/json/value.hpp      Value, parse_json_value, write, write_pretty
//   common/json/value_fwd.hpp  the same with Value declared only (no nlohmann/json.hpp)
//   common/json/writer.hpp     Writer, append_quoted, append_float
//   common/json/describe.hpp   the descriptors a `describe` function returns
//   common/json/reader.hpp     TextReader, a pull reader over one text
//   common/json/members.hpp    Omittable, Nullable and StringMember
//   common/json/detail/        the codec machinery (source.hpp: Source; codec.hpp: Codec<T>)
#pragma once

#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/json/describe.hpp"
#include "common/json/detail/codec.hpp"
#include "common/json/uuid.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"

namespace common::json {

// ---- entry points ------------------------------------------------------------------------

// Reads T straight from JSON text (text entry).
template <class T>
Result<T> from_text(std::string_view text) {
  auto src = detail::text_source(text);
  T out{};
  ORVELLA_TRY(detail::read_any(*src, out));
  ORVELLA_TRY(detail::finish_text(*src));
  return out;
}

// Reads T from a generic value (generic entry); errors carry no position.
template <class T>
Result<T> from_value(const Value& value) {
  auto src = detail::value_source(value);
  T out{};
  ORVELLA_TRY(detail::read_any(*src, out));
  return out;
}
// The same, consuming the value: its strings and generic members move into the record.
template <class T>
Result<T> from_value(Value&& value) {
  auto src = detail::value_source(std::move(value));
  T out{};
  ORVELLA_TRY(detail::read_any(*src, out));
  return out;
}

// Compact text, members in declaration order.
template <class T>
std::string to_text(const T& v) {
  std::string out;
  Writer w(out);
  detail::write_any(w, v);
  return out;
}

// Declaration order, two spaces per level, LF line ends, no final line end.
template <class T>
std::string to_pretty_text(const T& v) {
  std::string out;
  Writer w(out, true);
  detail::write_any(w, v);
  return out;
}

// A generic value (objects then keep their members in byte order).
template <class T>
Value to_value(const T& v) {
  return detail::value_of(v);
}

}  // namespace common::json
