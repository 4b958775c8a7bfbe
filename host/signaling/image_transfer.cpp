#include "host/signaling/image_transfer.hpp"

#include <atomic>
#include <utility>

#include "common/async/channel.hpp"
#include "common/core/text.hpp"
#include "platform/image_validation.hpp"

namespace peer_session {

namespace asio = boost::asio;
using image_transfer::ImageTransferHostEvent;

namespace {

constexpr std::string_view kUploadSessionRefused = "当前窗口不支持粘贴图片或会话已过期";
constexpr std::string_view kSizeRefused = "图片大小超出限制（最大 10 MiB）";
constexpr std::string_view kUploadLost = "图片上传状态已丢失";
constexpr std::string_view kUploadIncomplete = "上传图片分片大小不完整";
constexpr std::string_view kUploadOverflow = "图片数据超出声明大小";

}  // namespace

asio::awaitable<void> handle_image_message(std::shared_ptr<MessageChannelContext> context, OutletPtr channel,
                                           ImageMessage message) {
  auto& slot = *context->uploaded_image;
  if (message.binary || message.overflow) {
    // A chunk (or chunks the queue could not hold).
    std::optional<std::string> overflowed;
    slot.with([&](std::optional<UploadedImage>& upload) {
      if (!upload) return;
      if (!message.overflow && message.data.size() <= upload->size - upload->data.size()) {
        upload->data.append(message.data);
        return;
      }
      overflowed = upload->id;
      upload.reset();
    });
    message.data.clear();
    if (overflowed) {
      auto sending = send_image_error(channel, std::move(*overflowed), kUploadOverflow);
      co_await std::move(sending);
    }
    co_return;
  }

  if (!common::text::is_valid_utf8(message.data)) co_return;
  auto control = image_transfer::ImageTransferClientControl::from_json(message.data);
  if (!control.ok()) co_return;

  if (auto* start = std::get_if<image_transfer::control::Start>(&control->message)) {
    context->image_channel->set(channel);
    const auto session = context->image_paste_session->get();
    if (!session || *session != start->session_id) {
      auto sending = send_image_error(channel, start->id, kUploadSessionRefused);
      co_await std::move(sending);
      co_return;
    }
    if (start->size == 0 || start->size > kMaxImageBytes) {
      auto sending = send_image_error(channel, start->id, kSizeRefused);
      co_await std::move(sending);
      co_return;
    }
    UploadedImage upload{start->id, start->session_id, start->mime, {}, start->size, false};
    upload.data.reserve(static_cast<std::size_t>(start->size));
    slot.set(std::move(upload));
    auto sending = send_image_event(channel, {ImageTransferHostEvent::Ready{start->id}});
    co_await std::move(sending);
  } else if (auto* finish = std::get_if<image_transfer::control::Finish>(&control->message)) {
    std::optional<std::string> error;
    auto taken = slot.with([&](std::optional<UploadedImage>& upload) -> std::optional<UploadedImage> {
      if (!upload) {
        error = std::string(kUploadLost);
        return std::nullopt;
      }
      if (upload->id != finish->id || upload->data.size() < upload->size) {
        error = std::string(kUploadIncomplete);
        upload.reset();
        return std::nullopt;
      }
      return std::exchange(upload, std::nullopt);
    });
    if (taken) {
      // Validated outside the lock; the upload goes back unless another start replaced it.
      auto checked = tandry_platform::validate_image(taken->mime, taken->data);
      if (!checked.ok()) {
        error = checked.error().message();
      } else {
        taken->complete = true;
        slot.with([&](std::optional<UploadedImage>& upload) {
          if (!upload) upload = std::move(taken);
        });
      }
    }
    if (error) {
      auto sending = send_image_error(channel, finish->id, *error);
      co_await std::move(sending);
    } else {
      auto sending = send_image_event(channel, {ImageTransferHostEvent::Uploaded{finish->id}});
      co_await std::move(sending);
    }
  } else {
    (void)slot.take();
  }
}

namespace {

struct ImageQueue {
  std::optional<common::async::UnboundedSender<ImageMessage>> sender;
  std::shared_ptr<std::atomic<std::size_t>> queued = std::make_shared<std::atomic<std::size_t>>(0);
  bool overflow_sent = false;
};

asio::awaitable<void> run_image_transfer(std::shared_ptr<MessageChannelContext> context, OutletPtr channel,
                                         common::async::Receiver<ImageMessage> queue,
                                         std::shared_ptr<std::atomic<std::size_t>> queued) {
  for (;;) {
    auto next = co_await queue.recv();
    if (!next) co_return;
    *queued -= next->data.size();
    auto handling = handle_image_message(context, channel, std::move(*next));
    co_await std::move(handling);
  }
}

}  // namespace

void attach_image_channel(std::shared_ptr<MessageChannelContext> context, std::shared_ptr<rtc::DataChannel> channel) {
  auto [tx, rx] = common::async::unbounded_channel<ImageMessage>();
  auto queue = std::make_shared<ImageQueue>();
  queue->sender.emplace(std::move(tx));
  const std::size_t limit = context->settings.max_queued_image_bytes;
  channel->set_handler([queue, limit](const rtc::DataChannelEvent& e) {
    if (e.kind == rtc::DataChannelEvent::Kind::closed) {
      queue->sender.reset();
      return;
    }
    if (e.kind != rtc::DataChannelEvent::Kind::message || !queue->sender) return;
    if (e.message.binary && *queue->queued + e.message.data.size() > limit) {
      // Past the queue's bound the chunk is dropped and the upload it belongs to ends.
      if (!queue->overflow_sent) (void)queue->sender->send(ImageMessage{true, true, {}});
      queue->overflow_sent = true;
      return;
    }
    queue->overflow_sent = false;
    *queue->queued += e.message.data.size();
    (void)queue->sender->send(ImageMessage{e.message.binary, false, e.message.data});
  });
  auto body = run_image_transfer(context, outlet_of(channel), std::move(rx), queue->queued);
  spawn_on(context, std::move(body), "image-transfer");
}

}  // namespace peer_session
