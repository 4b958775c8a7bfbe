// The desktop's sessions behind the service stand-in's device-command
// connection, under Xvfb: the application list from XDG desktop-entry
// fixtures, a stream-mode opening with the real host sidecar (window-stream
// and ready), and resizes routed to the task of that window: fitted, stale,
// unreadable (answered at once) and fitted again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bridge/link/tests/agent_rig.hpp"
#include "bridge/link/tests/doubles.hpp"
#include "bridge/link/tests/standin.hpp"
#include "bridge/sources/query_runner.hpp"
#include "bridge/sources/host_sidecar.hpp"
#include "bridge/workspace/session_windows/app_list.hpp"
#include "bridge/workspace/sessions/session.hpp"
#include "tests/support/co_assert.hpp"
#include "common/async/timer.hpp"
#include "common/core/random.hpp"
#include "tests/support/require.hpp"

namespace bridge {
namespace {

namespace fs = std::filesystem;
namespace async = common::async;
using namespace link_test;
using namespace std::chrono_literals;

Value parse(const std::string& text) { return common::json::parse_json_value(text).value(); }

const std::string kS1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kTitle = "Orvella Session Probe";

std::string rid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}
Value request(int n, const std::string& command) {
  return parse(R"({"requestId":")" + rid(n) + R"(","command":)" + command + "}");
}
Value waiting_for(int n) {
  Value v = Value::object();
  v["requestId"] = rid(n);
  return v;
}
// The "result" of the reply to request n on the newest connection.
Value result_of(const Value& state, int n) {
  for (const auto& r : state["connections"].back()["replies"]) {
    auto v = common::json::parse_json_value(r["text"].get<std::string>());
    if (v.ok() && v->value("requestId", "") == rid(n)) return (*v)["result"];
  }
  return Value();
}

class SessionsThroughTheService : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = service_.dir() / ("sessions-" + common::random::hex(6));
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "share/applications");
    fs::create_directories(dir_ / "none");
    fs::create_directories(dir_ / "bin");
    // The host under a name of its own, so that hosts of other tests do not count as started by hand.
    host_ = dir_ / "bin" / ("OrvellaHostS" + common::random::hex(2));
    fs::copy_file(ORVELLA_HOST_PROGRAM, host_);
    desktop_file_ = dir_ / "share/applications/orvella-probe.desktop";
    std::ofstream(desktop_file_) << "[Desktop Entry]\nType=Application\nName=" << kTitle << "\nExec=" << ORVELLA_TEST_WINDOWS
                                 << " \"title=" << kTitle << ";class=probe.Probe\"\n";
    for (const char* name : {"HOME", "USER", "XDG_DATA_HOME", "XDG_DATA_DIRS", tandry::origin_variable,
                             "ORVELLA_TEST_WINDOWS_HOLD"}) {
      const char* v = std::getenv(name);
      saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("USER", "alice", 1);
    // The launched probe keeps its window although it starts with stdin closed.
    ::setenv("ORVELLA_TEST_WINDOWS_HOLD", "1", 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "share").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir_ / "none").c_str(), 1);
    ::setenv(tandry::origin_variable, ("https://127.0.0.1:" + std::to_string(service_.https_port())).c_str(), 1);
    saved_query_ = platform::query_settings();
    platform::query_settings().helper = ORVELLA_QUERY_HELPER;
  }
  void TearDown() override {
    agent_.end(io_);
    for (auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    platform::query_settings() = saved_query_;
  }

  void start() {
    auto settings = std::make_shared<session::SessionSettings>();
    settings->host_program = host_;
    auto starter = std::make_shared<session::Starter>(io_.get_executor(), settings);
    agent_.start(io_, service_, dir_ / "data", {}, starter, std::make_shared<FakeDomServer>());
  }

  // The result of the reply to request n, waiting up to `total` in steps the control API allows.
  asio::awaitable<Value> answer(int n, std::chrono::seconds total) {
    const auto until = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < until) {
      Value conditions = waiting_for(n);
      conditions["timeoutMs"] = 45000;
      auto state = co_await service_.control("POST", "/control/desktop/wait", conditions);
      if (!state.is_object()) break;
      if (!state.value("timedOut", true)) co_return result_of(state, n);
    }
    ADD_FAILURE() << "no reply to request " << n;
    co_return Value();
  }

  asio::awaitable<void> stop() {
    const bool stopped = co_await agent_.stop(30s);
    EXPECT_TRUE(stopped) << "agent did not stop";
  }

  asio::io_context io_;
  StandIn service_;
  fs::path dir_, host_, desktop_file_;
  platform::QuerySettings saved_query_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  AgentRig agent_;
};

TEST_F(SessionsThroughTheService, DiscoverOpenAWindowStreamAndResizeIt) {
  if (std::getenv("DISPLAY") == nullptr) ORVELLA_SKIP_UNLESS_REQUIRED("no X display: run under tests/rig/with-xvfb");
  start();
  test_support::run(io_, [&]() -> asio::awaitable<void> {
    co_await service_.wait(parse(R"({"connections":1})"));

    // The list: our fixture with its stable id.
    const std::string id =
        stream_apps::stream_app_id(stream_apps::ApplicationKind::shortcut, desktop_file_.string());
    co_await service_.send(request(1, R"({"type":"discover","refresh":false})"));
    auto listed = co_await answer(1, 60s);
    CO_ASSERT(listed.contains("messages") && listed["messages"].size() == 1);
    const Value& list = listed["messages"][0];
    EXPECT_EQ(list["type"], "stream-applications");
    EXPECT_EQ(list["catalog"], rid(1));
    EXPECT_EQ(list["applications"], parse(R"([{"dom":false,"id":")" + id + R"(","pinned":false,"title":")" + kTitle + R"("}])"));

    // Stream mode: launched from our list, the sidecar started, its window awaited, bound and pinned.
    co_await service_.send(request(2, R"({"type":"open","id":")" + kS1 + R"(","applicationId":")" + id + R"("})"));
    auto opened = co_await answer(2, 150s);
    CO_ASSERT(opened.contains("messages"));
    if (opened["messages"].size() != 4) ADD_FAILURE() << opened.dump();
    const Value& messages = opened["messages"];
    CO_ASSERT(messages.size() == 4);
    for (const auto& m : messages) EXPECT_EQ(m["id"], kS1);
    EXPECT_EQ(messages[0]["message"], parse(R"({"message":"正在打开应用画面","state":"connecting","type":"state"})"));
    EXPECT_EQ(messages[1]["message"], parse(R"({"message":"正在等待应用窗口","state":"connecting","type":"state"})"));
    const Value& stream = messages[2]["message"];
    EXPECT_EQ(stream["type"], "window-stream");
    const std::string url = stream.value("url", "");
    EXPECT_EQ(url.rfind("https://127.0.0.1:" + std::to_string(service_.https_port()) + "/", 0), 0u) << url;
    EXPECT_NE(url.find("mode=app"), std::string::npos) << url;
    EXPECT_NE(url.find("window=window%3A"), std::string::npos) << url;
    CO_ASSERT(stream.contains("resize"));
    const std::string window = stream["resize"].value("window", "");
    EXPECT_EQ(window.rfind("window:", 0), 0u);
    EXPECT_EQ(messages[3]["message"], parse(R"({"applicationId":")" + id + R"(","dom":false,"mode":"stream","type":"application-ready"})"));

    // The resize goes to the task that holds the window.
    const std::string resize_stream = stream["resize"].value("stream", "");
    // Request `n`: the viewer's resize-window of the opened stream.
    auto resize = [&](int n, int sequence, int width, int height) -> asio::awaitable<void> {
      co_await service_.send(request(n, R"({"type":"input","id":")" + kS1 + R"(","applicationId":")" + id +
                                          R"(","command":{"type":"resize-window","stream":")" + resize_stream +
                                          R"(","sequence":)" + std::to_string(sequence) + R"(,"width":)" +
                                          std::to_string(width) + R"(,"height":)" + std::to_string(height) + "}}"));
    };
    co_await resize(3, 1, 640, 480);
    auto resized = co_await answer(3, 30s);
    CO_ASSERT(resized.contains("messages") && resized["messages"].size() == 1);
    const Value& fitted = resized["messages"][0]["message"];
    EXPECT_EQ(fitted["type"], "window-resized");
    EXPECT_EQ(fitted["stream"], resize_stream);
    EXPECT_EQ(fitted["result"], parse(R"({"height":480,"status":"resized","width":640})")) << fitted.dump();

    // A stale sequence is refused by the same task.
    co_await resize(4, 1, 640, 480);
    auto stale = co_await answer(4, 30s);
    CO_ASSERT(stale.contains("messages") && stale["messages"].size() == 1);
    EXPECT_EQ(stale["messages"][0]["message"]["result"], parse(R"({"message":"尺寸请求已失效。","status":"failed"})"));

    // A resize that does not read is answered at once with what was wrong, and the next one is served.
    co_await resize(5, 2, -640, 480);
    auto unreadable = co_await answer(5, 30s);
    CO_ASSERT(unreadable.contains("messages") && unreadable["messages"].size() == 1);
    EXPECT_EQ(unreadable["messages"][0]["id"], kS1);
    EXPECT_EQ(unreadable["messages"][0]["message"],
              parse(R"({"result":{"message":"invalid value: integer `-640`, expected u32","status":"failed"},"sequence":2,"stream":")" +
                    resize_stream + R"(","type":"window-resized"})"));
    co_await resize(6, 2, 800, 600);
    auto next = co_await answer(6, 30s);
    CO_ASSERT(next.contains("messages") && next["messages"].size() == 1);
    const Value& refitted = next["messages"][0]["message"];
    EXPECT_EQ(refitted["type"], "window-resized");
    EXPECT_EQ(refitted["sequence"], 2);
    EXPECT_EQ(refitted["result"], parse(R"({"height":600,"status":"resized","width":800})")) << refitted.dump();

    co_await stop();
  }, 240s);
}

}  // namespace
}  // namespace bridge
