// What a session's data-channel handlers ask of the desktop: input, targets, the source list,
// the clipboard, image paste and text sync. Every call completes on the awaiting coroutine's
// executor; the work itself runs off the I/O threads (input on the platform's input thread,
// everything that may block long on a pool).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.hpp"
#include "platform/capture_sources.hpp"
#include "platform/host_platform.hpp"
#include "platform/input.hpp"
#include "platform/resolve.hpp"
#include "platform/session_services.hpp"

namespace peer_session {

using tandry_platform::CaptureTarget;

class ChannelPlatform {
public:
  virtual ~ChannelPlatform() = default;

  // One input event against the target (none: the default rectangle); the outcome carries
  // the rectangle the target was measured in.
  virtual boost::asio::awaitable<common::Result<tandry_platform::InjectOutcome>> handle_input(
      std::optional<CaptureTarget> target, tandry_platform::InputEvent event) = 0;
  virtual boost::asio::awaitable<void> release_all() = 0;
  // Reads and clears, in one step, whether the last injection sent a copy or cut shortcut.
  virtual bool take_copy_shortcut() = 0;

  virtual boost::asio::awaitable<common::Result<CaptureTarget>> resolve(tandry_platform::TargetRequest request) = 0;
  // The woken target (possibly another window of the same application).
  virtual boost::asio::awaitable<common::Result<CaptureTarget>> wake(CaptureTarget target) = 0;
  virtual boost::asio::awaitable<common::Result<std::vector<CaptureTarget>>> list_sources() = 0;
  virtual boost::asio::awaitable<bool> is_alive(CaptureTarget target) = 0;

  // None: no text on the clipboard (or the read failed).
  virtual boost::asio::awaitable<std::optional<std::string>> read_clipboard_text() = 0;
  virtual boost::asio::awaitable<std::optional<tandry_platform::TextSyncInfo>> discover_text_sync(
      std::int32_t x, std::int32_t y, bool has_window, std::uint64_t window) = 0;
  // The error's message is the sentence for the controller.
  virtual boost::asio::awaitable<common::Result<void>> paste_image(std::string mime,
                                                                   std::shared_ptr<const std::string> bytes,
                                                                   CaptureTarget target) = 0;
};

// Over the process's HostPlatform; clipboard reads, text probes and pastes run on the host's
// worker pool, which the platform hands down.
class HostChannelPlatform final : public ChannelPlatform {
public:
  explicit HostChannelPlatform(std::shared_ptr<tandry_platform::HostPlatform> platform);

  boost::asio::awaitable<common::Result<tandry_platform::InjectOutcome>> handle_input(
      std::optional<CaptureTarget> target, tandry_platform::InputEvent event) override;
  boost::asio::awaitable<void> release_all() override;
  bool take_copy_shortcut() override;
  boost::asio::awaitable<common::Result<CaptureTarget>> resolve(tandry_platform::TargetRequest request) override;
  boost::asio::awaitable<common::Result<CaptureTarget>> wake(CaptureTarget target) override;
  boost::asio::awaitable<common::Result<std::vector<CaptureTarget>>> list_sources() override;
  boost::asio::awaitable<bool> is_alive(CaptureTarget target) override;
  boost::asio::awaitable<std::optional<std::string>> read_clipboard_text() override;
  boost::asio::awaitable<std::optional<tandry_platform::TextSyncInfo>> discover_text_sync(
      std::int32_t x, std::int32_t y, bool has_window, std::uint64_t window) override;
  boost::asio::awaitable<common::Result<void>> paste_image(std::string mime, std::shared_ptr<const std::string> bytes,
                                                           CaptureTarget target) override;

private:
  std::shared_ptr<tandry_platform::HostPlatform> platform_;
};

}  // namespace peer_session
