// What a controller sends over the data channels: MessageChannel packets (and the
// change requests inside them), ImageTransfer control messages, and the answer and
// candidates relayed through the service. Reading must end in a value or an error;
// a packet read back from its own text must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/json.hpp"
#include "host/formats/image_transfer.hpp"
#include "host/formats/message_channel.hpp"
#include "host/formats/signaling.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto packet = message_channel::MessageChannelPacket::from_json(text); packet.ok()) {
    (void)message_channel::change_max_bitrate(packet->data);
    (void)message_channel::change_max_framerate(packet->data);
    (void)message_channel::change_resolution_ratio(packet->data);
    const std::string written = message_channel::MessageChannelPacket::to_json(*packet);
    auto again = message_channel::MessageChannelPacket::from_json(written);
    if (!again.ok() || message_channel::MessageChannelPacket::to_json(*again) != written) std::abort();
  }
  (void)image_transfer::ImageTransferClientControl::from_json(text);

  if (auto value = common::json::parse_json_value(text); value.ok()) {
    (void)signaling::read_session_description(*value);
    (void)signaling::read_remote_candidate(*value);
  }
  return 0;
}
