// Machinery behind the record readers: a pull interface over one JSON input.
// Three inputs implement it: JSON text (streaming, with positions), a generic
// value, and content buffered while a tagged or untagged enumeration is read.
// Record code only sees `Source`; nothing here is needed to declare a record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/error.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"

namespace common::json {

// A line (from 1) and a column (bytes from 1; 0 before the first byte of a line).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

namespace detail {

// `Kind` and `Number` are the public reader's (common/json/reader.hpp).

struct ContentMember;

// One value kept in text order with repeated members (what a tagged or
// untagged enumeration reads before it knows its variant).
struct Content {
  Kind kind = Kind::null;
  bool boolean = false;
  Number number;
  std::string text;
  std::vector<Content> items;
  std::vector<ContentMember> members;
};

struct ContentMember {
  ContentMember(std::string name, Content value) : first(std::move(name)), second(std::move(value)) {}
  std::string first;
  Content second;
};

// How a source answers the few cases where the inputs differ.
enum class Flavor : std::uint8_t {
  text,         // JSON text
  value,        // a generic value
  content,      // buffered content of a tagged enumeration
  content_ref,  // buffered content tried by an untagged enumeration
};

class Source {
public:
  explicit Source(Flavor flavor) : flavor_(flavor) {}
  virtual ~Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  Flavor flavor() const noexcept { return flavor_; }

  // The kind of the next value (text: skips white space; syntax faults are errors).
  virtual Result<Kind> peek() = 0;
  // Each consumes the next value, which must be of the kind named.
  virtual Result<bool> read_bool() = 0;
  virtual Result<Number> read_number() = 0;
  virtual Result<std::string> read_string() = 0;
  virtual Result<void> read_null() = 0;
  // Any value: taken over, dropped, or buffered.
  virtual Result<Value> read_value() = 0;
  virtual Result<void> skip_value() = 0;
  virtual Result<Content> read_content() = 0;

  // Arrays: begin, then next_element() before each element (false at the end),
  // then, when the reader stops before the end, end_array(taken).
  virtual Result<void> begin_array() = 0;
  virtual Result<bool> next_element() = 0;
  virtual Result<void> end_array(std::size_t taken) = 0;

  // Objects: begin, then next_key() before each member (nullopt at the end);
  // the view lives until the next call.
  virtual Result<void> begin_object() = 0;
  virtual Result<std::optional<std::string_view>> next_key() = 0;

  // "invalid type: <the next value>, expected <expected>" (consumes what it describes).
  virtual Error invalid_type(std::string_view expected) = 0;
  // Adds the position where this source has one.
  virtual Error error(std::string message) = 0;
  // Where the source stands, for content buffered from it.
  virtual std::optional<Position> position() const = 0;

private:
  Flavor flavor_;
};

// A source over buffered content; errors carry `where` when it is set.
std::unique_ptr<Source> content_source(Content content, Flavor flavor, std::optional<Position> where);

}  // namespace detail
}  // namespace common::json
