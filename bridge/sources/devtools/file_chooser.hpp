// File inputs of a captured page: their chooser is routed to the viewer, which
// uploads the files into private folders.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/formats/files.hpp"

namespace bridge::cdp {
class CdpSession;
}

namespace bridge::dom {

using boost::asio::awaitable;
using common::json::Uuid;
using common::json::Value;

// The file input a chooser was routed for: the upload id the viewer knows and
// the input element's backend node id.
struct RoutedChooser {
  Uuid id;
  std::uint64_t backend_node_id = 0;
};

// What the file-chooser stage did: the messages for the viewer, and the input
// whose chooser is now routed to the viewer (none for a folder input).
struct ChooserOutcome {
  std::vector<Value> messages;
  std::optional<RoutedChooser> routed;
};

// "Page.fileChooserOpened" (its `params`): the messages for the viewer.
awaitable<common::Result<ChooserOutcome>> handle_file_chooser(files::Uploads& uploads, cdp::CdpSession& session,
                                                             const Value& params, const Uuid& stream);

}  // namespace bridge::dom
