#include "bridge/workspace/sessions/application_task.hpp"

#include "bridge/formats/application_capture.hpp"
#include "bridge/formats/dom/page_command.hpp"
#include "bridge/workspace/sessions/opening.hpp"
#include "common/async/select.hpp"
#include "common/async/timer.hpp"

namespace bridge::session {

namespace async = common::async;

ApplicationTask spawn_application(std::string application_id, OpeningContext context) {
  TaskQueue input;
  auto ex = context.executor;
  auto service = async::spawn_service(
      ex,
      [&](async::StopSignal stop) {
        return run_application(std::move(application_id), std::move(context), input, std::move(stop));
      },
      "application");
  return ApplicationTask{std::move(input), std::move(service)};
}

boost::asio::awaitable<void> stop_subtask(ApplicationTask handle, std::chrono::milliseconds limit) {
  (void)co_await handle.service.shutdown(limit);
}

namespace {

// Who carries out a viewer's page command: a window resize is the task's, every
// other kind the capture's.
struct Resize {
  using Found = const dom::formats::PageResize*;
  Found operator()(const dom::formats::PageResize& resize) const { return &resize; }
  Found operator()(const dom::formats::PageInput&) const { return nullptr; }
  Found operator()(const dom::formats::PageControl&) const { return nullptr; }
  Found operator()(const dom::formats::PageTab&) const { return nullptr; }
  Found operator()(const dom::formats::PageOperation&) const { return nullptr; }
};

class Task {
public:
  Task(std::string application_id, OpeningContext context) : context_(std::move(context)) {
    slots_.application_id = std::move(application_id);
  }

  // Sends (current stream, message); a gone session drops it.
  boost::asio::awaitable<void> send(Value message) {
    auto sending = windows::send_event(context_.events, windows::Event::Message{slots_.current, std::move(message)});
    (void)co_await std::move(sending);
  }

  boost::asio::awaitable<void> stop_capture() {
    if (!slots_.capture) co_return;
    auto capture = std::move(*slots_.capture);
    slots_.capture.reset();
    co_await application_capture::shutdown(std::move(capture), context_.settings->subtask_stop);
  }

  boost::asio::awaitable<void> handle_input(TaskEntry input) {
    auto handling = std::visit([this](auto& entry) { return handle(entry); }, input);
    co_await std::move(handling);
  }

  boost::asio::awaitable<void> handle(formats::ApplicationOpen& open) {
    co_await stop_capture();
    open_ = true;
    slots_.current = open.id;
    slots_.pending_operation = false;
    slots_.binding.reset();
    slots_.dom_requested = open.mode == formats::ApplicationMode::dom;
    Value connecting{{"type", "state"}, {"state", "connecting"}, {"message", std::string(text::connecting)}};
    co_await send(std::move(connecting));
    auto opening = open_application(context_, slots_);
    auto opened = co_await async::with_timeout(context_.settings->opening_deadline, std::move(opening));
    if (opened && opened->ok()) {
      slots_.last_mode = slots_.dom_requested ? formats::ApplicationMode::dom : formats::ApplicationMode::stream;
      co_return;
    }
    std::string message = opened ? opened->error().message() : std::string(text::opening_timed_out);
    Value offline = windows::state_event(std::move(message));
    co_await send(std::move(offline));
  }

  boost::asio::awaitable<void> handle(formats::ApplicationDetach& detach) {
    if (!open_ || detach.id != slots_.current) co_return;
    open_ = false;
    slots_.pending_operation = false;
    slots_.binding.reset();
    co_await stop_capture();
  }

  boost::asio::awaitable<void> handle(TaskInput& viewer) {
    if (!open_ || viewer.id != slots_.current) co_return;
    if (const auto* resize = std::visit(Resize{}, static_cast<const dom::formats::PageCommand::variant&>(viewer.command))) {
      auto resizing = window_resize::handle_resize_command(resize->command, slots_.application_id, slots_.binding,
                                                           context_.settings->fit);
      Value reply = co_await std::move(resizing);
      co_await send(std::move(reply));
      co_return;
    }
    if (!slots_.capture) co_return;
    if (slots_.capture->input.push(std::move(viewer.command))) co_return;
    Value busy = formats::error_message(text::busy);
    co_await send(std::move(busy));
  }

  boost::asio::awaitable<void> handle_output(application_capture::Output output) {
    auto handling = std::visit([this](auto& o) { return handle(o); }, output);
    co_await std::move(handling);
  }

  boost::asio::awaitable<void> handle(application_capture::Ended&) {
    slots_.capture.reset();
    co_return;
  }

  boost::asio::awaitable<void> handle(application_capture::Packet& packet) {
    if (!open_) co_return;
    auto sending = windows::send_event(context_.events, windows::Event::Binary{slots_.current, std::move(packet)});
    (void)co_await std::move(sending);
  }

  boost::asio::awaitable<void> handle(Value& message) {
    if (!open_) co_return;
    co_await send(std::move(message));
  }

  // The answer to the opening's operation ends the opening; any other goes on
  // to the viewer as the capture made it.
  boost::asio::awaitable<void> handle(application_capture::formats::OperationAnswer& answer) {
    if (!open_) co_return;
    if (!slots_.pending_operation || slots_.pending_stream != slots_.current || answer.id != slots_.current) {
      Value result = application_capture::formats::operation_result(answer);
      co_await send(std::move(result));
      co_return;
    }
    slots_.pending_operation = false;
    if (answer.ok) {
      Value ready = formats::application_ready(slots_.application_id, formats::ApplicationMode::dom, true);
      co_await send(std::move(ready));
      co_return;
    }
    std::string reason = answer.message.value_or(std::string(text::capture_failed));
    co_await stop_capture();
    Value offline = windows::state_event(std::move(reason));
    co_await send(std::move(offline));
  }

  boost::asio::awaitable<void> run(TaskQueue input, async::OneshotReceiver<std::monostate> stop) {
    for (;;) {
      auto stopped = stop.recv();
      auto next = input.next();
      auto output = slots_.capture ? application_capture::next_output(*slots_.capture)
                                   : async::never<application_capture::Output>();
      auto r = co_await async::select(async::Order::biased, std::move(stopped), std::move(next), std::move(output));
      if (r.index() == 0) break;
      if (r.index() == 1)
        co_await handle_input(std::move(std::get<1>(r)));
      else
        co_await handle_output(std::move(std::get<2>(r)));
    }
    co_await stop_capture();
    slots_.binding.reset();
  }

private:
  OpeningContext context_;
  TaskSlots slots_;
  bool open_ = false;
};

}  // namespace

boost::asio::awaitable<void> run_application(std::string application_id, OpeningContext context,
                                             TaskQueue input,
                                             async::OneshotReceiver<std::monostate> stop) {
  Task task(std::move(application_id), std::move(context));
  co_await task.run(std::move(input), std::move(stop));
}

}  // namespace bridge::session
