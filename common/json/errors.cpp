// Error sentences and the scalar, enumeration readers shared by every record.
#include "common/json/detail/codec.hpp"

namespace common::json::detail {

std::string list_names(const std::string_view* names, std::size_t n) {
  std::string out;
  if (n == 1) return "`" + std::string(names[0]) + "`";
  if (n == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string unknown_field(std::string_view name, const std::string_view* names, std::size_t n) {
  std::string out = "unknown field `" + std::string(name) + "`, ";
  if (n == 0) return out + "there are no fields";
  return out + "expected " + list_names(names, n);
}

std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t n) {
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  if (n == 0) return out + "there are no variants";
  return out + "expected " + list_names(names, n);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string length_phrase(std::string_view kind_phrase, std::size_t n) {
  return std::string(kind_phrase) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

std::string found_number(const Number& n) {
  switch (n.cls) {
    case Number::Class::unsigned_integer: return "integer `" + std::to_string(n.u) + "`";
    case Number::Class::negative_integer: return "integer `" + std::to_string(n.i) + "`";
    case Number::Class::floating: break;
  }
  std::string out = "floating point `";
  append_float(out, n.f);
  return out + "`";
}

std::string found_string(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string found_content(const Content& c) {
  switch (c.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return c.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::number: return found_number(c.number);
    case Kind::string: return found_string(c.text);
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "null";
}

Result<std::uint64_t> read_unsigned(Source& s, std::uint64_t max, std::string_view expected) {
  Kind k;
  ORVELLA_JSON_SET(k, s.peek());
  if (k != Kind::number) return s.invalid_type(expected);
  Number n;
  ORVELLA_JSON_SET(n, s.read_number());
  switch (n.cls) {
    case Number::Class::unsigned_integer:
      if (n.u > max) return s.error(invalid_value(found_number(n), expected));
      return n.u;
    case Number::Class::negative_integer: return s.error(invalid_value(found_number(n), expected));
    case Number::Class::floating: break;
  }
  return s.error(invalid_type(found_number(n), expected));
}

Result<std::int64_t> read_signed(Source& s, std::int64_t min, std::int64_t max, std::string_view expected) {
  Kind k;
  ORVELLA_JSON_SET(k, s.peek());
  if (k != Kind::number) return s.invalid_type(expected);
  Number n;
  ORVELLA_JSON_SET(n, s.read_number());
  switch (n.cls) {
    case Number::Class::unsigned_integer:
      if (n.u > static_cast<std::uint64_t>(max)) return s.error(invalid_value(found_number(n), expected));
      return static_cast<std::int64_t>(n.u);
    case Number::Class::negative_integer:
      if (n.i < min) return s.error(invalid_value(found_number(n), expected));
      return n.i;
    case Number::Class::floating: break;
  }
  return s.error(invalid_type(found_number(n), expected));
}

Result<double> read_f64(Source& s) {
  Kind k;
  ORVELLA_JSON_SET(k, s.peek());
  if (k != Kind::number) return s.invalid_type("f64");
  Number n;
  ORVELLA_JSON_SET(n, s.read_number());
  switch (n.cls) {
    case Number::Class::unsigned_integer: return static_cast<double>(n.u);
    case Number::Class::negative_integer: return static_cast<double>(n.i);
    case Number::Class::floating: break;
  }
  return n.f;
}

Result<bool> read_bool(Source& s) {
  Kind k;
  ORVELLA_JSON_SET(k, s.peek());
  if (k != Kind::boolean) return s.invalid_type("a boolean");
  return s.read_bool();
}

Result<std::string> read_string(Source& s) {
  Kind k;
  ORVELLA_JSON_SET(k, s.peek());
  if (k != Kind::string) return s.invalid_type("a string");
  return s.read_string();
}

Result<Uuid> read_uuid(Source& s) {
  Kind k;
  ORVELLA_JSON_SET(k, s.peek());
  if (k != Kind::string) return s.invalid_type("a formatted UUID string");
  std::string text;
  ORVELLA_JSON_SET(text, s.read_string());
  auto u = Uuid::parse(text);
  if (!u.ok()) return s.error("UUID parsing failed: " + u.error().message());
  return *u;
}

namespace {
std::size_t find_name(std::string_view name, const std::string_view* names, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (names[i] == name) return i;
  return n;
}
}  // namespace

Result<std::size_t> read_choice(Source& s, std::string_view, const std::string_view* names, std::size_t n) {
  Kind k;
  ORVELLA_JSON_SET(k, s.peek());
  if (k == Kind::string) {
    std::string name;
    ORVELLA_JSON_SET(name, s.read_string());
    const std::size_t i = find_name(name, names, n);
    if (i == n) return s.error(unknown_variant(name, names, n));
    return i;
  }
  if (k == Kind::object) {
    if (s.flavor() == Flavor::text) {
      // {"name":null}
      ORVELLA_TRY(s.begin_object());
      std::optional<std::string_view> key;
      ORVELLA_JSON_SET(key, s.next_key());
      if (!key) return s.error("expected value");
      const std::size_t i = find_name(*key, names, n);
      if (i == n) return s.error(unknown_variant(*key, names, n));
      Kind vk;
      ORVELLA_JSON_SET(vk, s.peek());
      if (vk != Kind::null) return s.invalid_type("unit");
      ORVELLA_TRY(s.read_null());
      ORVELLA_JSON_SET(key, s.next_key());
      if (key) return s.error("expected value");
      return i;
    }
    Content c;
    ORVELLA_JSON_SET(c, s.read_content());
    if (c.members.size() != 1) return s.error(invalid_value("map", "map with a single key"));
    const auto& [name, value] = c.members.front();
    const std::size_t i = find_name(name, names, n);
    if (i == n) return s.error(unknown_variant(name, names, n));
    const bool unit = value.kind == Kind::null ||
                      (s.flavor() == Flavor::content && value.kind == Kind::object && value.members.empty());
    if (!unit) return s.error(invalid_type(found_content(value), "unit"));
    return i;
  }
  if (s.flavor() == Flavor::text) return s.error("expected value");
  return s.invalid_type("string or map");
}

namespace {
Result<std::size_t> read_tag(Source& s, const std::string_view* names, std::size_t n) {
  Kind k;
  ORVELLA_JSON_SET(k, s.peek());
  if (k != Kind::string) return s.invalid_type("variant identifier");
  std::string name;
  ORVELLA_JSON_SET(name, s.read_string());
  const std::size_t i = find_name(name, names, n);
  if (i == n) return s.error(unknown_variant(name, names, n));
  return i;
}
}  // namespace

Result<TaggedStart> read_tagged_start(Source& s, std::string_view type_name, std::string_view tag,
                                      const std::string_view* names, std::size_t n) {
  Kind k;
  ORVELLA_JSON_SET(k, s.peek());
  Content rest;
  std::optional<std::size_t> index;
  if (k == Kind::object) {
    ORVELLA_TRY(s.begin_object());
    rest.kind = Kind::object;
    for (;;) {
      std::optional<std::string_view> key;
      ORVELLA_JSON_SET(key, s.next_key());
      if (!key) break;
      if (*key == tag) {
        if (index) return s.error(duplicate_field(tag));
        ORVELLA_JSON_SET(index, read_tag(s, names, n));
        continue;
      }
      std::string name(*key);
      Content value;
      ORVELLA_JSON_SET(value, s.read_content());
      rest.members.emplace_back(std::move(name), std::move(value));
    }
    if (!index) return s.error(missing_field(tag));
  } else if (k == Kind::array) {
    ORVELLA_TRY(s.begin_array());
    bool more;
    ORVELLA_JSON_SET(more, s.next_element());
    if (!more) return s.error(missing_field(tag));
    ORVELLA_JSON_SET(index, read_tag(s, names, n));
    rest.kind = Kind::array;
    for (;;) {
      ORVELLA_JSON_SET(more, s.next_element());
      if (!more) break;
      Content value;
      ORVELLA_JSON_SET(value, s.read_content());
      rest.items.push_back(std::move(value));
    }
  } else {
    return s.invalid_type("internally tagged enum " + std::string(type_name));
  }
  TaggedStart start;
  start.index = *index;
  start.rest = content_source(std::move(rest), Flavor::content, s.position());
  return start;
}

Result<Content> read_untagged_content(Source& s) { return s.read_content(); }

}  // namespace common::json::detail
