// Device-command requests as the service's WebSocket delivers them: a request
// either reads or fails with an error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/link/gateway/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = bridge::gateway::Request::deserialize(text);
  if (!request.ok() && request.error().message().empty()) std::abort();
  (void)bridge::gateway::Command::deserialize(text);
  return 0;
}
