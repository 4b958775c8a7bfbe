#include "host/signaling/channel_platform.hpp"

#include "common/async/blocking.hpp"

namespace peer_session {

namespace asio = boost::asio;
using common::Result;

HostChannelPlatform::HostChannelPlatform(std::shared_ptr<tandry_platform::HostPlatform> platform)
    : platform_(std::move(platform)) {}

asio::awaitable<Result<tandry_platform::InjectOutcome>> HostChannelPlatform::handle_input(
    std::optional<CaptureTarget> target, tandry_platform::InputEvent event) {
  auto op = platform_->handle_input(std::move(target), std::move(event));
  co_return co_await std::move(op);
}

asio::awaitable<void> HostChannelPlatform::release_all() {
  auto op = platform_->release_all();
  (void)co_await std::move(op);
}

bool HostChannelPlatform::take_copy_shortcut() { return platform_->input_state().take_copy_shortcut(); }

asio::awaitable<Result<CaptureTarget>> HostChannelPlatform::resolve(tandry_platform::TargetRequest request) {
  auto op = platform_->resolve(std::move(request));
  co_return co_await std::move(op);
}

asio::awaitable<Result<CaptureTarget>> HostChannelPlatform::wake(CaptureTarget target) {
  auto op = platform_->wake(std::move(target));
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<CaptureTarget>>> HostChannelPlatform::list_sources() {
  auto op = platform_->list_sources();
  co_return co_await std::move(op);
}

asio::awaitable<bool> HostChannelPlatform::is_alive(CaptureTarget target) {
  auto op = platform_->is_alive(std::move(target));
  auto alive = co_await std::move(op);
  // A check that could not run says nothing about the window: it stays.
  co_return !alive.ok() || *alive;
}

asio::awaitable<std::optional<std::string>> HostChannelPlatform::read_clipboard_text() {
  auto op = common::async::run_blocking(platform_->workers(), [] { return tandry_platform::read_clipboard_text(); });
  auto text = co_await std::move(op);
  if (!text.ok()) co_return std::nullopt;
  co_return std::move(*text);
}

asio::awaitable<std::optional<tandry_platform::TextSyncInfo>> HostChannelPlatform::discover_text_sync(
    std::int32_t x, std::int32_t y, bool has_window, std::uint64_t window) {
  auto op = common::async::run_blocking(platform_->workers(), [x, y, has_window, window] {
    return tandry_platform::discover_text_sync(x, y, has_window, window);
  });
  auto found = co_await std::move(op);
  if (!found.ok()) co_return std::nullopt;
  co_return std::move(*found);
}

asio::awaitable<Result<void>> HostChannelPlatform::paste_image(std::string mime, std::shared_ptr<const std::string> bytes,
                                                               CaptureTarget target) {
  // The paste's own failure is a sentence for the controller; a job that broke is reported
  // as such. The paste's key presses go through the input thread.
  auto op = common::async::run_blocking(
      platform_->workers(),
      [platform = platform_, mime = std::move(mime), bytes = std::move(bytes),
       target = std::move(target)]() -> std::optional<std::string> {
        auto input = platform->paste_input();
        auto pasted = tandry_platform::paste_image(input, mime, *bytes, target);
        if (pasted.ok()) return std::nullopt;
        return pasted.error().message();
      });
  auto outcome = co_await std::move(op);
  if (!outcome.ok()) co_return common::fail("图片粘贴任务异常: " + outcome.error().message());
  if (*outcome) co_return common::fail(**outcome);
  co_return common::ok();
}

}  // namespace peer_session
