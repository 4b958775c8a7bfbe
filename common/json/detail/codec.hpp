// Machinery behind the record readers and writers: one Codec per member kind,
// and the readers and writers of described types built on them. Included through
// common/json/json.hpp; a member kind of one's own specialises Codec here.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/core/error.hpp"
#include "common/json/describe.hpp"
#include "common/json/detail/source.hpp"
#include "common/json/uuid.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"

namespace common::json {

namespace detail {

template <class T, class = void>
struct is_described : std::false_type {};
template <class T>
struct is_described<T, std::void_t<decltype(describe(For<T>{}))>> : std::true_type {};

template <class T>
constexpr auto descriptor() {
  return describe(For<T>{});
}

// Error sentences.
std::string list_names(const std::string_view* names, std::size_t n);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view name, const std::string_view* names, std::size_t n);
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t n);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string length_phrase(std::string_view kind_phrase, std::size_t n);
std::string found_number(const Number& n);
std::string found_string(std::string_view s);
std::string found_content(const Content& c);

Result<Uuid> read_uuid(Source& s);
Result<std::uint64_t> read_unsigned(Source& s, std::uint64_t max, std::string_view expected);
Result<std::int64_t> read_signed(Source& s, std::int64_t min, std::int64_t max, std::string_view expected);
Result<double> read_f64(Source& s);
Result<bool> read_bool(Source& s);
Result<std::string> read_string(Source& s);

// The JSON text entry and its end: only white space may follow.
std::unique_ptr<Source> text_source(std::string_view text);
Result<void> finish_text(Source& s);
std::unique_ptr<Source> value_source(const Value& value);
std::unique_ptr<Source> value_source(Value&& value);  // moves strings and values out

inline Result<void> as_void(Error e) { return e; }

#define ORVELLA_JSON_SET(lhs, expr)           \
  do {                                         \
    auto orvella_json_r_ = (expr);             \
    if (!orvella_json_r_.ok())                 \
      return std::move(orvella_json_r_).error(); \
    lhs = std::move(orvella_json_r_).value();  \
  } while (0)

template <class T, class = void>
struct Codec;

template <class T>
Result<void> read_any(Source& s, T& out) {
  return Codec<T>::read(s, out);
}
template <class T>
void write_any(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}
template <class T>
Value value_of(const T& v) {
  return Codec<T>::to_value(v);
}

template <class U>
struct UnsignedCodec {
  static constexpr std::string_view name() {
    if constexpr (sizeof(U) == 1) return "u8";
    else if constexpr (sizeof(U) == 2) return "u16";
    else if constexpr (sizeof(U) == 4) return "u32";
    else return "u64";
  }
  static Result<void> read(Source& s, U& out) {
    ORVELLA_JSON_SET(out, read_unsigned(s, std::numeric_limits<U>::max(), name()));
    return {};
  }
  static void write(Writer& w, U v) { w.unsigned_integer(v); }
  static Value to_value(U v) { return Value(static_cast<std::uint64_t>(v)); }
};
template <>
struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t> {};
template <>
struct Codec<std::uint16_t> : UnsignedCodec<std::uint16_t> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t> {};
template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t> {};

template <class I>
struct SignedCodec {
  static constexpr std::string_view name() { return sizeof(I) == 4 ? "i32" : "i64"; }
  static Result<void> read(Source& s, I& out) {
    ORVELLA_JSON_SET(out, read_signed(s, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), name()));
    return {};
  }
  static void write(Writer& w, I v) { w.signed_integer(v); }
  static Value to_value(I v) {
    return v < 0 ? Value(static_cast<std::int64_t>(v)) : Value(static_cast<std::uint64_t>(v));
  }
};
template <>
struct Codec<std::int32_t> : SignedCodec<std::int32_t> {};
template <>
struct Codec<std::int64_t> : SignedCodec<std::int64_t> {};

template <>
struct Codec<double> {
  static Result<void> read(Source& s, double& out) {
    ORVELLA_JSON_SET(out, read_f64(s));
    return {};
  }
  static void write(Writer& w, double v) { w.floating(v); }
  static Value to_value(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }
};

template <>
struct Codec<bool> {
  static Result<void> read(Source& s, bool& out) {
    ORVELLA_JSON_SET(out, read_bool(s));
    return {};
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return Value(v); }
};

template <>
struct Codec<std::string> {
  static Result<void> read(Source& s, std::string& out) {
    ORVELLA_JSON_SET(out, read_string(s));
    return {};
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return Value(v); }
};

template <>
struct Codec<Uuid> {
  static Result<void> read(Source& s, Uuid& out) {
    ORVELLA_JSON_SET(out, read_uuid(s));
    return {};
  }
  static void write(Writer& w, const Uuid& v) { w.string(v.to_string()); }
  static Value to_value(const Uuid& v) { return Value(v.to_string()); }
};

template <>
struct Codec<Value> {
  static Result<void> read(Source& s, Value& out) {
    ORVELLA_JSON_SET(out, s.read_value());
    return {};
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

template <class U>
struct Codec<std::optional<U>> {
  static Result<void> read(Source& s, std::optional<U>& out) {
    Kind k;
    ORVELLA_JSON_SET(k, s.peek());
    if (k == Kind::null) {
      out.reset();
      return s.read_null();
    }
    U v{};
    ORVELLA_TRY(read_any(s, v));
    out = std::move(v);
    return {};
  }
  static void write(Writer& w, const std::optional<U>& v) {
    if (v) write_any(w, *v);
    else w.null();
  }
  static Value to_value(const std::optional<U>& v) { return v ? value_of(*v) : Value(nullptr); }
};

template <class U>
struct Codec<std::vector<U>> {
  static Result<void> read(Source& s, std::vector<U>& out) {
    Kind k;
    ORVELLA_JSON_SET(k, s.peek());
    if (k != Kind::array) return s.invalid_type("a sequence");
    ORVELLA_TRY(s.begin_array());
    out.clear();
    for (;;) {
      bool more;
      ORVELLA_JSON_SET(more, s.next_element());
      if (!more) return {};
      U v{};
      ORVELLA_TRY(read_any(s, v));
      out.push_back(std::move(v));
    }
  }
  static void write(Writer& w, const std::vector<U>& v) {
    w.begin_array();
    for (const auto& e : v) write_any(w, e);
    w.end_array();
  }
  static Value to_value(const std::vector<U>& v) {
    Value a = Value::array();
    for (const auto& e : v) a.push_back(value_of(e));
    return a;
  }
};

template <class U>
struct Codec<std::map<std::string, U>> {
  static Result<void> read(Source& s, std::map<std::string, U>& out) {
    Kind k;
    ORVELLA_JSON_SET(k, s.peek());
    if (k != Kind::object) return s.invalid_type("a map");
    ORVELLA_TRY(s.begin_object());
    out.clear();
    for (;;) {
      std::optional<std::string_view> key;
      ORVELLA_JSON_SET(key, s.next_key());
      if (!key) return {};
      std::string name(*key);
      U v{};
      ORVELLA_TRY(read_any(s, v));
      out.insert_or_assign(std::move(name), std::move(v));
    }
  }
  static void write(Writer& w, const std::map<std::string, U>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write_any(w, e);
    }
    w.end_object();
  }
  static Value to_value(const std::map<std::string, U>& v) {
    Value o = Value::object();
    for (const auto& [k, e] : v) o[k] = value_of(e);
    return o;
  }
};

template <class... U>
struct Codec<std::tuple<U...>> {
  static constexpr std::size_t N = sizeof...(U);
  static std::string phrase() { return "a tuple of size " + std::to_string(N); }

  template <std::size_t I>
  static Result<void> read_at(Source& s, std::tuple<U...>& out) {
    if constexpr (I == N) {
      return s.end_array(N);
    } else {
      bool more;
      ORVELLA_JSON_SET(more, s.next_element());
      if (!more) return s.error(invalid_length(I, phrase()));
      ORVELLA_TRY(read_any(s, std::get<I>(out)));
      return read_at<I + 1>(s, out);
    }
  }
  static Result<void> read(Source& s, std::tuple<U...>& out) {
    Kind k;
    ORVELLA_JSON_SET(k, s.peek());
    if (k != Kind::array) return s.invalid_type(phrase());
    ORVELLA_TRY(s.begin_array());
    return read_at<0>(s, out);
  }
  static void write(Writer& w, const std::tuple<U...>& v) {
    w.begin_array();
    std::apply([&](const auto&... e) { (write_any(w, e), ...); }, v);
    w.end_array();
  }
  static Value to_value(const std::tuple<U...>& v) {
    Value a = Value::array();
    std::apply([&](const auto&... e) { (a.push_back(value_of(e)), ...); }, v);
    return a;
  }
};

// -- records --

template <class T, class... F>
std::array<std::string_view, sizeof...(F)> field_names(const Record<T, F...>& d) {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(F)>{f.name...}; },
                    d.fields);
}

template <class T, class M>
Result<void> read_field(Source& s, T& out, const Field<T, M>& f) {
  return Codec<M>::read(s, out.*(f.member));
}

template <class T, class... F, std::size_t... I>
Result<void> read_field_at(Source& s, T& out, const Record<T, F...>& d, std::size_t index,
                           std::index_sequence<I...>) {
  Result<void> r;
  ((I == index ? (void)(r = read_field(s, out, std::get<I>(d.fields))) : (void)0), ...);
  return r;
}

template <class T, class... F>
constexpr std::array<FieldKind, sizeof...(F)> field_kinds(const Record<T, F...>& d) {
  return std::apply([](const auto&... f) { return std::array<FieldKind, sizeof...(F)>{f.kind...}; },
                    d.fields);
}

// `as_variant`: read as the members of a tagged enumeration's variant.
template <class T, class... F>
Result<void> read_record(Source& s, T& out, const Record<T, F...>& d, bool as_variant) {
  constexpr std::size_t N = sizeof...(F);
  const auto names = field_names(d);
  const auto kinds = field_kinds(d);
  const std::string phrase = std::string(as_variant ? "struct variant " : "struct ") + std::string(d.name);
  Kind k;
  ORVELLA_JSON_SET(k, s.peek());
  if (k == Kind::object) {
    ORVELLA_TRY(s.begin_object());
    std::array<bool, N> seen{};
    for (;;) {
      std::optional<std::string_view> key;
      ORVELLA_JSON_SET(key, s.next_key());
      if (!key) break;
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i)
        if (names[i] == *key) {
          index = i;
          break;
        }
      if (index == N) {
        if (d.skip_unknown_members || (as_variant && N == 0)) {
          ORVELLA_TRY(s.skip_value());
          continue;
        }
        return s.error(unknown_field(*key, names.data(), N));
      }
      if (seen[index]) return s.error(duplicate_field(names[index]));
      seen[index] = true;
      ORVELLA_TRY(read_field_at(s, out, d, index, std::index_sequence_for<F...>{}));
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i] && kinds[i] == FieldKind::required) {
        // A missing generic-value member is missing too; a missing optional is nullopt.
        return s.error(missing_field(names[i]));
      }
    return {};
  }
  if (k == Kind::array) {
    ORVELLA_TRY(s.begin_array());
    for (std::size_t i = 0; i < N; ++i) {
      bool more;
      ORVELLA_JSON_SET(more, s.next_element());
      if (!more) {
        for (std::size_t j = i; j < N; ++j)
          if (kinds[j] != FieldKind::defaulted) return s.error(invalid_length(i, length_phrase(phrase, N)));
        return {};
      }
      ORVELLA_TRY(read_field_at(s, out, d, i, std::index_sequence_for<F...>{}));
    }
    return s.end_array(N);
  }
  return s.invalid_type(phrase);
}

template <class Tuple, class Fn>
void each_field(const Tuple& fields, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, fields);
}

// The record as a default-constructed one holds it: what absent defaulted members read as.
template <class T>
const T& record_defaults() {
  static const T defaults{};
  return defaults;
}

// Whether leaving out an absent optional member reads back as absent: not for a
// defaulted member whose default is a value (leaving it out would read that value).
template <class T, class M>
bool absent_reads_back(const Field<T, M>& field) {
  return field.kind != FieldKind::defaulted || !(record_defaults<T>().*(field.member));
}

template <class T, class... F>
void write_members(Writer& w, const T& v, const Record<T, F...>& d) {
  each_field(d.fields, [&](const auto& field) {
    const auto& m = v.*(field.member);
    using M = std::decay_t<decltype(m)>;
    if constexpr (is_optional<M>::value) {
      if (!m && d.omit_absent_members && absent_reads_back(field)) return;
    }
    w.key(field.name);
    write_any(w, m);
  });
}

template <class T, class... F>
void write_record(Writer& w, const T& v, const Record<T, F...>& d) {
  w.begin_object();
  write_members(w, v, d);
  w.end_object();
}

template <class T, class... F>
void record_members_to_value(Value& o, const T& v, const Record<T, F...>& d) {
  each_field(d.fields, [&](const auto& field) {
    const auto& m = v.*(field.member);
    using M = std::decay_t<decltype(m)>;
    if constexpr (is_optional<M>::value) {
      if (!m && d.omit_absent_members && absent_reads_back(field)) return;
    }
    o[std::string(field.name)] = value_of(m);
  });
}

// -- plain enumerations --

Result<std::size_t> read_choice(Source& s, std::string_view type_name, const std::string_view* names,
                                std::size_t n);

template <class E, std::size_t N>
std::array<std::string_view, N> choice_names(const Enumeration<E, N>& d) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = d.choices[i].first;
  return names;
}

// -- tagged enumerations --

// Reads the tag and buffers the rest; gives the chosen alternative's index and
// a source over the buffered members (or elements, for the array form).
struct TaggedStart {
  std::size_t index = 0;
  std::unique_ptr<Source> rest;
};
Result<TaggedStart> read_tagged_start(Source& s, std::string_view type_name, std::string_view tag,
                                      const std::string_view* names, std::size_t n);
Result<Content> read_untagged_content(Source& s);

template <class T>
Result<void> read_variant_record(Source& s, T& out) {
  constexpr auto d = descriptor<T>();
  static_assert(d.kind == DescriptorKind::record, "a tagged alternative is a record");
  return read_record(s, out, d, true);
}

template <class V, class... A, std::size_t... I>
Result<void> read_alternative(Source& s, V& out, std::size_t index, std::index_sequence<I...>) {
  Result<void> r;
  auto one = [&](auto tag) {
    using Alt = std::tuple_element_t<decltype(tag)::value, std::tuple<A...>>;
    Alt a{};
    r = read_variant_record(s, a);
    if (r.ok()) out = std::move(a);
  };
  ((I == index ? one(std::integral_constant<std::size_t, I>{}) : (void)0), ...);
  return r;
}

template <class V, class... A>
constexpr std::array<std::string_view, sizeof...(A)> tag_values(const Tagged<V, A...>& d) {
  return std::apply(
      [](const auto&... a) { return std::array<std::string_view, sizeof...(A)>{a.tag_value...}; },
      d.alternatives);
}

template <class V, class... A>
Result<void> read_tagged(Source& s, V& out, const Tagged<V, A...>& d) {
  const auto names = tag_values(d);
  TaggedStart start;
  ORVELLA_JSON_SET(start, read_tagged_start(s, d.name, d.tag, names.data(), names.size()));
  return read_alternative<V, A...>(*start.rest, out, start.index, std::index_sequence_for<A...>{});
}

template <class V, class... A>
void write_tagged(Writer& w, const V& v, const Tagged<V, A...>& d) {
  const auto names = tag_values(d);
  std::visit(
      [&](const auto& alt) {
        using Alt = std::decay_t<decltype(alt)>;
        constexpr std::size_t index = [] {
          std::size_t i = 0, found = 0;
          ((std::is_same_v<Alt, A> ? (found = i, ++i) : ++i), ...);
          return found;
        }();
        w.begin_object();
        w.key(d.tag);
        w.string(names[index]);
        write_members(w, alt, descriptor<Alt>());
        w.end_object();
      },
      v);
}

template <class V, class... A>
Value tagged_to_value(const V& v, const Tagged<V, A...>& d) {
  const auto names = tag_values(d);
  return std::visit(
      [&](const auto& alt) {
        using Alt = std::decay_t<decltype(alt)>;
        constexpr std::size_t index = [] {
          std::size_t i = 0, found = 0;
          ((std::is_same_v<Alt, A> ? (found = i, ++i) : ++i), ...);
          return found;
        }();
        Value o = Value::object();
        record_members_to_value(o, alt, descriptor<Alt>());
        o[std::string(d.tag)] = std::string(names[index]);
        return o;
      },
      v);
}

// -- untagged enumerations --

template <class V, std::size_t... I>
bool read_untagged_alternatives(const Content& c, std::optional<Position> where, V& out,
                                std::index_sequence<I...>) {
  bool done = false;
  auto one = [&](auto tag) {
    if (done) return;
    using Alt = std::variant_alternative_t<decltype(tag)::value, V>;
    auto src = content_source(c, Flavor::content_ref, where);
    Alt a{};
    if (read_any(*src, a).ok()) {
      out = std::move(a);
      done = true;
    }
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  return done;
}

// -- described types --

template <class T>
struct Codec<T, std::enable_if_t<is_described<T>::value>> {
  static Result<void> read(Source& s, T& out) {
    constexpr auto d = descriptor<T>();
    if constexpr (d.kind == DescriptorKind::record) {
      return read_record(s, out, d, false);
    } else if constexpr (d.kind == DescriptorKind::enumeration) {
      const auto names = choice_names(d);
      std::size_t index;
      ORVELLA_JSON_SET(index, read_choice(s, d.name, names.data(), names.size()));
      out = d.choices[index].second;
      return {};
    } else if constexpr (d.kind == DescriptorKind::tagged) {
      return read_tagged(s, out, d);
    } else {
      Content c;
      ORVELLA_JSON_SET(c, read_untagged_content(s));
      if (read_untagged_alternatives(c, s.position(), out, std::make_index_sequence<std::variant_size_v<T>>{}))
        return {};
      return s.error("data did not match any variant of untagged enum " + std::string(d.name));
    }
  }
  static void write(Writer& w, const T& v) {
    constexpr auto d = descriptor<T>();
    if constexpr (d.kind == DescriptorKind::record) {
      write_record(w, v, d);
    } else if constexpr (d.kind == DescriptorKind::enumeration) {
      for (const auto& [name, e] : d.choices)
        if (e == v) return w.string(name);
      w.null();  // a value outside the declared choices
    } else if constexpr (d.kind == DescriptorKind::tagged) {
      write_tagged(w, v, d);
    } else {
      std::visit([&](const auto& alt) { write_any(w, alt); }, v);
    }
  }
  static Value to_value(const T& v) {
    constexpr auto d = descriptor<T>();
    if constexpr (d.kind == DescriptorKind::record) {
      Value o = Value::object();
      record_members_to_value(o, v, d);
      return o;
    } else if constexpr (d.kind == DescriptorKind::enumeration) {
      for (const auto& [name, e] : d.choices)
        if (e == v) return Value(std::string(name));
      return Value(nullptr);
    } else if constexpr (d.kind == DescriptorKind::tagged) {
      return tagged_to_value(v, d);
    } else {
      return std::visit([&](const auto& alt) { return value_of(alt); }, v);
    }
  }
};

}  // namespace detail

}  // namespace common::json
