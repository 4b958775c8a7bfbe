#include "bridge/workspace/capture/task.hpp"

#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "bridge/formats/log.hpp"
#include "bridge/workspace/capture/loop.hpp"
#include "common/async/select.hpp"

namespace bridge::application_capture {

namespace async = common::async;

boost::asio::awaitable<void> run(CaptureEnds ends, applications::formats::CatalogEntry entry, std::filesystem::path folder,
                                 std::string stun, std::shared_ptr<const CaptureSettings> settings) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto observer = window_observer::spawn(executor, settings->observer);
  auto context = std::make_unique<CaptureContext>(std::move(entry), std::move(folder), std::move(stun),
                                                  std::move(observer), std::move(settings));
  auto rest = run_context(std::move(ends), std::move(context));
  co_await std::move(rest);
}

boost::asio::awaitable<void> run_context(CaptureEnds ends, std::unique_ptr<CaptureContext> context) {
  {
    // Whichever comes first; the loop's error is logged, not sent.
    auto stopped = ends.stop.recv();
    auto loop = operation_loop(*context, ends.input, ends.messages, ends.binary);
    auto first = co_await async::select(async::Order::random, std::move(stopped), std::move(loop));
    if (const auto* ended = std::get_if<1>(&first); ended && !ended->ok())
      log::failed(log::kCapture, "The capture's operation loop ended", ended->error());
  }
  {
    auto dropped = drop_page(*context, Told::nothing_to_watch);
    co_await std::move(dropped);
  }
  context->tabs.clear();
  context.reset();  // drops the window observer, which ends its task
  {
    auto stop = std::move(ends.stop);
  }
  {
    auto messages = std::move(ends.messages);
  }
  {
    auto binary = std::move(ends.binary);
  }
}

ApplicationCapture spawn_with(boost::asio::any_io_executor ex, applications::formats::CatalogEntry entry,
                              std::filesystem::path folder, std::string stun,
                              std::shared_ptr<const CaptureSettings> settings) {
  auto body = [entry = std::move(entry), folder = std::move(folder), stun = std::move(stun),
               settings = std::move(settings)](CaptureEnds ends) -> boost::asio::awaitable<void> {
    return run(std::move(ends), entry, folder, stun, settings);
  };
  return start_capture(std::move(ex), std::move(body));
}

ApplicationCapture spawn(boost::asio::any_io_executor ex, const applications::formats::CatalogEntry& entry,
                         const std::filesystem::path& working_folder, const std::string& stun_url) {
  return spawn_with(std::move(ex), entry, working_folder, stun_url, std::make_shared<const CaptureSettings>());
}

}  // namespace bridge::application_capture
