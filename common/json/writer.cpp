// Writing JSON text: compact or indented, exact escaping, shortest floats.
#include <charconv>
#include <cstdlib>

#include "common/json/value.hpp"
#include "common/json/writer.hpp"

namespace common::json {

void append_quoted(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // sci: d[.ddd]e±XX
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e_pos; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int k = exp - (length - 1);  // exponent of the last digit
  const int kk = length + k;         // place of the decimal point
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  if (pretty_) {
    out_.push_back('\n');
    out_.append(empty_.size() * 2, ' ');
  }
}

void Writer::close(char c) {
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (pretty_ && !was_empty) {
    out_.push_back('\n');
    out_.append(empty_.size() * 2, ' ');
  }
  out_.push_back(c);
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}
void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::signed_integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::floating(double v) {
  before_value();
  append_float(out_, v);
}
void Writer::string(std::string_view v) {
  before_value();
  append_quoted(out_, v);
}
void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  empty_.push_back(true);
}
void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}
void Writer::end_object() { close('}'); }
void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  empty_.push_back(true);
}
void Writer::end_array() { close(']'); }

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return boolean(v.get<bool>());
    case Value::value_t::number_unsigned: return unsigned_integer(v.get<std::uint64_t>());
    case Value::value_t::number_integer: return signed_integer(v.get<std::int64_t>());
    case Value::value_t::number_float: return floating(v.get<double>());
    case Value::value_t::string: return string(v.get_ref<const std::string&>());
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      return end_array();
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        key(k);
        value(e);
      }
      return end_object();
    default: return null();
  }
}

std::string write(const Value& value) {
  std::string out;
  Writer w(out);
  w.value(value);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  Writer w(out, true);
  w.value(value);
  return out;
}

}  // namespace common::json
