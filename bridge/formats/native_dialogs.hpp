// Requests a captured page makes through its bindings: file and folder
// pickers, and web links to open in the controlled browser. Read from the
// binding call's payload text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/formats/directories.hpp"
#include "bridge/formats/files.hpp"
#include "bridge/formats/members.hpp"

namespace bridge::native_dialogs {

using common::json::Uuid;
using common::json::Value;

// A picker request; `Options` is files::Options or directories::Options.
template <class Options>
struct Picker {
  Uuid id;
  Options options;
  std::optional<std::string> target_id;

  static common::Result<Picker> from_json(std::string_view payload) {
    return common::json::from_text<Picker>(payload);
  }
};
template <class Options>
constexpr auto describe(common::json::For<Picker<Options>>) {
  using namespace common::json;
  return record<Picker<Options>>("Picker", required("id", &Picker<Options>::id),
                                 required("options", &Picker<Options>::options),
                                 optional("targetId", &Picker<Options>::target_id));
}

// A request to open a web link.
struct External {
  std::uint64_t id = 0;
  std::string url;

  static common::Result<External> from_json(std::string_view payload);
};
constexpr auto describe(common::json::For<External>) {
  using namespace common::json;
  return record<External>("External", required("id", &External::id), required("url", &External::url));
}

// The number must lie within 1 to 2^53-1: "invalid external request".
common::Result<void> check_external_id(const External& request);

// Payloads longer than this are not taken as requests.
inline constexpr std::size_t max_payload_bytes = 300000;

// Whether a page text is at most 4096 UTF-16 code units long.
bool text_fits(std::string_view text);

// Whether `message`'s `id` is the text of `id`.
bool message_id_matches(const Value& message, const Uuid& id);

}  // namespace bridge::native_dialogs
