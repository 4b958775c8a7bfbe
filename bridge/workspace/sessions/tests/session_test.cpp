// The session over scripted discovery queries and a scripted page capture:
// listing, opening by mode up to the capture's answer, routing of input, the
// rejection texts, the busy capture, detaching, and the end of the session.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <tuple>
#include <memory>
#include <vector>

#include "bridge/workspace/session_windows/app_list.hpp"
#include "bridge/workspace/sessions/opening.hpp"
#include "bridge/workspace/sessions/session.hpp"
#include "tests/support/co_assert.hpp"
#include "common/async/timer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace session = bridge::session;
namespace capture = bridge::application_capture;
using common::json::Uuid;
using common::json::Value;
using session::formats::ApplicationMode;
using namespace std::chrono_literals;

const std::string kU1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kU2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const Uuid kId1 = Uuid::parse(kU1).value();
const Uuid kId2 = Uuid::parse(kU2).value();
const std::string kChat = bridge::stream_apps::stream_app_id(bridge::stream_apps::ApplicationKind::shortcut,
                                                             "/usr/share/applications/chat.desktop");
const std::string kEditor = bridge::stream_apps::stream_app_id(bridge::stream_apps::ApplicationKind::shortcut,
                                                               "/usr/share/applications/editor.desktop");

// What the scripted sources saw and how they answer.
struct Script {
  int discoveries = 0;
  bool discovery_fails = false;
  bool verify_hangs = false;
  Value capture_answer = Value{{"ok", true}};  // the operation's answer: "ok" and any "message"
  std::vector<Value> capture_inputs;          // page inputs the capture took
  bool capture_stopped = false;
  std::size_t capture_reads = 1000;            // inputs the capture takes before it stalls
};

std::shared_ptr<session::SessionSettings> settings_for(std::shared_ptr<Script> script) {
  auto s = std::make_shared<session::SessionSettings>();
  s->opening_deadline = 2s;
  s->subtask_stop = 2s;
  s->session_stop = 2s;
  s->queries.discover = [script]() -> asio::awaitable<common::Result<std::string>> {
    ++script->discoveries;
    if (script->discovery_fails) co_return common::fail("platform query failed");
    co_return std::string(R"([{"title":"Chat","path":"/usr/share/applications/chat.desktop","kind":"shortcut",)"
                          R"("executable":"/opt/chat/chat","match":"chat"},)"
                          R"({"title":"editor","path":"/usr/share/applications/editor.desktop","kind":"shortcut",)"
                          R"("executable":"/usr/bin/editor","match":"editor"}])");
  };
  s->queries.icons = [](std::string) -> asio::awaitable<common::Result<std::string>> { co_return std::string("[]"); };
  s->queries.verify = [script](const bridge::applications::formats::CatalogEntry&)
      -> asio::awaitable<common::Result<bridge::platform::Observation>> {
    if (script->verify_hangs) co_await common::async::sleep(1h);
    bridge::platform::Observation o;
    o.installed = true;
    o.executable = "/opt/chat/chat";
    o.reason = "installed";
    co_return o;
  };
  s->capture = [script](asio::any_io_executor ex, const bridge::applications::formats::CatalogEntry&,
                        const std::filesystem::path&, const std::string&) {
    return capture::start_capture(ex, [script](capture::CaptureEnds ends) -> asio::awaitable<void> {
      std::size_t reads = 0;
      for (;;) {
        if (reads >= script->capture_reads) {
          (void)co_await ends.stop.recv();
          break;
        }
        auto stopped = ends.stop.recv();
        auto next = ends.input.next();
        auto r = co_await common::async::select(common::async::Order::biased, std::move(stopped), std::move(next));
        if (r.index() == 0) break;
        ++reads;
        auto in = std::move(std::get<1>(r));
        if (const auto* operation = std::get_if<bridge::pending_input::CaptureOperation>(&in)) {
          const Value& scripted = script->capture_answer;
          capture::formats::OperationAnswer answer{operation->id, scripted.value("ok", false), std::nullopt};
          if (scripted.contains("message")) answer.message = scripted["message"].get<std::string>();
          auto sending = ends.messages.send(std::move(answer));
          (void)co_await std::move(sending);
        } else {
          script->capture_inputs.push_back(std::get<bridge::dom::formats::PageCommand>(in).json());
        }
      }
      script->capture_stopped = true;
    });
  };
  return s;
}

bridge::applications::formats::CatalogEntry chat_entry() {
  bridge::applications::formats::CatalogEntry e;
  e.id = "chat";
  e.title = "Chat";
  e.windows_exe = "CHAT";
  return e;
}

struct Fixture {
  asio::io_context io;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::unique_ptr<session::SessionHandle> handle;

  void start(session::Catalog catalog = {chat_entry()},
             std::filesystem::path data_dir = std::filesystem::temp_directory_path() / "sessions") {
    handle = session::spawn_session(io.get_executor(), catalog, data_dir, "stun:127.0.0.1:3478", settings_for(script));
  }
  asio::awaitable<std::optional<session::Outbound>> next_output(std::chrono::milliseconds limit = 5s) {
    auto reading = handle->next_output();
    auto r = co_await common::async::with_timeout(limit, std::move(reading));
    if (!r || !*r) co_return std::nullopt;
    co_return std::move(**r);
  }
  asio::awaitable<std::optional<Value>> next(std::chrono::milliseconds limit = 5s) {
    auto output = co_await next_output(limit);
    if (!output) co_return std::nullopt;
    auto* json = session::json_of(*output);
    if (!json) co_return std::nullopt;
    co_return *json;
  }
};

// The commands as the gateway builds them, or as the DOM connection reads them.
session::formats::Command open(const Uuid& id, const std::string& app, ApplicationMode mode) {
  return session::formats::ApplicationOpen{id, app, mode};
}
session::formats::Command input(const Uuid& id, Value command) { return session::formats::ApplicationInput{id, std::move(command)}; }
session::formats::Command detach(const Uuid& id) { return session::formats::ApplicationDetach{id}; }

TEST(session, ListsOpensForPageCaptureAndRoutesInput) {
  Fixture f;
  f.start();
  test_support::run(f.io, [&]() -> asio::awaitable<void> {
    f.handle->push(session::formats::DiscoverApps{false, kId2});
    auto list = co_await f.next();
    CO_ASSERT(list);
    EXPECT_EQ(list->dump(), R"({"applications":[{"dom":true,"id":")" + kChat +
                                R"(","pinned":false,"title":"Chat"},{"dom":false,"id":")" + kEditor +
                                R"(","pinned":false,"title":"editor"}],"catalog":")" + kU2 +
                                R"(","type":"stream-applications"})");

    f.handle->push(open(kId1, kChat, ApplicationMode::dom));
    auto connecting = co_await f.next();
    CO_ASSERT(connecting);
    EXPECT_EQ(connecting->dump(), R"({"id":")" + kU1 +
                                      R"(","message":{"message":"正在打开应用画面","state":"connecting","type":"state"},"type":"application-message"})");
    auto ready = co_await f.next();
    CO_ASSERT(ready);
    EXPECT_EQ(ready->dump(), R"({"id":")" + kU1 + R"(","message":{"applicationId":")" + kChat +
                                 R"(","dom":true,"mode":"dom","type":"application-ready"},"type":"application-message"})");
    EXPECT_EQ(f.script->discoveries, 1) << "the opening reuses the session's list";

    // Page input reaches the capture bare; other kinds are refused.
    f.handle->push(input(kId1, {{"type", "key"}, {"key", "a"}}));
    f.handle->push(input(kId1, {{"type", "application-open"}}));
    auto refused = co_await f.next();
    CO_ASSERT(refused);
    EXPECT_EQ(refused->dump(), R"({"id":")" + kU1 +
                                   R"(","message":{"message":"不支持的应用输入。","type":"error"},"type":"application-message"})");
    EXPECT_TRUE(co_await test_support::co_eventually([&] { return !f.script->capture_inputs.empty(); }));
    if (!f.script->capture_inputs.empty()) {
      EXPECT_EQ(f.script->capture_inputs[0], Value({{"type", "key"}, {"key", "a"}}));
    }

    // A stream id taken by another application; a command that does not read.
    f.handle->push(open(kId1, kEditor, ApplicationMode::stream));
    auto taken = co_await f.next();
    CO_ASSERT(taken);
    EXPECT_EQ(taken->dump(), R"({"id":")" + kU1 +
                                 R"(","message":{"message":"画面标识已被其他应用使用。","state":"offline","type":"state"},"type":"application-message"})");
    // Viewer messages that do not read are answered in their turn, after what was queued before them.
    session::push_viewer_message(*f.handle, Value{{"type", "application-open"}});
    session::push_viewer_message(*f.handle, Value{{"type", "nope"}, {"id", kU2}});
    auto unread = co_await f.next();
    CO_ASSERT(unread);
    EXPECT_EQ(unread->dump(), R"({"message":"missing field `id`","state":"offline","type":"state"})");
    auto unknown = co_await f.next();
    CO_ASSERT(unknown);
    EXPECT_EQ(unknown->dump(), R"({"id":")" + kU2 + R"(","message":{"message":"unknown variant `nope`, expected one of `discover-apps`, `application-open`, `application-input`, `application-detach`","type":"error"},"type":"application-message"})");

    // The desktop has no page mode; no helper runs for it.
    f.handle->push(open(kId2, std::string(session::desktop_application_id), ApplicationMode::dom));
    (void)co_await f.next();  // connecting
    auto no_dom = co_await f.next();
    CO_ASSERT(no_dom);
    EXPECT_EQ((*no_dom)["message"]["message"], "这个应用不支持 DOM 模式。");

    // Detached: input of the stream goes nowhere, a second detach is ignored.
    f.handle->push(detach(kId1));
    f.handle->push(detach(kId1));
    f.handle->push(input(kId1, {{"type", "key"}, {"key", "b"}}));
    auto quiet = co_await f.next(300ms);
    EXPECT_FALSE(quiet) << quiet->dump();
    EXPECT_TRUE(co_await test_support::co_eventually([&] { return f.script->capture_stopped; })) << "detaching stops the capture";
    EXPECT_EQ(f.script->capture_inputs.size(), 1u);
    co_await f.handle->shutdown();
  });
}

TEST(session, BusyCaptureRefusedOpeningTimeoutAndFailedListing) {
  Fixture f;
  f.start();
  f.script->capture_reads = 1;  // takes the operation, then stalls
  test_support::run(f.io, [&]() -> asio::awaitable<void> {
    f.handle->push(open(kId1, kChat, ApplicationMode::dom));
    (void)co_await f.next();
    auto ready = co_await f.next();
    CO_ASSERT(ready);
    EXPECT_EQ((*ready)["message"]["type"], "application-ready");
    // More than the capture's queue holds, in steps the session's own queue takes.
    int accepted = 0;
    for (int i = 0; i < 40; ++i) {
      if (f.handle->push(input(kId1, {{"type", "key"}, {"n", i}}))) ++accepted;
      if (i % 10 == 9) co_await test_support::yield(50);
    }
    auto busy = co_await f.next();
    CO_ASSERT(busy);
    EXPECT_EQ(busy->dump(), R"({"id":")" + kU1 +
                                R"(","message":{"message":"应用操作繁忙，请重试。","type":"error"},"type":"application-message"})");

    CO_ASSERT(accepted > 32);
    for (int i = 0; i < accepted - 33; ++i) {  // one refusal per input beyond the capture's 32
      auto again = co_await f.next();
      CO_ASSERT(again);
      EXPECT_EQ((*again)["message"]["message"], "应用操作繁忙，请重试。");
    }
    // A capture that refuses the opening without a message, then one that takes too long.
    f.script->capture_reads = 1000;
    f.script->capture_answer = Value{{"ok", false}};
    f.handle->push(open(kId2, kChat, ApplicationMode::dom));
    (void)co_await f.next();
    auto refused = co_await f.next();
    CO_ASSERT(refused);
    EXPECT_EQ((*refused)["id"], kU2);
    EXPECT_EQ((*refused)["message"], Value({{"type", "state"}, {"state", "offline"}, {"message", "应用画面接入失败，请重试。"}}));
    f.script->verify_hangs = true;
    f.handle->push(open(kId1, kChat, ApplicationMode::dom));
    (void)co_await f.next();
    auto late = co_await f.next();
    CO_ASSERT(late);
    EXPECT_EQ((*late)["message"]["message"], "应用画面准备超时，请重试。");

    f.script->discovery_fails = true;
    f.handle->push(session::formats::DiscoverApps{true, std::nullopt});
    auto failed = co_await f.next();
    CO_ASSERT(failed);
    EXPECT_EQ(failed->dump(), R"({"message":"无法查询已安装应用，请重试。","type":"error"})");
    co_await f.handle->shutdown();
  });
}

// An output as its maker told it, with the `type` of the message it carries.
std::string told(const session::Outbound& output) {
  if (const auto* listing = std::get_if<session::ListingAnswer>(&output))
    return "listing " + listing->message.value("type", "");
  if (const auto* other = std::get_if<session::OtherMessage>(&output)) return "other " + other->message.value("type", "");
  if (const auto* stream = std::get_if<session::StreamMessage>(&output))
    return "stream " + stream->stream.to_string() + " " + stream->message.value("message", Value::object()).value("type", "") +
           (stream->finishes ? " finishes" : " waits");
  return "binary";
}

// Outputs alike on the wire differ by their maker: the failed listing's
// "error" is the listing's answer, the "error" answering a viewer message that
// did not read is not; a stream's messages finish its request only when they
// say so.
TEST(session, EachOutputIsToldByItsMaker) {
  Fixture f;
  f.start();
  test_support::run(f.io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> outputs;
    auto take = [&](int n) -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) {
        auto output = co_await f.next_output();
        outputs.push_back(output ? told(*output) : "(none)");
      }
    };
    f.handle->push(open(kId1, kChat, ApplicationMode::dom));
    co_await take(2);
    f.handle->push(input(kId1, {{"type", "application-open"}}));
    co_await take(1);
    f.script->discovery_fails = true;
    f.handle->push(session::formats::DiscoverApps{true, std::nullopt});
    co_await take(1);
    session::push_viewer_message(*f.handle, Value{{"type", "discover-apps"}});
    session::push_viewer_message(*f.handle, Value{{"type", "nope"}, {"id", kU2}});
    co_await take(2);
    const std::vector<std::string> expected = {
        "stream " + kU1 + " state waits",  "stream " + kU1 + " application-ready finishes",
        "stream " + kU1 + " error finishes", "listing error",
        "other error",                     "stream " + kU2 + " error finishes",
    };
    EXPECT_EQ(outputs, expected);
    co_await f.handle->shutdown();
  });
}

TEST(session, EndsWhenTheOwnerDropsItsOutputsAndShutdownOfAnEndedSessionReturns) {
  Fixture f;
  f.start();
  test_support::run(f.io, [&]() -> asio::awaitable<void> {
    f.handle->push(open(kId1, kChat, ApplicationMode::dom));
    (void)co_await f.next();
    (void)co_await f.next();
    co_await f.handle->shutdown();
    EXPECT_TRUE(f.script->capture_stopped) << "the session's end stops its application tasks";
    co_await f.handle->shutdown();
  });
}

TEST(session, ARelativeDataFolderIsRefusedNotResolvedAgainstTheCurrentFolder) {
  Fixture f;
  f.start({chat_entry()}, "relative/data");
  test_support::run(f.io, [&]() -> asio::awaitable<void> {
    const std::tuple<Uuid, std::string, ApplicationMode> openings[] = {
        {kId1, std::string(session::desktop_application_id), ApplicationMode::stream}, {kId2, kChat, ApplicationMode::dom}};
    for (const auto& [stream, app, mode] : openings) {
      f.handle->push(open(stream, app, mode));
      (void)co_await f.next();  // connecting
      auto refused = co_await f.next();
      CO_ASSERT(refused);
      EXPECT_EQ((*refused)["message"]["message"], "数据目录无效，无法打开应用。") << app;
    }
    EXPECT_FALSE(std::filesystem::exists("relative")) << "nothing is created under the current folder";
    co_await f.handle->shutdown();
  });
}

}  // namespace
