// Record descriptors: what a `describe` function returns (see common/json/json.hpp
// for how to declare a record). Plain constexpr data: nothing here needs the JSON
// value type or the codec machinery.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace common::json {

template <class T>
struct For {};

enum class FieldKind : std::uint8_t { required, optional, defaulted };

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  FieldKind kind;
};

namespace detail {
template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};
}  // namespace detail

template <class T, class M>
constexpr Field<T, M> required(std::string_view name, M T::*member) {
  static_assert(!detail::is_optional<M>::value, "a std::optional member is optional or defaulted");
  return {name, member, FieldKind::required};
}
template <class T, class M>
constexpr Field<T, M> optional(std::string_view name, M T::*member) {
  static_assert(detail::is_optional<M>::value, "an optional member is a std::optional");
  return {name, member, FieldKind::optional};
}
// Absent: the member keeps the value a default-constructed record gives it.
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view name, M T::*member) {
  return {name, member, FieldKind::defaulted};
}

enum class DescriptorKind : std::uint8_t { record, enumeration, tagged, untagged };

template <class T, class... F>
struct Record {
  static constexpr DescriptorKind kind = DescriptorKind::record;
  std::string_view name;
  std::tuple<F...> fields;
  bool skip_unknown_members = false;
  bool omit_absent_members = false;

  constexpr Record skip_unknown() const {
    Record r = *this;
    r.skip_unknown_members = true;
    return r;
  }
  constexpr Record omit_absent() const {
    Record r = *this;
    r.omit_absent_members = true;
    return r;
  }
};

template <class T, class... F>
constexpr Record<T, F...> record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

template <class E, std::size_t N>
struct Enumeration {
  static constexpr DescriptorKind kind = DescriptorKind::enumeration;
  std::string_view name;
  std::array<std::pair<std::string_view, E>, N> choices;
};

template <class E>
constexpr std::pair<std::string_view, E> choice(std::string_view name, E value) {
  return {name, value};
}

template <class E, class... C>
constexpr Enumeration<E, sizeof...(C)> enumeration(std::string_view name, C... choices) {
  return {name, {choices...}};
}

template <class A>
struct Alternative {
  using type = A;
  std::string_view tag_value;
};
template <class A>
constexpr Alternative<A> alternative(std::string_view tag_value) {
  return {tag_value};
}

template <class V, class... A>
struct Tagged {
  static constexpr DescriptorKind kind = DescriptorKind::tagged;
  std::string_view name;
  std::string_view tag;
  std::tuple<Alternative<A>...> alternatives;
};
template <class V, class... A>
constexpr Tagged<V, A...> tagged(std::string_view name, std::string_view tag, Alternative<A>... alts) {
  return {name, tag, std::tuple<Alternative<A>...>(alts...)};
}

template <class V>
struct Untagged {
  static constexpr DescriptorKind kind = DescriptorKind::untagged;
  std::string_view name;
};
template <class V>
constexpr Untagged<V> untagged(std::string_view name) {
  return {name};
}

}  // namespace common::json
