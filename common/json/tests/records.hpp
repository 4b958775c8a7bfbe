// Records used by the JSON tests and their vector readers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "common/json/json.hpp"

namespace jt {

namespace j = common::json;

struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};
constexpr auto describe(j::For<Position>) {
  return j::record<Position>("Position", j::required("line", &Position::line), j::required("column", &Position::column));
}

struct Ends {
  std::optional<std::string> anchor;
  std::optional<std::string> focus;
};
constexpr auto describe(j::For<Ends>) {
  return j::record<Ends>("Ends", j::optional("anchor", &Ends::anchor), j::optional("focus", &Ends::focus));
}

enum class Direction { forward, backward, none };
constexpr auto describe(j::For<Direction>) {
  return j::enumeration<Direction>("Direction", j::choice("forward", Direction::forward),
                                   j::choice("backward", Direction::backward), j::choice("none", Direction::none));
}

struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  Direction direction = Direction::none;
};
constexpr auto describe(j::For<Range>) {
  return j::record<Range>("Range", j::required("start", &Range::start), j::required("end", &Range::end),
                          j::required("direction", &Range::direction));
}

// Skips what it does not declare.
struct Binding {
  std::string name;
  std::string payload;
};
constexpr auto describe(j::For<Binding>) {
  return j::record<Binding>("Binding", j::required("name", &Binding::name), j::required("payload", &Binding::payload))
      .skip_unknown();
}

struct Empty {};
constexpr auto describe(j::For<Empty>) { return j::record<Empty>("Empty"); }

// Defaulted members, an optional-and-defaulted one, absent optionals left out.
struct Options {
  std::uint32_t size = 0;
  std::optional<std::string> label;
  std::uint32_t depth = 7;
  std::optional<bool> wrap = true;
};
constexpr auto describe(j::For<Options>) {
  return j::record<Options>("Options", j::required("size", &Options::size), j::optional("label", &Options::label),
                            j::defaulted("depth", &Options::depth), j::defaulted("wrap", &Options::wrap))
      .omit_absent();
}

// One member of each kind.
template <class T>
struct One {
  T v{};
};
template <class T>
constexpr auto describe(j::For<One<T>>) {
  return j::record<One<T>>("One", j::required("v", &One<T>::v));
}

// Internally tagged by "kind".
struct Password {
  std::uint64_t id = 0;
  std::optional<std::string> hint;
  Direction direction = Direction::none;
};
constexpr auto describe(j::For<Password>) {
  return j::record<Password>("Focus::Password", j::required("id", &Password::id), j::optional("hint", &Password::hint),
                             j::required("direction", &Password::direction));
}
struct Control {
  std::string name;
  std::optional<Ends> ends;
};
constexpr auto describe(j::For<Control>) {
  return j::record<Control>("Focus::Control", j::required("name", &Control::name), j::optional("ends", &Control::ends));
}
struct Blur {};
constexpr auto describe(j::For<Blur>) { return j::record<Blur>("Focus::Blur"); }

using Focus = std::variant<Password, Control, Blur>;
constexpr auto describe(j::For<Focus>) {
  return j::tagged<Focus>("Focus", "kind", j::alternative<Password>("password"), j::alternative<Control>("control"),
                          j::alternative<Blur>("blur"));
}

// Untagged: a range, else a pair of ends.
using Selection = std::variant<Range, Ends>;
constexpr auto describe(j::For<Selection>) { return j::untagged<Selection>("Selection"); }

enum class Never {};
constexpr auto describe(j::For<Never>) { return j::enumeration<Never>("Never"); }

using Frame = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::string>;

}  // namespace jt
