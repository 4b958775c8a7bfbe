#include "host/signaling/channels.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/core/random.hpp"
#include "common/core/text.hpp"
#include "host/formats/window_target.hpp"
#include "common/core/log.hpp"
#include "media/video_stream.hpp"

namespace peer_session {

namespace asio = boost::asio;
using message_channel::Json;
using message_channel::MessageChannelPacket;
using image_transfer::ImageTransferHostEvent;

namespace {

constexpr std::string_view kNoUpload = "未找到已上传的图片数据";
constexpr std::string_view kPasteSessionGone = "图片粘贴会话已失效，请重新选择窗口";
constexpr std::string_view kNoTarget = "当前未选中目标窗口";
constexpr std::string_view kPinnedChanged = "固定窗口已失效，请重新打开应用";
constexpr std::string_view kNotInFront = "目标窗口不在前台，输入已被阻止";
constexpr std::string_view kWindowClosed = "目标应用窗口已关闭，请重新连接";

std::string app_window_closed(std::string_view name) {
  return "目标应用窗口「" + std::string(name) + "」已关闭，请确认应用已启动后重试";
}

media::VideoTarget video_target_of(const CaptureTarget& t) {
  if (t.is_screen || t.hwnd == 0) return media::VideoTarget::screen();
  return media::VideoTarget::of_window(t.hwnd, t.pid);
}

class DataChannelOutlet final : public Outlet {
public:
  explicit DataChannelOutlet(std::shared_ptr<rtc::DataChannel> channel) : channel_(std::move(channel)) {}
  std::string label() const override { return channel_->label(); }
  common::Result<void> send_text(std::string_view text) override { return channel_->send_text(text); }

private:
  std::shared_ptr<rtc::DataChannel> channel_;
};

// The event's `type` text is read here, once; everything below goes by its kind.
tandry_platform::InputEvent input_event_of(const message_channel::RemoteBehaviorData& d) {
  tandry_platform::InputEvent e;
  e.type = tandry_platform::input_type(d.type);
  e.x = d.x;
  e.y = d.y;
  e.dx = d.dx;
  e.dy = d.dy;
  e.key = d.key;
  e.text = d.text;
  e.amount = d.amount;
  e.enter = d.enter;
  return e;
}

message_channel::RemoteWindowSource source_of(const CaptureTarget& t) {
  message_channel::RemoteWindowSource s;
  s.id = t.id;
  s.name = t.name;
  s.app_name = t.app_name;
  s.thumbnail = t.thumbnail;
  s.app_icon = t.app_icon;
  s.resume_token = t.resume_token;
  if (t.bounds) s.bounds = message_channel::WindowBounds{t.bounds->x, t.bounds->y, t.bounds->width, t.bounds->height};
  s.bounds_source = t.bounds_source;
  return s;
}

}  // namespace

void spawn_on(const std::shared_ptr<MessageChannelContext>& context, asio::awaitable<void> body, const char* name) {
  (void)common::async::spawn(context->strand, std::move(body), name);
}

asio::awaitable<void> send_image_error(OutletPtr channel, std::string id, std::string_view message) {
  auto sending = send_image_event(std::move(channel), {ImageTransferHostEvent::Error{std::move(id), std::string(message)}});
  co_await std::move(sending);
}

namespace {

asio::awaitable<void> send_input_result(const std::shared_ptr<MessageChannelContext>& context,
                                        std::optional<std::string> request_id, std::optional<std::string> error,
                                        bool blocked) {
  message_channel::RemoteInputResultData r;
  r.error = std::move(error);
  r.input_blocked = blocked;
  auto sending = send_record(context->replies, "remoteInputResult", std::move(request_id), r);
  co_await std::move(sending);
}

// ---- the dispatcher's steps ----

asio::awaitable<void> controller_state(std::shared_ptr<MessageChannelContext> context, MessageChannelPacket packet) {
  auto state = message_channel::RemoteControllerStateData::from_value(packet.data);
  const bool visible = state.ok() && state->visible;
  const bool video = state.ok() && state->video;
  auto& media = context->target->media();
  const auto& lease = media.lease();
  const bool before = lease->is_active();
  const bool now = lease->set_controller_state(visible, video);
  if (now && !before) media.request_keyframe();
  if (!now) {
    auto releasing = context->platform->release_all();
    co_await std::move(releasing);
  }
  message_channel::RemoteControllerStateResultData r;
  r.supported = true;
  r.host_platform = std::string(message_channel::kHostPlatform);
  r.host_version = std::string(message_channel::kHostVersion);
  auto sending = send_record(context->replies, "remoteControllerStateResult", std::move(packet.request_id), r);
  co_await std::move(sending);
}

asio::awaitable<void> behavior(std::shared_ptr<MessageChannelContext> context, MessageChannelPacket packet) {
  auto read = message_channel::RemoteBehaviorData::from_value(std::move(packet.data));
  if (!read.ok()) co_return;
  const message_channel::RemoteBehaviorData& data = *read;
  const tandry_platform::InputEvent event = input_event_of(data);
  using tandry_platform::InputType;
  const auto target = context->target->get();

  if (event.type == InputType::resumeInput) {
    if (target) {
      auto activating = context->platform->handle_input(target, event);
      (void)co_await std::move(activating);
    }
    auto replying = send_input_result(context, packet.request_id, std::nullopt, false);
    co_await std::move(replying);
    co_return;
  }

  std::optional<std::string> failure;
  // The rectangle the injection measured the target in (none: the default one).
  std::optional<tandry_platform::WindowBounds> rect;
  if (!target && event.type != InputType::releaseAll) {
    // Without a target nothing is injected at desktop coordinates.
    failure = std::string(kNoTarget);
  } else {
    auto injecting = context->platform->handle_input(target, event);
    auto outcome = co_await std::move(injecting);
    if (!outcome.ok()) failure = outcome.error().message();
    else {
      rect = outcome->rect;
      if (outcome->blocked) failure = std::string(kNotInFront);
    }
  }
  if (failure) {
    auto replying = send_input_result(context, packet.request_id, std::move(failure), true);
    co_await std::move(replying);
  } else if (context->platform->take_copy_shortcut()) {
    start_clipboard_push(context);
  }

  if ((event.type == InputType::leftClick || event.type == InputType::mouseClick) && event.x && event.y) {
    const auto [px, py] = tandry_platform::point_in_target(*event.x, *event.y, rect.value_or(tandry_platform::kDefaultTargetRect));
    const bool has_window = target && !target->is_screen;
    start_text_sync_probe(context, has_window, has_window ? target->hwnd : 0, data.sync_seq.value_or(0), px, py);
  }
}

asio::awaitable<void> select_window(std::shared_ptr<MessageChannelContext> context, MessageChannelPacket packet) {
  auto read = message_channel::RemoteWindowSelectRequestData::from_value(packet.data);
  const message_channel::RemoteWindowSelectRequestData request =
      read.ok() ? std::move(*read) : message_channel::RemoteWindowSelectRequestData{};

  std::optional<std::string> error;
  std::optional<CaptureTarget> target;
  if (auto pin = window_target::check_pin_request(request); !pin.ok()) {
    error = pin.error().message();
  } else {
    auto resolving = context->platform->resolve({request.id, request.resume_token, request.mode, request.app});
    auto resolved = co_await std::move(resolving);
    if (!resolved.ok()) {
      error = resolved.error().message();
    } else if (request.pin && (resolved->is_screen || !request.id || *request.id != resolved->id)) {
      error = std::string(kPinnedChanged);
    } else {
      resolved->pinned = request.pin;
      auto waking = context->platform->wake(std::move(*resolved));
      auto woken = co_await std::move(waking);
      if (!woken.ok()) error = woken.error().message();
      else target = std::move(*woken);
    }
  }

  message_channel::RemoteWindowSelectedData reply;
  reply.host_platform = std::string(message_channel::kHostPlatform);
  reply.host_version = std::string(message_channel::kHostVersion);
  if (error) {
    reply.error = std::move(error);
    auto sending = send_record(context->replies, "remoteWindowSelected", std::move(packet.request_id), reply);
    co_await std::move(sending);
    co_return;
  }

  TargetRecovery recovery = RecoverByToken{};
  if (request.pin) {
    recovery = RecoverPinned{};
  } else if (!target->is_screen) {
    std::optional<std::string> name;
    if (request.app) {
      const auto trimmed = common::text::trim(*request.app);
      if (!trimmed.empty()) name = std::string(trimmed);
    }
    if (!name) name = target->executable;
    if (!name) name = target->app_name;
    if (name) recovery = RecoverByApp{std::move(*name)};
  }
  context->target_recovery->set(std::move(recovery));
  std::optional<std::string> paste_session;
  if (context->settings.image_transfer_enabled) paste_session = new_paste_session_id();
  context->image_paste_session->set(paste_session);

  if (request.pin) reply.pinned = true;
  reply.id = target->id;
  reply.name = target->name;
  reply.resume_token = target->resume_token;
  reply.image_paste_session = std::move(paste_session);
  context->target->set(std::move(*target));
  auto sending = send_record(context->replies, "remoteWindowSelected", std::move(packet.request_id), reply);
  co_await std::move(sending);
}

asio::awaitable<void> paste(std::shared_ptr<MessageChannelContext> context, MessageChannelPacket packet) {
  auto read = message_channel::RemoteImagePasteRequestData::from_value(std::move(packet.data));
  if (!read.ok()) co_return;
  const auto request = std::move(*read);
  auto channel = context->image_channel->get();
  auto upload = context->uploaded_image->take();
  std::optional<std::string> error;
  if (!upload) {
    error = std::string(kNoUpload);
  } else if (upload->id != request.id || upload->session_id != request.session_id || !upload->complete) {
    error = std::string(kPasteSessionGone);
  } else if (auto target = context->target->get(); !target) {
    error = std::string(kNoTarget);
  } else {
    auto bytes = std::make_shared<const std::string>(std::move(upload->data));
    std::string mime = std::move(upload->mime);
    upload.reset();
    auto pasting = context->platform->paste_image(std::move(mime), std::move(bytes), std::move(*target));
    auto pasted = co_await std::move(pasting);
    if (!pasted.ok()) error = pasted.error().message();
  }
  if (error) {
    auto sending = send_image_error(channel, request.id, *error);
    co_await std::move(sending);
  } else {
    auto sending = send_image_event(channel, {ImageTransferHostEvent::Done{request.id}});
    co_await std::move(sending);
  }
}

// ---- reply tasks ----

asio::awaitable<void> answer_windows_request(std::shared_ptr<MessageChannelContext> context,
                                             std::optional<std::string> request_id) {
  auto listing = context->platform->list_sources();
  auto sources = co_await std::move(listing);
  if (!sources.ok()) co_return;
  for (const auto& source : *sources) {
    message_channel::RemoteWindowsResultData r;
    r.source = source_of(source);
    auto sending = send_record(context->replies, "remoteWindowsResult", request_id, r);
    co_await std::move(sending);
  }
  message_channel::RemoteWindowsResultData done;
  done.done = true;
  auto sending = send_record(context->replies, "remoteWindowsResult", request_id, done);
  co_await std::move(sending);
}

asio::awaitable<void> push_clipboard_sync(std::shared_ptr<MessageChannelContext> context) {
  co_await common::async::sleep(context->settings.clipboard_delay);
  auto reading = context->platform->read_clipboard_text();
  auto text = co_await std::move(reading);
  message_channel::RemoteClipboardSyncData r;
  r.text = text.value_or("");
  auto sending = send_record(context->replies, "remoteClipboardSync", std::nullopt, r);
  co_await std::move(sending);
}

asio::awaitable<void> probe_text_sync(std::shared_ptr<MessageChannelContext> context, bool has_window,
                                      std::uint64_t window, std::uint64_t seq, std::int32_t x, std::int32_t y) {
  co_await common::async::sleep(context->settings.text_sync_delay);
  const std::string px = std::to_string(x), py = std::to_string(y);
  const std::string hwnd = has_window ? "Some(" + std::to_string(window) + ")" : "None";
  common::log::info(common::log::kPeerSession, "Probing text sync at px=" + px + ", py=" + py + ", target_hwnd=" + hwnd);
  auto probing = context->platform->discover_text_sync(x, y, has_window, window);
  auto found = co_await std::move(probing);
  if (!found) {
    common::log::write(common::log::Level::Debug, common::log::kPeerSession,
                    "No text sync info discovered at (" + px + ", " + py + ")");
    co_return;
  }
  // The field's text stays out of the log: only its size is written.
  auto flag = [](bool b) { return b ? "true" : "false"; };
  common::log::info(common::log::kPeerSession,
                 "Discovered text sync info: text_bytes=" + std::to_string(found->text.size()) +
                     ", is_password=" + flag(found->is_password) + ", is_multi_line=" + flag(found->is_multi_line) +
                     ", append_only=" + flag(found->append_only));
  if (found->is_password) co_return;
  message_channel::RemoteTextSyncData r;
  r.seq = seq;
  r.text = std::move(found->text);
  r.is_password = false;
  r.is_multi_line = found->is_multi_line;
  r.append_only = found->append_only;
  auto sending = send_record(context->replies, "remoteTextSync", std::nullopt, r);
  co_await std::move(sending);
}

}  // namespace

// ---- shared records ----

void TargetSlot::set(CaptureTarget target) {
  std::lock_guard g(lock_);
  media_.set_capture_target(video_target_of(target));
  target_ = std::move(target);
}

void TargetSlot::clear() {
  std::lock_guard g(lock_);
  media_.clear_capture_target();
  target_.reset();
}

std::optional<CaptureTarget> TargetSlot::get() const {
  std::lock_guard g(lock_);
  return target_;
}

OutletPtr outlet_of(std::shared_ptr<rtc::DataChannel> channel) {
  return std::make_shared<DataChannelOutlet>(std::move(channel));
}

std::shared_ptr<MessageChannelContext> make_channel_context(asio::any_io_executor strand, OutletPtr message_channel,
                                                           OutletPtr image_channel,
                                                           std::shared_ptr<ChannelPlatform> platform,
                                                           std::shared_ptr<TargetSlot> target,
                                                           ChannelSettings settings) {
  auto c = std::make_shared<MessageChannelContext>();
  c->strand = std::move(strand);
  c->replies = std::move(message_channel);
  c->platform = std::move(platform);
  c->target = std::move(target);
  c->image_channel = std::make_shared<Locked<OutletPtr>>(std::move(image_channel));
  c->image_paste_session = std::make_shared<Locked<std::optional<std::string>>>();
  c->target_recovery = std::make_shared<Locked<TargetRecovery>>(RecoverByToken{});
  c->uploaded_image = std::make_shared<Locked<std::optional<UploadedImage>>>();
  c->settings = settings;
  return c;
}

std::string new_paste_session_id() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "paste_%08x", static_cast<unsigned>(common::random::u32()));
  return buf;
}

namespace {

// Sends `text`, a message of type `type`; a failure is logged without the text.
void send_logged(Outlet& channel, std::string_view type, const std::string& text) {
  auto sent = channel.send_text(text);
  if (sent.ok()) return;
  const std::string label = channel.label(), bytes = std::to_string(text.size()), error = sent.error().chain();
  common::log::warn(common::log::kPeerSession, "Data channel send failed",
                    {{"channel", label}, {"type", type}, {"bytes", bytes}, {"error", error}});
}

}  // namespace

asio::awaitable<void> send_packet(OutletPtr channel, std::string msg_type, std::optional<std::string> request_id,
                                  Json data) {
  std::string text;
  try {
    text = MessageChannelPacket::to_json({msg_type, std::move(request_id), std::move(data)});
  } catch (const std::exception&) {
    co_return;  // not writable as JSON: nothing is sent
  }
  if (channel) send_logged(*channel, msg_type, text);
  co_return;
}

asio::awaitable<void> send_image_event(OutletPtr channel, ImageTransferHostEvent event) {
  std::string text;
  try {
    text = ImageTransferHostEvent::to_json(event);
  } catch (const std::exception&) {
    co_return;
  }
  if (channel) send_logged(*channel, ImageTransferHostEvent::type_of(event), text);
  co_return;
}

// ---- MessageChannel ----

asio::awaitable<void> handle_channel_message(std::shared_ptr<MessageChannelContext> context, std::string payload) {
  if (!common::text::is_valid_utf8(payload)) co_return;
  auto parsed = MessageChannelPacket::from_json(payload);
  if (!parsed.ok()) co_return;
  payload.clear();
  MessageChannelPacket packet = std::move(*parsed);
  const std::string type = packet.msg_type;
  auto& media = context->target->media();
  if (type == "requestKeyframe") {
    media.request_keyframe();
  } else if (type == "changeMaxBitrate") {
    if (auto v = message_channel::change_max_bitrate(packet.data)) media.set_max_bitrate(*v);
  } else if (type == "changeMaxFramerate") {
    // Saturated: a rate past 32 bits is a very high rate, not a wrapped-around low one.
    if (auto v = message_channel::change_max_framerate(packet.data))
      media.set_max_framerate(static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, std::numeric_limits<std::uint32_t>::max())));
  } else if (type == "changeResolutionRatio") {
    if (auto v = message_channel::change_resolution_ratio(packet.data)) media.set_resolution_ratio(*v);
  } else if (type == "remoteControllerState") {
    auto step = controller_state(context, std::move(packet));
    co_await std::move(step);
  } else if (type == "remoteWindowsRequest") {
    start_windows_answer(context, std::move(packet.request_id));
  } else if (type == "qvTandryBehavior") {
    auto step = behavior(context, std::move(packet));
    co_await std::move(step);
  } else if (type == "remoteWindowSelect") {
    auto step = select_window(context, std::move(packet));
    co_await std::move(step);
  } else if (type == "remoteImagePaste") {
    auto step = paste(context, std::move(packet));
    co_await std::move(step);
  }
}

void start_windows_answer(std::shared_ptr<MessageChannelContext> context, std::optional<std::string> request_id) {
  auto body = answer_windows_request(context, std::move(request_id));
  spawn_on(context, std::move(body), "windows-answer");
}

void start_clipboard_push(std::shared_ptr<MessageChannelContext> context) {
  auto body = push_clipboard_sync(context);
  spawn_on(context, std::move(body), "clipboard-push");
}

void start_text_sync_probe(std::shared_ptr<MessageChannelContext> context, bool has_window, std::uint64_t window,
                           std::uint64_t seq, std::int32_t x, std::int32_t y) {
  auto body = probe_text_sync(context, has_window, window, seq, x, y);
  spawn_on(context, std::move(body), "text-sync-probe");
}

asio::awaitable<void> watch_target(std::shared_ptr<MessageChannelContext> context) {
  for (;;) {
    co_await common::async::sleep(context->settings.watch_interval);
    const auto lost = context->target->get();
    if (!lost || lost->is_screen) continue;
    auto checking = context->platform->is_alive(*lost);
    if (co_await std::move(checking)) continue;

    const TargetRecovery recovery = context->target_recovery->get();
    std::optional<CaptureTarget> found;
    if (std::holds_alternative<RecoverByToken>(recovery)) {
      auto resolving = context->platform->resolve({std::nullopt, lost->resume_token, std::nullopt, std::nullopt});
      auto r = co_await std::move(resolving);
      if (r.ok()) found = std::move(*r);
    } else if (const auto* app = std::get_if<RecoverByApp>(&recovery)) {
      auto resolving = context->platform->resolve({std::nullopt, std::nullopt, std::string("app"), app->name});
      auto r = co_await std::move(resolving);
      if (r.ok()) found = std::move(*r);
    }
    if (found) {
      auto waking = context->platform->wake(std::move(*found));
      auto woken = co_await std::move(waking);
      if (woken.ok()) {
        context->target->set(std::move(*woken));
        context->target->media().request_keyframe();
        continue;
      }
    }
    context->target->clear();
    auto releasing = context->platform->release_all();
    co_await std::move(releasing);
    const auto* app = std::get_if<RecoverByApp>(&recovery);
    std::string message = app ? app_window_closed(app->name) : std::string(kWindowClosed);
    auto telling = send_input_result(context, std::nullopt, std::move(message), false);
    co_await std::move(telling);
  }
}

bool is_open_json(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return false;
  long depth = 0;
  bool in_string = false, escaped = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return false;  // closed (whatever follows is the parser's business)
    }
  }
  return depth > 0;
}

std::optional<std::string> MessageAssembler::push(std::string_view piece) {
  if (pending_.empty() && !is_open_json(piece)) return std::string(piece);
  if (pending_.size() + piece.size() > limit_) {
    // Too long: dropped (its remaining pieces do not parse on their own and are dropped too).
    pending_.clear();
    pending_.shrink_to_fit();
    return std::nullopt;
  }
  pending_.append(piece);
  if (is_open_json(pending_)) return std::nullopt;
  std::string whole = std::move(pending_);
  pending_.clear();
  return whole;
}

namespace {

// The queue of one channel's messages and the task that drains it.
struct MessageQueue {
  std::optional<common::async::UnboundedSender<std::string>> sender;
  MessageAssembler assembler;
  explicit MessageQueue(std::size_t limit) : assembler(limit) {}
};

asio::awaitable<void> serve_messages(std::shared_ptr<MessageChannelContext> context,
                                     common::async::Receiver<std::string> queue) {
  for (;;) {
    auto next = co_await queue.recv();
    if (!next) co_return;
    auto handling = handle_channel_message(context, std::move(*next));
    co_await std::move(handling);
  }
}

}  // namespace

void attach_message_channel(std::shared_ptr<MessageChannelContext> context, std::shared_ptr<rtc::DataChannel> channel) {
  auto [tx, rx] = common::async::unbounded_channel<std::string>();
  auto queue = std::make_shared<MessageQueue>(context->settings.max_message_bytes);
  queue->sender.emplace(std::move(tx));
  // The handler holds only the queue's sending side, and lets it go when the channel closes,
  // which ends the task.
  channel->set_handler([queue](const rtc::DataChannelEvent& e) {
    if (e.kind == rtc::DataChannelEvent::Kind::closed) {
      queue->sender.reset();
      return;
    }
    if (e.kind != rtc::DataChannelEvent::Kind::message || !queue->sender) return;
    if (e.message.binary) {
      (void)queue->sender->send(e.message.data);
      return;
    }
    if (auto whole = queue->assembler.push(e.message.data)) (void)queue->sender->send(std::move(*whole));
  });
  auto body = serve_messages(context, std::move(rx));
  spawn_on(context, std::move(body), "message-channel");
}

}  // namespace peer_session
