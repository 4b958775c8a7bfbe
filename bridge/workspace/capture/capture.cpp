#include "bridge/workspace/capture/capture.hpp"

#include "common/async/select.hpp"
#include "common/async/timer.hpp"

namespace bridge::application_capture {

namespace async = common::async;

ApplicationCapture start_capture(boost::asio::any_io_executor ex,
                                 std::function<boost::asio::awaitable<void>(CaptureEnds)> body) {
  auto messages = async::bounded_channel<CaptureMessage>(message_capacity);
  auto binary = async::bounded_channel<Packet>(binary_capacity);
  pending_input::PendingInput input;
  // The body lives in the task's frame, so captures of a lambda body stay valid.
  using Body = std::function<boost::asio::awaitable<void>(CaptureEnds)>;
  auto run = [](std::shared_ptr<Body> f, CaptureEnds e) -> boost::asio::awaitable<void> { co_await (*f)(std::move(e)); };
  auto service = async::spawn_service(
      ex,
      [&](async::StopSignal stop) {
        CaptureEnds ends{std::move(stop), input, std::move(messages.sender), std::move(binary.sender)};
        return run(std::make_shared<Body>(std::move(body)), std::move(ends));
      },
      "capture");
  return ApplicationCapture{std::move(input), std::move(messages.receiver), std::move(binary.receiver),
                            std::move(service)};
}

boost::asio::awaitable<Output> next_output(ApplicationCapture& capture) {
  auto message = capture.messages.recv();
  auto packet = capture.binary.recv();
  auto r = co_await async::select(async::Order::biased, std::move(message), std::move(packet));
  if (r.index() == 0) {
    auto& m = std::get<0>(r);
    if (!m) co_return Output(Ended{});
    co_return std::visit([](auto& told) { return Output(std::move(told)); }, *m);
  }
  auto& b = std::get<1>(r);
  if (!b) co_return Output(Ended{});
  co_return Output(std::move(*b));
}

boost::asio::awaitable<void> shutdown(ApplicationCapture capture, std::chrono::milliseconds limit) {
  (void)co_await capture.service.shutdown(limit);
}

}  // namespace bridge::application_capture
