// The MessageChannel dispatcher, its reply tasks, the target watchdog and the ImageTransfer
// upload over a scripted desktop: every reply compared as the controller receives it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <regex>
#include <set>

#include "common/async/timer.hpp"
#include "host/signaling/channels.hpp"
#include "host/signaling/image_transfer.hpp"
#include "host/signaling/tests/support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run.hpp"

namespace peer_session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tandry_platform::InjectOutcome;
using tandry_platform::InputEvent;
using tandry_platform::TargetRequest;

struct RecordingOutlet final : Outlet {
  std::string name = "recorded";
  std::vector<std::string> sent;
  // Longer texts are refused, as the stack refuses what is over the peer's limit.
  std::size_t limit = std::string::npos;
  std::string label() const override { return name; }
  common::Result<void> send_text(std::string_view text) override {
    if (text.size() > limit) return common::fail("cannot send on the data channel").caused_by("too large");
    sent.emplace_back(text);
    return common::ok();
  }
};

CaptureTarget window_target(std::uint64_t hwnd, std::string app = "gedit") {
  CaptureTarget t;
  t.id = "window:" + std::to_string(hwnd) + ":0";
  t.name = "Window " + std::to_string(hwnd);
  t.app_name = app;
  t.executable = app;
  t.hwnd = hwnd;
  t.resume_token = "tnwin:tok" + std::to_string(hwnd);
  return t;
}

CaptureTarget screen_target() {
  CaptureTarget t;
  t.id = "screen:0:0";
  t.name = "screen";
  t.is_screen = true;
  return t;
}

// A desktop whose answers the test sets and whose calls it reads.
struct FakePlatform final : ChannelPlatform {
  std::vector<std::pair<std::optional<CaptureTarget>, InputEvent>> inputs;
  common::Result<InjectOutcome> input_result = InjectOutcome{};
  bool copy_pending = false;
  int releases = 0;
  std::vector<TargetRequest> resolves;
  std::function<common::Result<CaptureTarget>(const TargetRequest&)> resolver = [](const TargetRequest&) {
    return common::Result<CaptureTarget>(common::fail("未找到目标窗口或屏幕，请刷新流列表重试"));
  };
  std::vector<CaptureTarget> woken;
  std::optional<std::string> wake_error;
  common::Result<std::vector<CaptureTarget>> sources = std::vector<CaptureTarget>{};
  std::set<std::uint64_t> dead;
  std::optional<tandry_platform::WindowBounds> rect;
  std::optional<std::string> clipboard;
  std::vector<std::tuple<std::int32_t, std::int32_t, bool, std::uint64_t>> probes;
  std::optional<tandry_platform::TextSyncInfo> field;
  std::vector<std::tuple<std::string, std::string, CaptureTarget>> pastes;
  std::optional<std::string> paste_error;

  asio::awaitable<common::Result<InjectOutcome>> handle_input(std::optional<CaptureTarget> t, InputEvent e) override {
    const bool measured = t.has_value();
    inputs.emplace_back(std::move(t), std::move(e));
    auto outcome = input_result;
    if (outcome.ok() && measured) outcome->rect = rect;  // the target as the injection measured it
    co_return outcome;
  }
  asio::awaitable<void> release_all() override {
    ++releases;
    co_return;
  }
  bool take_copy_shortcut() override { return std::exchange(copy_pending, false); }
  asio::awaitable<common::Result<CaptureTarget>> resolve(TargetRequest r) override {
    resolves.push_back(r);
    co_return resolver(r);
  }
  asio::awaitable<common::Result<CaptureTarget>> wake(CaptureTarget t) override {
    woken.push_back(t);
    if (wake_error) co_return common::fail(*wake_error);
    co_return t;
  }
  asio::awaitable<common::Result<std::vector<CaptureTarget>>> list_sources() override { co_return sources; }
  asio::awaitable<bool> is_alive(CaptureTarget t) override { co_return !dead.count(t.hwnd); }
  asio::awaitable<std::optional<std::string>> read_clipboard_text() override { co_return clipboard; }
  asio::awaitable<std::optional<tandry_platform::TextSyncInfo>> discover_text_sync(std::int32_t x, std::int32_t y,
                                                                                 bool has_window,
                                                                                 std::uint64_t window) override {
    probes.emplace_back(x, y, has_window, window);
    co_return field;
  }
  asio::awaitable<common::Result<void>> paste_image(std::string mime, std::shared_ptr<const std::string> bytes,
                                                    CaptureTarget t) override {
    pastes.emplace_back(mime, *bytes, t);
    if (paste_error) co_return common::fail(*paste_error);
    co_return common::ok();
  }
};

// A valid PNG of one red pixel.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06"
    "\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x00\x05"
    "\x00\x01\xff\x89\x99\x3d\x1d\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);

struct Session {
  asio::io_context io;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<RecordingOutlet> replies = std::make_shared<RecordingOutlet>();
  std::shared_ptr<RecordingOutlet> images = std::make_shared<RecordingOutlet>();
  media::MediaController media{media::StreamProfile{}, std::make_shared<media::ActivityLease>(true, 30000)};
  std::shared_ptr<TargetSlot> target = std::make_shared<TargetSlot>(media);
  std::shared_ptr<MessageChannelContext> context;

  explicit Session(ChannelSettings settings = fast()) {
    context = make_channel_context(io.get_executor(), replies, images, platform, target, settings);
  }
  static ChannelSettings fast() {
    ChannelSettings s;
    s.text_sync_delay = 1ms;
    s.clipboard_delay = 1ms;
    s.watch_interval = 5ms;
    return s;
  }

  void send(std::string text) { test_support::run(io, handle_channel_message(context, std::move(text))); }
  void image(std::string text) { test_support::run(io, handle_image_message(context, images, {false, false, std::move(text)})); }
  void chunk(std::string bytes) { test_support::run(io, handle_image_message(context, images, {true, false, std::move(bytes)})); }
  // Runs the tasks the messages started to their end (nothing else runs on `io` then).
  void finish_tasks() {
    io.restart();
    io.run_for(test_support::scaled(10s));
    EXPECT_TRUE(io.stopped()) << "the started tasks did not finish";
  }
  // Runs `io` until `done` holds (for the target watch, which never ends on its own).
  void until(const std::function<bool()>& done) { EXPECT_TRUE(test_support::eventually(io, done)); }
  // Runs `n` handlers of `io`: with only the watch on it, at least n / 2 of its rounds.
  void run_handlers(int n) {
    io.restart();
    for (int i = 0; i < n; ++i) ASSERT_EQ(io.run_one_for(test_support::scaled(10s)), 1u);
  }
  // The replies sent since the last call.
  std::vector<std::string> take() { return std::exchange(replies->sent, {}); }
  std::vector<std::string> take_images() { return std::exchange(images->sent, {}); }
  std::string select_window(std::uint64_t hwnd, const std::string& extra = "") {
    platform->resolver = [hwnd](const TargetRequest&) { return common::Result<CaptureTarget>(window_target(hwnd)); };
    send(R"({"msgType":"remoteWindowSelect","requestId":"sel","data":{"id":"window:)" + std::to_string(hwnd) +
         R"(:0","mode":"app")" + extra + "}}");
    auto out = take();
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? "" : out[0];
  }
  std::string paste_session() { return context->image_paste_session->get().value_or(""); }
};

using Strings = std::vector<std::string>;

TEST(MessageChannel, ControllerStateIsAnsweredExactlyWithOrWithoutRequestId) {
  Session s;
  s.send(R"({"msgType":"remoteControllerState","requestId":"r1","data":{"visible":true,"video":true}})");
  s.send(R"({"msgType":"remoteControllerState","data":{"visible":true,"video":true}})");
  EXPECT_EQ(s.take(), (Strings{
      R"({"msgType":"remoteControllerStateResult","requestId":"r1","data":{"hostPlatform":"windows","hostVersion":"0.4.7","supported":true}})",
      R"({"msgType":"remoteControllerStateResult","data":{"hostPlatform":"windows","hostVersion":"0.4.7","supported":true}})"}));
  EXPECT_EQ(s.platform->releases, 0);
  // Not watching: held input is released, the answer is the same.
  s.send(R"({"msgType":"remoteControllerState","requestId":"r2","data":"nonsense"})");
  EXPECT_EQ(s.platform->releases, 1);
  EXPECT_EQ(s.take().size(), 1u);
}

TEST(MessageChannel, UnreadableAndUnknownMessagesAreDroppedSilently) {
  Session s;
  for (std::string text : {std::string("\xff\xfe"), std::string("not json"), std::string(R"({"requestId":"x"})"),
                           std::string(R"({"msgType":"RemoteControllerState","requestId":"x","data":{}})"),
                           std::string(R"({"msgType":"whatever","data":{}})"),
                           std::string(R"({"msgType":"qvTandryBehavior","requestId":"x","data":7})"),
                           std::string(R"({"msgType":"remoteImagePaste","requestId":"x","data":{}})")})
    s.send(text);
  s.finish_tasks();
  EXPECT_TRUE(s.take().empty());
  EXPECT_TRUE(s.take_images().empty());
  EXPECT_TRUE(s.platform->inputs.empty());
}

TEST(MessageChannel, QualityChangesTakeValFirstAndSaturateTheFramerate) {
  Session s;
  const struct {
    std::string data;
    std::optional<std::uint32_t> framerate;
  } cases[] = {
      {R"({"maxFramerate":30})", 30},
      {R"({"val":24,"maxFramerate":30})", 24},
      {R"({"maxFramerate":30.5})", std::nullopt},
      {R"({"val":-5,"maxFramerate":30})", std::nullopt},
      {R"({"val":"60","maxFramerate":30})", std::nullopt},
      {R"({"maxFramerate":4294967296})", 4294967295u},  // not 0: past 32 bits is "as high as it goes"
      {R"({"maxFramerate":18446744073709551615})", 4294967295u},
  };
  for (const auto& c : cases) {
    s.media.set_max_framerate(7);
    s.send(R"({"msgType":"changeMaxFramerate","data":)" + c.data + "}");
    EXPECT_EQ(s.media.profile().max_framerate, c.framerate.value_or(7)) << c.data;
  }
  s.media.set_max_bitrate(1);
  s.send(R"({"msgType":"changeMaxBitrate","data":{"val":"x","maxBitrate":9000}})");
  EXPECT_EQ(s.media.profile().max_bitrate, 1);
  s.send(R"({"msgType":"changeMaxBitrate","data":{"maxBitrate":9000.5}})");
  EXPECT_EQ(s.media.profile().max_bitrate, 9000.5);
  s.send(R"({"msgType":"changeResolutionRatio","data":{"val":0.5,"resolutionRatio":1}})");
  EXPECT_EQ(s.media.profile().resolution, 0.5);
  EXPECT_TRUE(s.take().empty());
}

TEST(MessageChannel, InputWithoutATargetIsBlockedAndNotInjected) {
  Session s;
  s.send(R"({"msgType":"qvTandryBehavior","requestId":"i1","data":{"type":"keyboardType","text":"secret"}})");
  s.send(R"({"msgType":"qvTandryBehavior","requestId":"i2","data":{"type":"resumeInput"}})");
  EXPECT_EQ(s.take(), (Strings{
      R"({"msgType":"remoteInputResult","requestId":"i1","data":{"error":"当前未选中目标窗口","inputBlocked":true}})",
      R"({"msgType":"remoteInputResult","requestId":"i2","data":{"inputBlocked":false}})"}));
  EXPECT_TRUE(s.platform->inputs.empty());
  // A release of held input still goes through.
  s.send(R"({"msgType":"qvTandryBehavior","data":{"type":"releaseAll"}})");
  EXPECT_EQ(s.platform->inputs.size(), 1u);
  EXPECT_TRUE(s.take().empty());
}

TEST(MessageChannel, InputOutcomesAndTheirReplies) {
  Session s;
  s.target->set(window_target(42));
  s.send(R"({"msgType":"qvTandryBehavior","requestId":"a","data":{"type":"keyboardType","text":"hi"}})");
  ASSERT_EQ(s.platform->inputs.size(), 1u);
  EXPECT_EQ(s.platform->inputs[0].first->hwnd, 42u);
  EXPECT_EQ(s.platform->inputs[0].second.text, "hi");
  EXPECT_EQ(s.platform->inputs[0].second.type, tandry_platform::InputType::keyboardType);
  EXPECT_TRUE(s.take().empty());  // success: no reply

  s.platform->input_result = InjectOutcome{.blocked = true};
  s.send(R"({"msgType":"qvTandryBehavior","requestId":"b","data":{"type":"keyboardReplace","text":"x"}})");
  s.platform->input_result = common::fail("injection refused");
  s.send(R"({"msgType":"qvTandryBehavior","data":{"type":"keyboardType","text":"x"}})");
  EXPECT_EQ(s.take(), (Strings{
      R"({"msgType":"remoteInputResult","requestId":"b","data":{"error":"目标窗口不在前台，输入已被阻止","inputBlocked":true}})",
      R"({"msgType":"remoteInputResult","data":{"error":"injection refused","inputBlocked":true}})"}));

  // A copy shortcut pushes the clipboard once; an empty clipboard is "".
  s.platform->input_result = InjectOutcome{};
  s.platform->copy_pending = true;
  s.send(R"({"msgType":"qvTandryBehavior","data":{"type":"keyboardPress","key":["ctrl","c"]}})");
  s.finish_tasks();
  EXPECT_EQ(s.take(), (Strings{R"({"msgType":"remoteClipboardSync","data":{"text":""}})"}));

  // The type text is read once and exactly: one this host does not know goes down as unknown.
  s.send(R"({"msgType":"qvTandryBehavior","data":{"type":"KeyboardType","text":"x"}})");
  EXPECT_EQ(s.platform->inputs.back().second.type, tandry_platform::InputType::unknown);
  EXPECT_TRUE(s.take().empty());
}

TEST(MessageChannel, ClicksProbeTheFieldUnderThem) {
  Session s;
  s.platform->field = tandry_platform::TextSyncInfo{"hello", false, false, false};
  // No target: the default rectangle, no window.
  s.send(R"({"msgType":"qvTandryBehavior","data":{"type":"leftClick","x":500,"y":500,"syncSeq":7}})");
  s.finish_tasks();
  ASSERT_EQ(s.platform->probes.size(), 1u);
  EXPECT_EQ(s.platform->probes[0], std::make_tuple(960, 540, false, std::uint64_t{0}));
  auto out = s.take();
  ASSERT_EQ(out.size(), 2u);  // blocked (no target), then the field
  EXPECT_EQ(out[1], R"({"msgType":"remoteTextSync","data":{"appendOnly":false,"isMultiLine":false,"isPassword":false,"seq":7,"text":"hello"}})");

  s.target->set(window_target(9));
  s.platform->rect = tandry_platform::WindowBounds{100, 50, 800, 600};
  s.send(R"({"msgType":"qvTandryBehavior","data":{"type":"mouseClick","x":1000,"y":0}})");
  s.send(R"({"msgType":"qvTandryBehavior","data":{"type":"leftClick","x":10}})");  // no y: no probe
  s.finish_tasks();
  s.platform->field = tandry_platform::TextSyncInfo{"", true, false, false};
  s.send(R"({"msgType":"qvTandryBehavior","data":{"type":"leftClick","x":0,"y":0,"syncSeq":8}})");
  s.finish_tasks();
  ASSERT_EQ(s.platform->probes.size(), 3u);
  EXPECT_EQ(s.platform->probes[1], std::make_tuple(900, 50, true, std::uint64_t{9}));
  // The first click's field (seq 0); the password field is never sent.
  EXPECT_EQ(s.take(), (Strings{R"({"msgType":"remoteTextSync","data":{"appendOnly":false,"isMultiLine":false,"isPassword":false,"seq":0,"text":"hello"}})"}));
}

// A send the channel refuses is one log line (channel, type, size; never the text) and nothing
// else: the next message is served as ever.
TEST(MessageChannel, ARefusedSendIsLoggedWithoutItsTextAndTheNextIsServed) {
  auto& log = sigtest::LogCapture::install();
  log.clear();
  Session s;
  s.replies->name = "MessageChannel";
  s.images->name = "ImageTransfer";
  s.replies->limit = s.images->limit = 200;
  const std::string clipboard = "clip-" + std::string(300, 'q');
  const std::string id(250, 'i');
  s.target->set(window_target(42));
  s.platform->clipboard = clipboard;
  s.platform->copy_pending = true;
  s.send(R"({"msgType":"qvTandryBehavior","data":{"type":"keyboardPress","key":["ctrl","c"]}})");
  s.finish_tasks();
  s.image(R"({"type":"start","id":")" + id + R"(","sessionId":"none","size":1,"mime":"image/png"})");
  EXPECT_TRUE(s.take().empty());
  EXPECT_TRUE(s.take_images().empty());
  s.send(R"({"msgType":"remoteControllerState","requestId":"after","data":{"visible":true,"video":true}})");
  EXPECT_EQ(s.take().size(), 1u);

  const std::string push = R"({"msgType":"remoteClipboardSync","data":{"text":")" + clipboard + R"("}})";
  const std::string refusal = R"({"type":"error","id":")" + id + R"(","message":"当前窗口不支持粘贴图片或会话已过期"})";
  Strings failed;
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.text.find("qqqq"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("iiii"), std::string::npos) << l.text;
    if (l.text.find("send failed") != std::string::npos) failed.push_back(l.logger + " " + l.level + " " + l.text);
  }
  const std::string error = " error=cannot send on the data channel: too large";
  EXPECT_EQ(failed, (Strings{"tandry_host::peer_session warning Data channel send failed channel=MessageChannel "
                             "type=remoteClipboardSync bytes=" + std::to_string(push.size()) + error,
                             "tandry_host::peer_session warning Data channel send failed channel=ImageTransfer "
                             "type=error bytes=" + std::to_string(refusal.size()) + error}));
}

TEST(MessageChannel, WindowListIsOnePacketPerSourceThenDone) {
  Session s;
  s.platform->sources = std::vector<CaptureTarget>{screen_target(), window_target(1), window_target(2)};
  s.send(R"({"msgType":"remoteWindowsRequest","requestId":"w","data":{"previews":"not a bool"}})");
  s.finish_tasks();
  auto out = s.take();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], R"({"msgType":"remoteWindowsResult","requestId":"w","data":{"source":{"appIcon":"","appName":"","id":"screen:0:0","name":"screen","thumbnail":""}}})");
  EXPECT_EQ(out[3], R"({"msgType":"remoteWindowsResult","requestId":"w","data":{"done":true}})");
  // A listing that failed sends nothing at all.
  s.platform->sources = common::fail("no desktop");
  s.send(R"({"msgType":"remoteWindowsRequest"})");
  s.finish_tasks();
  EXPECT_TRUE(s.take().empty());
}

TEST(MessageChannel, WindowSelection) {
  Session s;
  // A pinned request naming an application resolves nothing.
  s.send(R"({"msgType":"remoteWindowSelect","requestId":"p","data":{"pin":true,"id":"window:5:0","app":"x"}})");
  EXPECT_EQ(s.take(), (Strings{R"({"msgType":"remoteWindowSelected","requestId":"p","data":{"error":"固定窗口请求必须只指定窗口 ID","hostPlatform":"windows","hostVersion":"0.4.7"}})"}));
  EXPECT_TRUE(s.platform->resolves.empty());

  // A good one: the target, the token, a fresh paste session, recovery by the trimmed app.
  const auto reply = s.select_window(5, R"(,"app":"  editor  ")");
  const std::string session = s.paste_session();
  EXPECT_TRUE(std::regex_match(session, std::regex("^paste_[0-9a-f]{8}$"))) << session;
  EXPECT_EQ(reply, R"({"msgType":"remoteWindowSelected","requestId":"sel","data":{"hostPlatform":"windows","hostVersion":"0.4.7","id":"window:5:0","imagePasteSession":")" +
                       session + R"(","name":"Window 5","resumeToken":"tnwin:tok5"}})");
  ASSERT_TRUE(s.target->get());
  EXPECT_EQ(s.target->get()->hwnd, 5u);
  EXPECT_EQ(std::get<RecoverByApp>(s.context->target_recovery->get()).name, "editor");

  // Pinned, but the id now resolves to another window: refused, the target stays.
  s.platform->resolver = [](const TargetRequest&) { return common::Result<CaptureTarget>(window_target(6)); };
  s.send(R"({"msgType":"remoteWindowSelect","data":{"pin":true,"id":"window:5:0"}})");
  EXPECT_EQ(s.take(), (Strings{R"({"msgType":"remoteWindowSelected","data":{"error":"固定窗口已失效，请重新打开应用","hostPlatform":"windows","hostVersion":"0.4.7"}})"}));
  EXPECT_EQ(s.target->get()->hwnd, 5u);
  EXPECT_EQ(s.paste_session(), session);

  // A wake failure is the error; a pinned success is recovered as pinned.
  s.platform->wake_error = "无法唤醒";
  s.select_window(6);
  EXPECT_EQ(s.target->get()->hwnd, 5u);
  s.platform->wake_error.reset();
  s.platform->resolver = [](const TargetRequest&) { return common::Result<CaptureTarget>(window_target(6)); };
  s.send(R"({"msgType":"remoteWindowSelect","data":{"pin":true,"id":"window:6:0"}})");
  EXPECT_NE(s.take()[0].find(R"("pinned":true)"), std::string::npos);
  EXPECT_TRUE(s.target->get()->pinned);
  EXPECT_TRUE(std::holds_alternative<RecoverPinned>(s.context->target_recovery->get()));
}

TEST(MessageChannel, SelectionWithoutImageTransferIssuesNoPasteSession) {
  auto settings = Session::fast();
  settings.image_transfer_enabled = false;
  Session s(settings);
  s.context->image_paste_session->set("paste_00000001");
  const auto reply = s.select_window(3);
  EXPECT_EQ(reply.find("imagePasteSession"), std::string::npos);
  EXPECT_EQ(s.context->image_paste_session->get(), std::nullopt);
}

TEST(TargetWatch, RecoversByApplicationOrClearsAndTellsOnce) {
  Session s;
  s.select_window(5, R"(,"app":"editor")");
  // The window goes; another window of the application is there: switched to it, silently.
  s.platform->dead.insert(5);
  s.platform->resolver = [](const TargetRequest& r) {
    if (r.mode == "app" && r.app == "editor") return common::Result<CaptureTarget>(window_target(8));
    return common::Result<CaptureTarget>(common::fail("none"));
  };
  auto watch = common::async::spawn(s.io.get_executor(), watch_target(s.context), "watch");
  s.until([&] { return s.target->get() && s.target->get()->hwnd == 8u; });
  ASSERT_TRUE(s.target->get());
  EXPECT_EQ(s.target->get()->hwnd, 8u);
  EXPECT_TRUE(s.take().empty());
  // Now that one goes too and nothing is left: cleared, released, one sentence, then quiet.
  s.platform->dead.insert(8);
  s.platform->resolver = [](const TargetRequest&) { return common::Result<CaptureTarget>(common::fail("none")); };
  const int released = s.platform->releases;
  s.until([&] { return !s.replies->sent.empty(); });
  EXPECT_FALSE(s.target->get());
  EXPECT_EQ(s.platform->releases, released + 1);
  s.run_handlers(10);
  EXPECT_EQ(s.take(), (Strings{R"({"msgType":"remoteInputResult","data":{"error":"目标应用窗口「editor」已关闭，请确认应用已启动后重试","inputBlocked":false}})"}));
  watch.abort();
  s.finish_tasks();
}

TEST(TargetWatch, PinnedAndTokenLossesUseTheGeneralSentenceAndScreensAreNeverChecked) {
  Session s;
  s.target->set(screen_target());
  s.platform->dead.insert(0);
  auto watch = common::async::spawn(s.io.get_executor(), watch_target(s.context), "watch");
  s.run_handlers(10);
  EXPECT_TRUE(s.target->get());
  s.target->set(window_target(4));
  s.platform->dead.insert(4);
  s.context->target_recovery->set(RecoverPinned{});
  s.until([&] { return !s.replies->sent.empty(); });
  EXPECT_TRUE(s.platform->resolves.empty());
  EXPECT_EQ(s.take(), (Strings{R"({"msgType":"remoteInputResult","data":{"error":"目标应用窗口已关闭，请重新连接","inputBlocked":false}})"}));
  watch.abort();
  s.finish_tasks();
}

TEST(ImageTransfer, UploadThenPaste) {
  Session s;
  s.select_window(5);
  const std::string session = s.paste_session();
  const std::string png = kPng;
  s.image(R"({"type":"start","id":"img1","sessionId":")" + session + R"(","size":)" + std::to_string(png.size()) +
          R"(,"mime":"image/png"})");
  s.chunk(png.substr(0, 10));
  s.chunk(png.substr(10));
  s.image(R"({"type":"finish","id":"img1"})");
  s.image(R"({"type":"finish","id":"img1"})");  // validated again
  EXPECT_EQ(s.take_images(), (Strings{R"({"type":"ready","id":"img1"})", R"({"type":"uploaded","id":"img1"})",
                                      R"({"type":"uploaded","id":"img1"})"}));
  s.send(R"({"msgType":"remoteImagePaste","data":{"sessionId":")" + session + R"(","id":"img1"}})");
  ASSERT_EQ(s.platform->pastes.size(), 1u);
  EXPECT_EQ(std::get<1>(s.platform->pastes[0]), png);
  EXPECT_EQ(std::get<2>(s.platform->pastes[0]).hwnd, 5u);
  // Taken: a second paste finds nothing.
  s.send(R"({"msgType":"remoteImagePaste","data":{"sessionId":")" + session + R"(","id":"img1"}})");
  EXPECT_EQ(s.take_images(), (Strings{R"({"type":"done","id":"img1"})",
                                      R"({"type":"error","id":"img1","message":"未找到已上传的图片数据"})"}));
  EXPECT_TRUE(s.take().size() == 0);
}

TEST(ImageTransfer, RefusalsAndTheSlotAfterThem) {
  Session s;
  const auto start = [&](const std::string& id, const std::string& session, std::uint64_t size) {
    s.image(R"({"type":"start","id":")" + id + R"(","sessionId":")" + session + R"(","size":)" + std::to_string(size) +
            R"(,"mime":"image/png"})");
  };
  start("a", "paste_00000000", 4);  // before any selection
  s.select_window(5);
  const std::string session = s.paste_session();
  start("b", "paste_ffffffff", 4);
  start("c", session, 10485761);
  start("d", session, 0);
  start("e", session, 10485760);
  s.chunk("x");
  start("f", session, 3);
  s.chunk("ab");
  s.chunk("cd");                              // one byte too many
  s.image(R"({"type":"finish","id":"f"})");  // the upload is gone
  start("g", session, 3);
  s.chunk("abc");
  s.image(R"({"type":"finish","id":"other"})");
  start("h", session, 4);
  s.chunk("ab");
  s.image(R"({"type":"finish","id":"h"})");  // short
  start("i", session, 4);
  s.chunk("abcd");
  s.image(R"({"type":"finish","id":"i"})");  // not a PNG
  start("j", session, 4);
  s.image(R"({"type":"cancel","id":"nothing"})");
  s.chunk("abcd");                            // dropped: no upload
  s.image(R"({"type":"finish","id":"j"})");
  s.image("{broken");
  EXPECT_EQ(s.take_images(), (Strings{
      R"({"type":"error","id":"a","message":"当前窗口不支持粘贴图片或会话已过期"})",
      R"({"type":"error","id":"b","message":"当前窗口不支持粘贴图片或会话已过期"})",
      R"({"type":"error","id":"c","message":"图片大小超出限制（最大 10 MiB）"})",
      R"({"type":"error","id":"d","message":"图片大小超出限制（最大 10 MiB）"})",
      R"({"type":"ready","id":"e"})",
      R"({"type":"ready","id":"f"})",
      R"({"type":"error","id":"f","message":"图片数据超出声明大小"})",
      R"({"type":"error","id":"f","message":"图片上传状态已丢失"})",
      R"({"type":"ready","id":"g"})",
      R"({"type":"error","id":"other","message":"上传图片分片大小不完整"})",
      R"({"type":"ready","id":"h"})",
      R"({"type":"error","id":"h","message":"上传图片分片大小不完整"})",
      R"({"type":"ready","id":"i"})",
      R"({"type":"error","id":"i","message":"图片格式不是有效的 PNG"})",
      R"({"type":"ready","id":"j"})",
      R"({"type":"error","id":"j","message":"图片上传状态已丢失"})"}));
  EXPECT_FALSE(s.context->uploaded_image->get());
}

TEST(ImageTransfer, PasteRefusals) {
  Session s;
  const std::string png = kPng;
  auto upload = [&](const std::string& id) {
    s.image(R"({"type":"start","id":")" + id + R"(","sessionId":")" + s.paste_session() + R"(","size":)" +
            std::to_string(png.size()) + R"(,"mime":"image/png"})");
    s.chunk(png);
    s.image(R"({"type":"finish","id":")" + id + R"("})");
  };
  s.select_window(5);
  upload("a");
  // Another session id discards the upload; a right request afterwards finds nothing.
  s.send(R"({"msgType":"remoteImagePaste","data":{"sessionId":"paste_12345678","id":"a"}})");
  s.send(R"({"msgType":"remoteImagePaste","data":{"sessionId":")" + s.paste_session() + R"(","id":"a"}})");
  upload("b");
  s.target->clear();
  s.send(R"({"msgType":"remoteImagePaste","data":{"sessionId":")" + s.paste_session() + R"(","id":"b"}})");
  s.target->set(window_target(5));
  upload("c");
  s.platform->paste_error = "写入剪贴板校验失败";
  s.send(R"({"msgType":"remoteImagePaste","data":{"sessionId":")" + s.paste_session() + R"(","id":"c"}})");
  auto events = s.take_images();
  events.erase(std::remove_if(events.begin(), events.end(),
                              [](const std::string& e) { return e.find("ready") != std::string::npos || e.find("uploaded") != std::string::npos; }),
               events.end());
  EXPECT_EQ(events, (Strings{R"({"type":"error","id":"a","message":"图片粘贴会话已失效，请重新选择窗口"})",
                             R"({"type":"error","id":"a","message":"未找到已上传的图片数据"})",
                             R"({"type":"error","id":"b","message":"当前未选中目标窗口"})",
                             R"({"type":"error","id":"c","message":"写入剪贴板校验失败"})"}));
}

TEST(ImageTransfer, AnOverflowingQueueEndsTheUploadAndFreesIt) {
  Session s;
  s.select_window(5);
  s.image(R"({"type":"start","id":"big","sessionId":")" + s.paste_session() + R"(","size":100,"mime":"image/png"})");
  test_support::run(s.io, handle_image_message(s.context, s.images, {true, false, std::string(40, 'x')}));
  test_support::run(s.io, handle_image_message(s.context, s.images, {true, true, {}}));
  EXPECT_EQ(s.take_images(), (Strings{R"({"type":"ready","id":"big"})",
                                      R"({"type":"error","id":"big","message":"图片数据超出声明大小"})"}));
  EXPECT_FALSE(s.context->uploaded_image->get());
}

TEST(MessageAssembler, JoinsSplitTextsAndDropsOverlongOnes) {
  MessageAssembler a(64);
  EXPECT_EQ(a.push(R"({"a":1})"), R"({"a":1})");
  EXPECT_EQ(a.push("not json"), "not json");  // the parser's business
  EXPECT_EQ(a.push(R"({"a":"}{[)"), std::nullopt);
  EXPECT_EQ(a.push(R"(\"]"})"), R"({"a":"}{[\"]"})");
  EXPECT_EQ(a.push(R"({"a":[)"), std::nullopt);
  EXPECT_EQ(a.push(std::string(70, ' ')), std::nullopt);  // over the limit: dropped
  EXPECT_EQ(a.push(R"({"b":2})"), R"({"b":2})");
  EXPECT_TRUE(is_open_json(R"(  [1,{"x":"]"})"));
  EXPECT_FALSE(is_open_json(R"("{")"));
}

}  // namespace
}  // namespace peer_session
