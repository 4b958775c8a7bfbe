#include "bridge/workspace/capture/loop.hpp"

#include "bridge/workspace/capture/dispatch.hpp"

namespace bridge::application_capture {

MergeOutcome merge_update(CaptureContext&, const window_observer::ObserverUpdate&) { return MergeOutcome{true}; }

boost::asio::awaitable<common::Result<void>> operation_loop(CaptureContext& context,
                                                            const pending_input::PendingInput& input,
                                                            const ViewerSender& viewer, const MediaSender&) {
  for (;;) {
    Value value = co_await input.next();
    auto operation = Operation::from_json_value(value);
    if (!operation.ok()) continue;
    auto handled = handle_command(operation->command, context, viewer);
    auto r = co_await std::move(handled);
    auto answer = operation_result(operation->id, r.ok(), r.ok() ? std::string() : r.error().message());
    auto sent = send_to_viewer(context, viewer, std::move(answer));
    if (auto s = co_await std::move(sent); !s.ok()) co_return s;
  }
}

}  // namespace bridge::application_capture
