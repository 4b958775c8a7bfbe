// Text written member by member, for a record with its own layout:
//   std::string out; Writer w(out); w.begin_object(); w.key("id"); w.unsigned_integer(3); w.end_object();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value_fwd.hpp"

namespace common::json {

class Writer {
public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void null();
  void boolean(bool v);
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);
  void floating(double v);
  void string(std::string_view v);
  void value(const Value& v);

  void begin_object();
  void key(std::string_view name);  // the member's value follows
  void end_object();
  void begin_array();
  void end_array();

private:
  void before_value();
  void close(char c);

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<bool> empty_;  // per open container: nothing written yet
};

// Appends `s` as a JSON string literal.
void append_quoted(std::string& out, std::string_view s);
// Appends the shortest text that reads back to `v` ("1.0", "1e16", "1.5e-7").
void append_float(std::string& out, double v);

}  // namespace common::json
