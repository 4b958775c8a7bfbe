#include "bridge/workspace/capture/capture.hpp"

#include "common/async/select.hpp"
#include "common/async/timer.hpp"

namespace bridge::application_capture {

namespace async = common::async;

ApplicationCapture::ApplicationCapture(std::optional<async::OneshotSender<std::monostate>> s,
                                       pending_input::PendingInput i, async::Receiver<Value> m,
                                       async::Receiver<Packet> b, async::JoinHandle<void> t)
    : stop(std::move(s)), input(std::move(i)), messages(std::move(m)), binary(std::move(b)), task(std::move(t)) {}

ApplicationCapture::~ApplicationCapture() {
  if (stop) (void)stop->send(std::monostate{});
  task.abort();
}

ApplicationCapture start_capture(boost::asio::any_io_executor ex,
                                 std::function<boost::asio::awaitable<void>(CaptureEnds)> body) {
  auto stop = async::oneshot<std::monostate>();
  auto messages = async::bounded_channel<Value>(message_capacity);
  auto binary = async::bounded_channel<Packet>(binary_capacity);
  pending_input::PendingInput input;
  CaptureEnds ends{std::move(stop.receiver), input, std::move(messages.sender), std::move(binary.sender)};
  // The body lives in the task's frame, so captures of a lambda body stay valid.
  using Body = std::function<boost::asio::awaitable<void>(CaptureEnds)>;
  auto run = [](std::shared_ptr<Body> f, CaptureEnds e) -> boost::asio::awaitable<void> { co_await (*f)(std::move(e)); };
  auto task = async::spawn(ex, run(std::make_shared<Body>(std::move(body)), std::move(ends)), "capture");
  return ApplicationCapture(std::move(stop.sender), std::move(input), std::move(messages.receiver),
                            std::move(binary.receiver), std::move(task));
}

boost::asio::awaitable<Output> next_output(ApplicationCapture& capture) {
  auto message = capture.messages.recv();
  auto packet = capture.binary.recv();
  auto r = co_await async::select(async::Order::biased, std::move(message), std::move(packet));
  if (r.index() == 0) {
    auto& m = std::get<0>(r);
    if (!m) co_return Output(Ended{});
    co_return Output(std::move(*m));
  }
  auto& b = std::get<1>(r);
  if (!b) co_return Output(Ended{});
  co_return Output(std::move(*b));
}

boost::asio::awaitable<void> shutdown(ApplicationCapture capture, std::chrono::milliseconds limit) {
  if (capture.stop) {
    (void)capture.stop->send(std::monostate{});
    capture.stop.reset();
  }
  auto joined = co_await capture.task.join_for(limit);
  if (!joined) {
    capture.task.abort();
    (void)co_await capture.task.join();
  }
}

}  // namespace bridge::application_capture
