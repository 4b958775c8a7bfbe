// Shared test vectors (packages/remote-protocol/vectors/*.json) run through C++ readers.
//
// A component's test binary links `orvella_json_vectors` and registers the readers
// its vector files name; the runner then checks every case of every file in which
// at least one reader is registered in that binary (so a case whose reader is
// missing there fails):
//
//   #include "common/json/tests/vector_runner.hpp"
//   namespace v = common::json::vectors;
//   static const bool registered = v::register_reader("session::Command", v::text_reader<session::formats::Command>()) &&
//                                  v::register_reader("session::Raw", [](std::string_view in) { ... });
//
// A case holds "name", "reader", "input" and either "output" (the exact bytes written
// after reading) or "error" (the exact error message); "schema", "zod" and "differs"
// belong to the JavaScript side and are only checked for form here.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/json/json.hpp"

namespace common::json::vectors {

using Reader = std::function<common::Result<std::string>(std::string_view input)>;

// Registers `reader` under `name` (a second registration of a name replaces the
// first); returns true so that it can initialise a namespace-scope constant.
bool register_reader(std::string name, Reader reader);

// Reads T from the text entry and writes it compact in declaration order.
template <class T>
Reader text_reader() {
  return [](std::string_view input) -> common::Result<std::string> {
    auto r = from_text<T>(input);
    if (!r.ok()) return std::move(r).error();
    return to_text(*r);
  };
}

// Parses a generic value, reads T from it and writes T's generic value (sorted members).
template <class T>
Reader value_reader() {
  return [](std::string_view input) -> common::Result<std::string> {
    auto v = parse_json_value(input);
    if (!v.ok()) return std::move(v).error();
    auto r = from_value<T>(*v);
    if (!r.ok()) return std::move(r).error();
    return write(to_value(*r));
  };
}

// "file.json: case name" of every case in every vector file that has "differs",
// sorted; for the test that pins the set of intended differences.
std::vector<std::string> differing_cases();

}  // namespace common::json::vectors
