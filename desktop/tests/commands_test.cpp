#include "desktop/runtime/commands.hpp"

#include <gtest/gtest.h>

#include "bridge/link/identity/device.hpp"
#include "bridge/link/tests/standin.hpp"
#include "desktop/runtime/autostart.hpp"
#include "desktop/runtime/product.hpp"
#include "desktop/tests/fixture.hpp"

namespace desktop_test {
// Its own namespace: the file shares its unit with the rest of the program.
namespace commands_cases {
namespace {

using common::json::Value;
using test_support::run;
namespace texts = desktop::texts;

const std::string kA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
const std::string kServer = "http://127.0.0.1:9";

Value parse(const std::string& text) { return common::json::parse_json_value(text).value(); }

class DesktopCommands : public DesktopFixture {
protected:
  // One invocation through the dispatcher, as the page makes it.
  asio::awaitable<common::Result<std::string>> invoke(const std::string& name, Value args = Value::object()) {
    using Answer = common::Result<std::string>;
    auto answer = std::make_shared<async::Oneshot<Answer>>(async::oneshot<Answer>());
    auto sender = std::make_shared<async::OneshotSender<Answer>>(std::move(answer->sender));
    const bool handled = desktop::runtime::invoke_handler(
        desktop_, name, args, [sender](Answer r) { (void)sender->send(std::move(r)); });
    if (!handled) co_return common::fail("(not handled)");
    auto got = co_await async::with_timeout(std::chrono::seconds(20), answer->receiver.recv());
    if (!got || !*got) co_return common::fail("(no reply)");
    co_return std::move(**got);
  }
  static std::string text(const common::Result<std::string>& r) { return r.ok() ? *r : "error: " + r.error().message(); }
};

TEST_F(DesktopCommands, NamesMatchExactly) {
  load();
  for (const char* name : {"Snapshot", "snapshot ", "quit", "", "startBridge"})
    EXPECT_FALSE(desktop::runtime::invoke_handler(desktop_, name, Value::object(), [](auto) {})) << name;
}

TEST_F(DesktopCommands, SmallCommandsAndTheirArgumentErrors) {
  load();
  run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(text(co_await invoke("accessibility_status")), "null");
    EXPECT_EQ(text(co_await invoke("request_accessibility")), "error: 此权限仅适用于 macOS。");
    EXPECT_EQ(text(co_await invoke("reveal_accessibility_app")), "error: 此权限仅适用于 macOS。");
    EXPECT_EQ(text(co_await invoke("hide_panel")), "null");
    EXPECT_EQ(shell_->hidden, 1);
    EXPECT_EQ(text(co_await invoke("quit_bridge")), "null");
    EXPECT_EQ(shell_->exits, std::vector<int>{0});

    EXPECT_EQ(text(co_await invoke("start_bridge")),
              "error: invalid args `server` for command `start_bridge`: missing required key server");
    EXPECT_EQ(text(co_await invoke("start_bridge", parse(R"({"server":5})"))),
              "error: invalid args `server` for command `start_bridge`: expected a string");
    EXPECT_EQ(text(co_await invoke("set_autostart", parse(R"({"enabled":"true"})"))),
              "error: invalid args `enabled` for command `set_autostart`: expected a boolean");
    EXPECT_FALSE(login_->enabled);
    EXPECT_EQ(text(co_await invoke("disconnect", parse(R"({"connectionId":"nope"})"))).rfind("error: invalid args `connectionId`", 0), 0u);

    EXPECT_EQ(text(co_await invoke("set_autostart", parse(R"({"enabled":true})"))), "true");
    EXPECT_EQ(text(co_await invoke("set_autostart", parse(R"({"enabled":true})"))), "true");
    login_->read_fails = true;
    EXPECT_EQ(text(co_await invoke("set_autostart", parse(R"({"enabled":false})"))), "error: 无法确认登录后启动设置");
    EXPECT_FALSE(login_->enabled);
    login_->change_fails = true;
    EXPECT_EQ(text(co_await invoke("set_autostart", parse(R"({"enabled":true})"))), "error: 无法修改登录后启动设置");
  }());
}

TEST_F(DesktopCommands, OpenersGetTheWorkspaceAddressAndTheDataFolder) {
  load("https://ov.example/");
  run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(text(co_await invoke("open_workspace")), "null");
    std::filesystem::remove_all(data_);
    EXPECT_EQ(text(co_await invoke("open_data")), "null");
    EXPECT_TRUE(std::filesystem::is_directory(data_));
    EXPECT_EQ(shell_->opened, (std::vector<std::string>{"https://ov.example/workspace", data_.string()}));
    shell_->open_fails = true;
    EXPECT_EQ(text(co_await invoke("open_workspace")), "error: 无法打开浏览器，请手动打开 Orvella 网页。");
    EXPECT_EQ(text(co_await invoke("open_data")), "error: 无法打开本地数据目录");
  }());
}

TEST_F(DesktopCommands, LaunchAtLoginWritesReadsBackAndRemovesTheAutostartEntry) {
  const auto entry = dir_ / "config" / "autostart" / "app.orvella.bridge.desktop";
  login_.reset();
  auto xdg = std::make_shared<desktop::XdgLaunchAtLogin>(entry, "/opt/orvella dir/orvella-bridge-desktop");
  desktop::runtime::LoadInputs in = inputs({.data_dir = data_});
  in.launch_at_login = xdg;
  desktop_ = Desktop::load(std::move(in)).value();
  run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(text(co_await invoke("set_autostart", parse(R"({"enabled":true})"))), "true");
    EXPECT_EQ(read(entry),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Orvella\n"
              "Exec=\"/opt/orvella dir/orvella-bridge-desktop\" --autostart\nTerminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    auto snap = co_await invoke("snapshot");
    EXPECT_TRUE(snap.ok() && snap->find(R"("autostart":true)") != std::string::npos);
    // An entry for another program is not ours.
    write(entry, "[Desktop Entry]\nExec=/usr/bin/other --autostart\n");
    EXPECT_FALSE(xdg->is_enabled().value());
    EXPECT_EQ(text(co_await invoke("set_autostart", parse(R"({"enabled":false})"))), "false");
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(text(co_await invoke("set_autostart", parse(R"({"enabled":false})"))), "false");
  }());
  EXPECT_EQ(desktop::exec_line("/a/b$c \"d\"%"), R"("/a/b\\$c \\"d\\"%%" --autostart)");
}

TEST_F(DesktopCommands, SnapshotBytesBeforeAndAfterAStart) {
  load();
  run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(text(co_await invoke("snapshot")),
              R"({"productName":"Orvella","server":"https://orvella.app","name":"这台电脑","version":"0.1.10",)"
              R"("autostart":false,"status":{"paired":false,"pairing":null,"connectionId":null,"service":"stopped",)"
              R"("error":null},"visible":false,"alwaysOnTop":true})");
    script_->connection = common::json::Uuid::parse(kA).value();
    EXPECT_EQ(text(co_await invoke("start_bridge", parse(R"({"server":"http://127.0.0.1:9/"})"))), "null");
    co_await agent_ready();
    shell_->visible = true;
    shell_->window = true;
    const std::string name = desktop_->state().name;
    EXPECT_EQ(text(co_await invoke("snapshot")),
              R"({"productName":"Orvella","server":"http://127.0.0.1:9","name":")" + name +
                  R"(","version":"0.1.10","autostart":false,"status":{"paired":false,"pairing":{"code":"abcdefghijklmnop","expiresAt":1},)"
                  R"("connectionId":")" + kA + R"(","service":"online","error":null},"visible":true,"alwaysOnTop":true})");
    EXPECT_EQ(text(co_await invoke("stop_bridge")), "null");
    shell_->window = false;
    EXPECT_EQ(text(co_await invoke("snapshot")),
              R"({"productName":"Orvella","server":"http://127.0.0.1:9","name":")" + name +
                  R"(","version":"0.1.10","autostart":false,"status":{"paired":false,"pairing":null,)"
                  R"("connectionId":null,"service":"stopped","error":null},"visible":false,"alwaysOnTop":false})");
    login_->read_fails = true;
    EXPECT_EQ(text(co_await invoke("snapshot")), "error: 无法读取登录后启动设置");
  }());
}

TEST_F(DesktopCommands, DisconnectOutcomes) {
  script_->connection = common::json::Uuid::parse(kA).value();
  load();
  run(io_, [&]() -> asio::awaitable<void> {
    const auto args = [](const std::string& id) { return parse(R"({"connectionId":")" + id + R"("})"); };
    EXPECT_EQ(text(co_await invoke("disconnect", args(kA))), "error: 该连接已结束，请刷新后重试。");  // not started
    EXPECT_TRUE((co_await desktop_->start(kServer)).ok());
    co_await agent_ready();
    EXPECT_EQ(text(co_await invoke("disconnect", args(kB))), "error: 该连接已结束，请刷新后重试。");
    EXPECT_EQ(text(co_await invoke("disconnect", args(kA))), "null");
    EXPECT_FALSE(status().connection_id);
    EXPECT_EQ(text(co_await invoke("disconnect", args(kA))), "error: 该连接已结束，请刷新后重试。");
    co_await desktop_->stop();

    // An agent that does not read its queue: four requests wait, a fifth is refused
    // at once, and the waiting ones give up after the bound.
    script_->serve_commands = false;
    script_->connection = common::json::Uuid::parse(kA).value();
    EXPECT_TRUE((co_await desktop_->start(kServer)).ok());
    co_await agent_ready();
    std::vector<std::shared_ptr<std::optional<std::string>>> waiting;
    for (int i = 0; i < 4; ++i) {
      auto slot = std::make_shared<std::optional<std::string>>();
      waiting.push_back(slot);
      desktop::runtime::invoke_handler(desktop_, "disconnect", args(kA),
                                       [slot](common::Result<std::string> r) { *slot = text(r); });
    }
    // The desktop's lock goes to its waiters in the order they asked: the fifth
    // request gets it after the four have queued theirs.
    EXPECT_EQ(text(co_await invoke("disconnect", args(kA))), "error: 暂时无法断开，请稍后重试。");
    co_await until([&] { return waiting.back()->has_value(); });
    for (auto& w : waiting) EXPECT_EQ(w->value_or("(none)"), "error: 暂时无法断开，请稍后重试。");

    // A stop while a request waits: the dropped request ends it.
    co_await desktop_->stop();
    script_->connection = common::json::Uuid::parse(kA).value();
    EXPECT_TRUE((co_await desktop_->start(kServer)).ok());
    co_await agent_ready();
    auto slot = std::make_shared<std::optional<std::string>>();
    desktop::runtime::invoke_handler(desktop_, "disconnect", args(kA),
                                     [slot](common::Result<std::string> r) { *slot = text(r); });
    // The stop takes the lock after the request has queued (the lock keeps the order).
    co_await desktop_->stop();
    co_await until([&] { return slot->has_value(); });
    EXPECT_EQ(slot->value_or("(none)"), "error: 该连接已结束，请刷新后重试。");

    // A hung agent aborted at the stop leaves a status that still names A.
    script_->hang = true;
    script_->connection = common::json::Uuid::parse(kA).value();
    EXPECT_TRUE((co_await desktop_->start(kServer)).ok());
    co_await agent_ready();
    co_await desktop_->stop();
    EXPECT_EQ(status().connection_id, script_->connection);
    EXPECT_EQ(text(co_await invoke("disconnect", args(kA))), "error: Orvella 未运行");
  }());
}

class DesktopUnpair : public DesktopCommands {
protected:
  bridge::link_test::StandIn service_;
};

TEST_F(DesktopUnpair, NeedsARunningPairedBridge) {
  load(service_.server());
  run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(text(co_await invoke("unpair")), "error: 这台电脑当前没有配对，请刷新后重试。");
    EXPECT_TRUE((co_await desktop_->start(service_.server())).ok());
    co_await agent_ready();
    EXPECT_EQ(text(co_await invoke("unpair")), "error: 这台电脑当前没有配对，请刷新后重试。");
    EXPECT_EQ(script_->started, 1);
    auto calls = co_await service_.control("GET", "/control/requests?path=/api/cli/v1/devices");
    EXPECT_EQ(calls.size(), 0u);
    co_await desktop_->stop();
  }());
}

TEST_F(DesktopUnpair, EveryServiceAnswerGivesItsSentenceAndTheBridgeRestarts) {
  script_->paired = true;
  load(service_.server());
  struct Row {
    std::string response;
    std::string reply;
  };
  const Row rows[] = {
      {R"({"status":200,"body":{"paired":false}})", "null"},
      {R"({"status":200,"body":{"paired":true}})", "error: 服务端未确认解除配对，请稍后重试。"},
      {R"({"status":200,"body":{}})", "error: 服务端未确认解除配对，请稍后重试。"},
      {R"({"status":200,"body":{"paired":null}})", "error: OV 设备协议格式无效"},
      {R"({"status":401,"body":{}})", "error: OV 拒绝设备认证，请检查设备身份所属环境（HTTP 401）"},
      {R"({"status":302,"headers":{"location":"http://127.0.0.1:9/"},"body":""})",
       "error: OV 请求被重定向，已拒绝携带凭据跳转（HTTP 302）"},
      {R"({"status":200,"headers":{"content-type":"text/html"},"body":"<p>"})",
       "error: OV 返回非 JSON 内容，请检查部署访问限制"},
  };
  run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await desktop_->start(service_.server())).ok());
    co_await agent_ready();
    int starts = 1;
    for (const auto& row : rows) {
      SCOPED_TRACE(row.response);
      (void)co_await service_.control("DELETE", "/control/requests");
      co_await service_.script("POST", "/api/cli/v1/devices", parse("[" + row.response + "]"));
      EXPECT_EQ(text(co_await invoke("unpair")), row.reply);
      EXPECT_EQ(script_->started, ++starts);
      EXPECT_TRUE(desktop_->state().running);
      auto calls = co_await service_.control("GET", "/control/requests?path=/api/cli/v1/devices");
      EXPECT_EQ(calls.size(), 1u);
    }
    co_await desktop_->stop();
  }());
  // What the service saw on the last call.
  const auto identity = bridge::identity::Identity::from_json(read(data_ / "identity" / "device.json")).value();
  run(io_, [&]() -> asio::awaitable<void> {
    auto calls = co_await service_.control("GET", "/control/requests?path=/api/cli/v1/devices");
    if (calls.size() != 1u) {
      ADD_FAILURE() << "no call";
      co_return;
    }
    const auto& call = calls[0];
    EXPECT_EQ(call["method"], "POST");
    EXPECT_EQ(call["headers"]["authorization"], "Bearer " + identity.secret.reveal());
    EXPECT_EQ(call["headers"]["content-type"], "application/json");
    EXPECT_EQ(call["body"], R"({"type":"unpair","id":")" + identity.id.to_string() + R"("})");
  }());
}

TEST_F(DesktopUnpair, AnExitDuringTheRequestLeavesTheBridgeStopped) {
  script_->paired = true;
  load(service_.server());
  run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await desktop_->start(service_.server())).ok());
    co_await agent_ready();
    co_await service_.script("POST", "/api/cli/v1/devices", parse(R"([{"status":200,"body":{"paired":false},"delayMs":300}])"));
    auto ex = co_await asio::this_coro::executor;
    auto unpairing = async::spawn(ex, invoke("unpair"));
    // The unpair has stopped the bridge and waits for the service's answer (300 ms).
    co_await until([&] { return !desktop_->state().running; });
    desktop_->exiting = true;
    auto r = co_await unpairing.join();
    EXPECT_EQ(text(r), "error: Orvella 正在退出。");
    EXPECT_FALSE(desktop_->state().running);
  }());
}

}  // namespace
}  // namespace commands_cases
}  // namespace desktop_test
