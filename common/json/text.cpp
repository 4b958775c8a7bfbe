// JSON text: the lexer, the generic-value parser and the streaming source that
// record readers pull from.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/json/detail/codec.hpp"

namespace common::json {
namespace detail {
namespace {

constexpr int max_depth = 127;

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

class Lexer {
public:
  explicit Lexer(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // ---- faults ----
  // `at` points just past the byte the fault is reported at.
  Error fault_at(const char* at, std::string message) const {
    const Position pos = locate(at);
    return Error(std::move(message) + " at line " + std::to_string(pos.line) + " column " +
                 std::to_string(pos.column));
  }
  bool fail(const char* at, const char* message) {
    if (!failed_) {
      failed_ = true;
      error_ = fault_at(at, message);
    }
    return false;
  }
  // A fault at the byte about to be read.
  bool fail_here(const char* message) { return fail(p_ < end_ ? p_ + 1 : p_, message); }
  Error take_error() { return std::move(error_); }
  Position position() const { return locate(p_); }

  // ---- white space ----
  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }
  bool at_end() const { return p_ == end_; }
  void advance() { ++p_; }
  char peek_char() const { return *p_; }
  const char* cursor() const { return p_; }

  // ---- depth ----
  bool enter() {
    ++p_;  // the bracket
    if (++depth_ > max_depth) return fail(p_, "recursion limit exceeded");
    return true;
  }
  void leave() { --depth_; }

  // ---- literals ----
  bool literal(const char* rest) {
    ++p_;
    for (; *rest; ++rest, ++p_) {
      if (p_ == end_) return fail(p_, "EOF while parsing a value");
      if (*p_ != *rest) return fail(p_ + 1, "expected ident");
    }
    return true;
  }

  // ---- numbers ----
  bool number(Number& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return fail(p_, "invalid number");
    std::uint64_t mag = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail(p_ + 1, "invalid number");
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        const std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
        if (mag > (UINT64_MAX - d) / 10) overflow = true;
        else mag = mag * 10 + d;
        ++p_;
      }
    } else {
      return fail(p_ + 1, "invalid number");
    }
    bool is_float = overflow;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_) return fail(p_, "EOF while parsing a value");
      if (!(*p_ >= '0' && *p_ <= '9')) return fail(p_ + 1, "invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail(p_, "EOF while parsing a value");
      if (!(*p_ >= '0' && *p_ <= '9')) return fail(p_ + 1, "invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (!is_float) {
      if (!negative) {
        out.cls = Number::Class::unsigned_integer;
        out.u = mag;
        return true;
      }
      if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
        out.cls = Number::Class::negative_integer;
        out.i = static_cast<std::int64_t>(0 - mag);
        return true;
      }
      if (mag == 0) {  // "-0" reads as the float -0.0
        out.cls = Number::Class::floating;
        out.f = -0.0;
        return true;
      }
    }
    double v = 0;
    auto [ptr, ec] = std::from_chars(start, p_, v);
    if (ec == std::errc::result_out_of_range) {
      // from_chars reports underflow and overflow alike; underflow reads as zero.
      std::string token(start, p_);
      v = std::strtod(token.c_str(), nullptr);
      if (std::isinf(v)) return fail(p_, "number out of range");
    } else if (ec != std::errc() || ptr != p_) {
      return fail(p_, "invalid number");
    }
    out.cls = Number::Class::floating;
    out.f = v;
    return true;
  }

  // ---- strings ----
  // At the opening quote; appends the decoded text to `out`.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return fail(p_, "EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x20) return fail(p_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
      if (!utf8(out)) return false;
    }
  }

  int depth() const { return depth_; }

private:
  bool hex4(std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail(p_, "EOF while parsing a string");
      const char c = *p_++;
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail(p_, "invalid escape");
      v = v * 16 + d;
    }
    return true;
  }

  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool escape(std::string& out) {
    if (p_ == end_) return fail(p_, "EOF while parsing a string");
    const char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail(p_, "invalid escape");
    }
    std::uint32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(p_, "lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (p_ == end_) return fail(p_, "EOF while parsing a string");
      if (*p_ != '\\') return fail(p_ + 1, "unexpected end of hex escape");
      ++p_;
      if (p_ == end_) return fail(p_, "EOF while parsing a string");
      if (*p_ != 'u') return fail(p_ + 1, "unexpected end of hex escape");
      ++p_;
      std::uint32_t low;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail(p_, "lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    put_utf8(out, cp);
    return true;
  }

  // One multi-byte UTF-8 sequence, checked (no overlong forms, surrogates or values past U+10FFFF).
  bool utf8(std::string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const auto avail = static_cast<std::size_t>(end_ - p_);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (s[0] >= 0xC2 && s[0] <= 0xDF) {
      len = 2;
      cp = s[0] & 0x1Fu;
    } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
      len = 3;
      cp = s[0] & 0x0Fu;
    } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
      len = 4;
      cp = s[0] & 0x07u;
    } else {
      return fail(p_ + 1, "invalid unicode code point");
    }
    if (avail < len) return fail(end_, "invalid unicode code point");
    for (std::size_t i = 1; i < len; ++i) {
      if ((s[i] & 0xC0) != 0x80) return fail(p_ + i + 1, "invalid unicode code point");
      cp = (cp << 6) | (s[i] & 0x3Fu);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return fail(p_ + len, "invalid unicode code point");
    out.append(p_, len);
    p_ += len;
    return true;
  }

  // Line and column of `at`. Positions are mostly asked for in text order, so
  // the scan goes on from the last one asked for.
  Position locate(const char* at) const {
    if (at < scan_at_) {
      scan_at_ = begin_;
      scan_line_ = 1;
      scan_line_start_ = begin_;
    }
    for (; scan_at_ < at; ++scan_at_)
      if (*scan_at_ == '\n') {
        ++scan_line_;
        scan_line_start_ = scan_at_ + 1;
      }
    return Position{scan_line_, static_cast<std::size_t>(at - scan_line_start_)};
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  mutable const char* scan_at_ = begin_;
  mutable std::size_t scan_line_ = 1;
  mutable const char* scan_line_start_ = begin_;
  int depth_ = 0;
  bool failed_ = false;
  Error error_;
};

// The separators of arrays and objects with their faults. Each returns 1 when
// an element (a member, its key read and its colon passed) follows, 0 at the
// closing bracket (consumed) and -1 on a fault.
int array_next(Lexer& lx, bool first) {
  lx.skip_ws();
  if (lx.at_end()) return lx.fail_here("EOF while parsing a list"), -1;
  const char c = lx.peek_char();
  if (c == ']') {
    lx.advance();
    lx.leave();
    return 0;
  }
  if (first) return 1;
  if (c != ',') return lx.fail_here("expected `,` or `]`"), -1;
  lx.advance();
  lx.skip_ws();
  if (!lx.at_end() && lx.peek_char() == ']') return lx.fail_here("trailing comma"), -1;
  return 1;
}

int object_next(Lexer& lx, bool first, std::string& key) {
  lx.skip_ws();
  if (lx.at_end()) return lx.fail_here("EOF while parsing an object"), -1;
  char c = lx.peek_char();
  if (c == '}') {
    lx.advance();
    lx.leave();
    return 0;
  }
  if (!first) {
    if (c != ',') return lx.fail_here("expected `,` or `}`"), -1;
    lx.advance();
    lx.skip_ws();
    if (lx.at_end()) return lx.fail_here("EOF while parsing a value"), -1;
    c = lx.peek_char();
    if (c == '}') return lx.fail_here("trailing comma"), -1;
  }
  if (c != '"') return lx.fail_here("key must be a string"), -1;
  key.clear();
  if (!lx.string(key)) return -1;
  lx.skip_ws();
  if (lx.at_end()) return lx.fail_here("EOF while parsing an object"), -1;
  if (lx.peek_char() != ':') return lx.fail_here("expected `:`"), -1;
  lx.advance();
  return 1;
}

// Node operations for the three things a text value can become.
inline void set_null(Value& v) { v = nullptr; }
inline void set_bool(Value& v, bool b) { v = b; }
inline void set_number(Value& v, const Number& n) {
  switch (n.cls) {
    case Number::Class::unsigned_integer: v = n.u; break;
    case Number::Class::negative_integer: v = n.i; break;
    case Number::Class::floating: v = n.f; break;
  }
}
inline std::string& make_string(Value& v) {
  v = Value::string_t();
  return v.get_ref<Value::string_t&>();
}
inline Value::array_t& make_array(Value& v) {
  v = Value::array();
  return v.get_ref<Value::array_t&>();
}
inline Value& new_element(Value::array_t& a) { return a.emplace_back(); }
inline Value::object_t& make_object(Value& v) {
  v = Value::object();
  return v.get_ref<Value::object_t&>();
}
inline Value& new_member(Value::object_t& o, std::string& key) {
  auto [it, inserted] = o.try_emplace(std::move(key));
  if (!inserted) it->second = nullptr;  // the later value replaces the earlier one
  return it->second;
}

inline void set_null(Content& c) { c.kind = Kind::null; }
inline void set_bool(Content& c, bool b) {
  c.kind = Kind::boolean;
  c.boolean = b;
}
inline void set_number(Content& c, const Number& n) {
  c.kind = Kind::number;
  c.number = n;
}
inline std::string& make_string(Content& c) {
  c.kind = Kind::string;
  return c.text;
}
inline std::vector<Content>& make_array(Content& c) {
  c.kind = Kind::array;
  return c.items;
}
inline Content& new_element(std::vector<Content>& a) { return a.emplace_back(); }
inline std::vector<ContentMember>& make_object(Content& c) {
  c.kind = Kind::object;
  return c.members;
}
inline Content& new_member(std::vector<ContentMember>& o, std::string& key) {
  return o.emplace_back(std::move(key), Content{}).second;
}

struct Skip {
  std::string scratch;
};
inline void set_null(Skip&) {}
inline void set_bool(Skip&, bool) {}
inline void set_number(Skip&, const Number&) {}
inline std::string& make_string(Skip& s) {
  s.scratch.clear();
  return s.scratch;
}
inline Skip& make_array(Skip& s) { return s; }
inline Skip& new_element(Skip& s) { return s; }
inline Skip& make_object(Skip& s) { return s; }
inline Skip& new_member(Skip& s, std::string&) { return s; }

template <class Node>
bool parse_tree(Lexer& lx, Node& out) {
  lx.skip_ws();
  if (lx.at_end()) return lx.fail_here("EOF while parsing a value");
  switch (lx.peek_char()) {
    case 'n':
      if (!lx.literal("ull")) return false;
      set_null(out);
      return true;
    case 't':
      if (!lx.literal("rue")) return false;
      set_bool(out, true);
      return true;
    case 'f':
      if (!lx.literal("alse")) return false;
      set_bool(out, false);
      return true;
    case '"':
      return lx.string(make_string(out));
    case '[': {
      if (!lx.enter()) return false;
      auto& items = make_array(out);
      for (bool first = true;; first = false) {
        const int r = array_next(lx, first);
        if (r <= 0) return r == 0;
        if (!parse_tree(lx, new_element(items))) return false;
      }
    }
    case '{': {
      if (!lx.enter()) return false;
      auto& members = make_object(out);
      std::string key;
      for (bool first = true;; first = false) {
        const int r = object_next(lx, first, key);
        if (r <= 0) return r == 0;
        if (!parse_tree(lx, new_member(members, key))) return false;
      }
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!lx.number(n)) return false;
      set_number(out, n);
      return true;
    }
    default:
      return lx.fail_here("expected value");
  }
}

class TextSource final : public Source {
public:
  explicit TextSource(std::string_view text) : Source(Flavor::text), lx_(text) {}

  Result<Kind> peek() override {
    lx_.skip_ws();
    if (lx_.at_end()) return fault_here("EOF while parsing a value");
    switch (lx_.peek_char()) {
      case 'n': return Kind::null;
      case 't': case 'f': return Kind::boolean;
      case '"': return Kind::string;
      case '[': return Kind::array;
      case '{': return Kind::object;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return Kind::number;
      default:
        return fault_here("expected value");
    }
  }
  Result<bool> read_bool() override {
    const bool v = lx_.peek_char() == 't';
    if (!lx_.literal(v ? "rue" : "alse")) return lx_.take_error();
    return v;
  }
  Result<Number> read_number() override {
    Number n;
    if (!lx_.number(n)) return lx_.take_error();
    return n;
  }
  Result<std::string> read_string() override {
    std::string s;
    if (!lx_.string(s)) return lx_.take_error();
    return s;
  }
  Result<void> read_null() override {
    if (!lx_.literal("ull")) return lx_.take_error();
    return {};
  }
  Result<Value> read_value() override {
    Value v;
    if (!parse_tree(lx_, v)) return lx_.take_error();
    return v;
  }
  Result<void> skip_value() override {
    if (!parse_tree(lx_, skip_)) return lx_.take_error();
    return {};
  }
  Result<Content> read_content() override {
    Content c;
    if (!parse_tree(lx_, c)) return lx_.take_error();
    return c;
  }

  Result<void> begin_array() override {
    if (!lx_.enter()) return lx_.take_error();
    first_.push_back(true);
    return {};
  }
  Result<bool> next_element() override {
    const int r = array_next(lx_, first_.back());
    if (r < 0) return lx_.take_error();
    first_.back() = false;
    if (r == 0) first_.pop_back();
    return r == 1;
  }
  Result<void> end_array(std::size_t) override {
    lx_.skip_ws();
    if (lx_.at_end()) return fault_here("EOF while parsing a list");
    const char c = lx_.peek_char();
    if (c == ']') {
      lx_.advance();
      lx_.leave();
      first_.pop_back();
      return {};
    }
    if (c == ',') {
      lx_.advance();
      lx_.skip_ws();
      if (!lx_.at_end() && lx_.peek_char() == ']') return fault_here("trailing comma");
    }
    return fault_here("trailing characters");
  }

  Result<void> begin_object() override {
    if (!lx_.enter()) return lx_.take_error();
    first_.push_back(true);
    return {};
  }
  Result<std::optional<std::string_view>> next_key() override {
    const int r = object_next(lx_, first_.back(), key_);
    if (r < 0) return lx_.take_error();
    first_.back() = false;
    if (r == 0) {
      first_.pop_back();
      return std::optional<std::string_view>();
    }
    return std::optional<std::string_view>(key_);
  }

  Error invalid_type(std::string_view expected) override {
    lx_.skip_ws();
    if (lx_.at_end()) return fault_here("EOF while parsing a value");
    std::string found;
    switch (lx_.peek_char()) {
      case 'n':
        if (!lx_.literal("ull")) return lx_.take_error();
        found = "null";
        break;
      case 't': case 'f': {
        auto b = read_bool();
        if (!b.ok()) return std::move(b).error();
        found = *b ? "boolean `true`" : "boolean `false`";
        break;
      }
      case '"': {
        auto s = read_string();
        if (!s.ok()) return std::move(s).error();
        found = found_string(*s);
        break;
      }
      case '[':
        lx_.advance();
        found = "sequence";
        break;
      case '{':
        lx_.advance();
        found = "map";
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        auto n = read_number();
        if (!n.ok()) return std::move(n).error();
        found = found_number(*n);
        break;
      }
      default:
        return fault_here("expected value");
    }
    return error(detail::invalid_type(found, expected));
  }
  Error error(std::string message) override { return lx_.fault_at(lx_.cursor(), std::move(message)); }
  std::optional<Position> position() const override { return lx_.position(); }

  Result<void> finish() {
    lx_.skip_ws();
    if (!lx_.at_end()) return fault_here("trailing characters");
    return {};
  }

private:
  Error fault_here(const char* message) {
    lx_.fail_here(message);
    return lx_.take_error();
  }

  Lexer lx_;
  std::vector<bool> first_;
  std::string key_;
  Skip skip_;
};

}  // namespace

std::unique_ptr<Source> text_source(std::string_view text) { return std::make_unique<TextSource>(text); }

Result<void> finish_text(Source& s) { return static_cast<TextSource&>(s).finish(); }

}  // namespace detail

TextReader::TextReader(std::string_view text) : source_(detail::text_source(text)) {}
TextReader::~TextReader() = default;

Result<Kind> TextReader::peek() { return source_->peek(); }
namespace {

// The next value must be of `kind`; else the readers' "invalid type" error.
Result<void> expect_kind(detail::Source& s, Kind kind, std::string_view expected) {
  auto next = s.peek();
  if (!next) return std::move(next).error();
  if (*next != kind) return s.invalid_type(expected);
  return {};
}

}  // namespace

Result<Number> TextReader::read_number() {
  ORVELLA_TRY(expect_kind(*source_, Kind::number, "a number"));
  return source_->read_number();
}
Result<void> TextReader::skip_value() { return source_->skip_value(); }
Result<void> TextReader::begin_object() {
  ORVELLA_TRY(expect_kind(*source_, Kind::object, "an object"));
  return source_->begin_object();
}
Result<std::optional<std::string_view>> TextReader::next_key() { return source_->next_key(); }
Result<void> TextReader::finish() { return detail::finish_text(*source_); }

Result<Value> parse_json_value(std::string_view text) {
  detail::Lexer lx(text);
  Value v;
  if (!detail::parse_tree(lx, v)) return lx.take_error();
  lx.skip_ws();
  if (!lx.at_end()) {
    lx.fail_here("trailing characters");
    return lx.take_error();
  }
  return v;
}

}  // namespace common::json
