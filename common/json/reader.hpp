// A pull reader over one JSON text, for code that looks at a few values of a
// text and keeps none of them (a header check, say): the same syntax, nesting
// limit, faults and error texts, positions included, as `from_text`, read one
// value at a time. Nothing here needs the JSON value type.
//
//   common::json::TextReader reader(text);
//   ORVELLA_TRY(reader.begin_object());
//   for (;;) {
//     auto key = reader.next_key();        // nullopt after the last member
//     if (!key) return std::move(key).error();
//     if (!*key) break;
//     ORVELLA_TRY(reader.skip_value());    // or peek() and read_number()
//   }
//   ORVELLA_TRY(reader.finish());          // only white space may follow
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/core/error.hpp"

namespace common::json {

// The kind of a JSON value, as its first token shows it.
enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// A number in the class its token gave it.
struct Number {
  enum class Class : std::uint8_t { unsigned_integer, negative_integer, floating };
  Class cls = Class::unsigned_integer;
  std::uint64_t u = 0;  // unsigned_integer
  std::int64_t i = 0;   // negative_integer
  double f = 0;         // floating
};

namespace detail {
class Source;
}  // namespace detail

// Reads `text` value by value; after an error the reader is spent. The text
// must outlive the reader.
class TextReader {
public:
  explicit TextReader(std::string_view text);
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;
  ~TextReader();

  // The kind of the next value (skips white space; a syntax fault is an error).
  Result<Kind> peek();
  // Consumes the next value, which must be a number ("invalid type: ..., expected a number").
  Result<Number> read_number();
  // Consumes the next value, whatever it is, keeping nothing of it.
  Result<void> skip_value();
  // Objects: begin_object() (the next value must be one: "invalid type: ...,
  // expected an object"), then next_key() before each member's value (nullopt
  // after the last); the name's view lives until the next call.
  Result<void> begin_object();
  Result<std::optional<std::string_view>> next_key();
  // Ends the text: only white space may follow the value read ("trailing characters").
  Result<void> finish();

private:
  std::unique_ptr<detail::Source> source_;
};

}  // namespace common::json
