// Socket.IO event packets from the service ("42" then a JSON array): the event
// name and payload are read the way the connection reads them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/json.hpp"
#include "host/signaling/socketio_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = common::json::parse_json_value(text);
  if (!value.ok() || !value->is_array() || value->size() < 2) return 0;
  std::string name;
  if ((*value)[0].is_string()) name = (*value)[0].get<std::string>();
  (void)socketio_client::parse_event(name, std::move((*value)[1]));
  return 0;
}
