// JSON objects built member by member. Coroutines use it for command
// parameters: GCC 12 cannot keep a braced initializer list inside a coroutine.
#pragma once

#include <string_view>
#include <utility>

#include "common/json/json.hpp"

namespace bridge::devtools {

inline void put_members(common::json::Value&) {}

template <class V, class... Rest>
void put_members(common::json::Value& object, std::string_view name, V&& value, Rest&&... rest) {
  object[std::string(name)] = std::forward<V>(value);
  put_members(object, std::forward<Rest>(rest)...);
}

// object("a", 1, "b", "x") is {"a":1,"b":"x"}.
template <class... Members>
common::json::Value object(Members&&... members) {
  common::json::Value out = common::json::Value::object();
  put_members(out, std::forward<Members>(members)...);
  return out;
}

}  // namespace bridge::devtools
