#include "bridge/workspace/capture/dispatch.hpp"

namespace bridge::application_capture {

bool is_tab_command(const Value& command) {
  if (!command.is_object()) return false;
  auto type = command.find("type");
  if (type == command.end() || !type->is_string()) return false;
  const auto& text = type->get_ref<const std::string&>();
  return text == "select" || text == "open" || text == "sync";
}

boost::asio::awaitable<common::Result<void>> handle_command(const Value&, CaptureContext&, const ViewerSender&) {
  co_return common::fail("not built yet");
}

}  // namespace bridge::application_capture
