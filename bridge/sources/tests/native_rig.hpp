// What the native-request tests share: control commands with their replies,
// and a whole upload from the viewer's side.
#pragma once

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bridge/sources/devtools/json_object.hpp"
#include "bridge/sources/tests/page_control_json.hpp"
#include "bridge/sources/tests/page_rig.hpp"
#include "common/core/encodings.hpp"

namespace page_rig {

using bridge::devtools::object;

// A control command; its replies are taken from `outgoing`.
inline awaitable<Messages> control(PageState& page, Value command) {
  auto handled = co_await test_support::handle_control(page, command);
  must(std::move(handled), common::json::write(command));
  Messages replies(std::make_move_iterator(page.outgoing.begin()), std::make_move_iterator(page.outgoing.end()));
  page.outgoing.clear();
  co_return replies;
}

inline Value upload_command(const Uuid& id, std::uint64_t sequence, Value action) {
  return object("type", "file-upload", "stream", capture_stream.to_string(), "id", id.to_string(), "sequence",
                sequence, "action", std::move(action));
}

inline constexpr std::size_t chunk_bytes = 24576;

// Uploads `files` (name, bytes) into the upload `id` and completes it; gives
// the replies to the "complete".
inline awaitable<Messages> upload(PageState& page, const Uuid& id, const std::vector<std::pair<std::string, std::string>>& files) {
  std::uint64_t sequence = 0;
  for (const auto& [name, bytes] : files) {
    std::vector<Value> steps;
    steps.push_back(object("kind", "begin", "name", name, "size", std::uint64_t{bytes.size()}));
    for (std::size_t at = 0; at < bytes.size(); at += chunk_bytes)
      steps.push_back(object("kind", "chunk", "offset", std::uint64_t{at}, "data",
                             common::encoding::base64_encode(bytes.substr(at, chunk_bytes))));
    steps.push_back(object("kind", "end"));
    for (auto& step : steps) {
      Value command = upload_command(id, ++sequence, std::move(step));
      const Messages acks = co_await control(page, std::move(command));
      if (acks.size() != 1 || acks[0].value("ok", false) != true)
        throw std::runtime_error("upload step refused: " + common::json::write(acks));
    }
  }
  Value complete = upload_command(id, ++sequence, object("kind", "complete"));
  co_return co_await control(page, std::move(complete));
}

}  // namespace page_rig
