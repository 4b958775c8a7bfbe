// The main-process inspector against a real Node inspector: an Electron-like
// main process (node --inspect with a stub "electron" module) verified by the
// real platform helper, its dialogs answered through the page-event handler,
// the control commands and the teardown. The test program runs in a PID
// namespace of its own, so the helper sees only the node process it starts.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "bridge/sources/devtools/main_inspector.hpp"
#include "bridge/sources/devtools/native_routing.hpp"
#include "bridge/sources/devtools/teardown.hpp"
#include "bridge/sources/query_runner.hpp"
#include "bridge/sources/tests/native_rig.hpp"
#include "bridge/sources/tests/page_rig.hpp"
#include "tests/support/devtools_peer.hpp"

namespace page_rig {
namespace {

namespace cdp = bridge::cdp;
namespace dom = bridge::dom;
namespace inspector = bridge::inspector;
namespace native = bridge::native;
namespace native_dialogs = bridge::native_dialogs;
namespace platform = bridge::platform;

const std::string target_id = "5D1F9A0C2B3E4F60718293A4B5C6D7E8";

bridge::applications::formats::CatalogEntry node_entry() {
  return {"node-app", "Node app", "node", ".*", {}, {}, "", std::nullopt, std::nullopt};
}

// Waits (bounded, on the coroutine's executor) until `done` holds.
awaitable<bool> until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + test_support::scaled(limit);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// The main process, its stdout lines read on a thread of their own.
class App {
public:
  App() {
    port = test_support::free_loopback_port();
    do inspector_port = test_support::free_loopback_port();
    while (inspector_port == port);
    std::filesystem::create_directories(profile.path());
    const std::string dir = ORVELLA_NATIVE_DIR "/main-process";
    child.emplace(test_support::start_service(
        {.argv = {"node", "--inspect=127.0.0.1:" + std::to_string(inspector_port), dir + "/app.js",
                  "--remote-debugging-port=" + std::to_string(port), "--user-data-dir=" + profile.path().string()},
         .env = {{"NODE_PATH", dir + "/modules"}, {"OV_TEST_TARGET", target_id}}}));
    reader = std::thread([this, fd = child->take_stdout()]() mutable {
      std::FILE* in = ::fdopen(fd.release(), "r");
      char* line = nullptr;
      std::size_t size = 0;
      for (ssize_t n; (n = ::getline(&line, &size, in)) > 0;) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line, n > 0 && line[n - 1] == '\n' ? n - 1 : n);
      }
      std::free(line);
      std::fclose(in);
    });
  }
  ~App() {
    child.reset();
    if (reader.joinable()) reader.join();
  }

  // Opens a dialog; gives the process's answer (within the limit).
  void open(std::uint64_t id, const char* window, const char* options) {
    const std::string w = window ? "\"" + std::string(window) + "\"" : "null";
    must(child->write_line("{\"id\":" + std::to_string(id) + ",\"window\":" + w + ",\"options\":" + options + "}"),
         "write");
  }
  awaitable<Value> answer(std::uint64_t id) {
    std::optional<Value> found;
    const auto seen = [&] {
      std::lock_guard lock(mutex);
      for (const auto& line : lines) {
        const Value v = json(line);
        if (v.value("id", std::uint64_t{0}) == id) found = v;
      }
      return found.has_value();
    };
    if (!co_await until(seen)) throw std::runtime_error("the process gave no answer " + std::to_string(id));
    co_return found->contains("result") ? found->at("result") : *found;
  }

  std::uint16_t port = 0;
  std::uint16_t inspector_port = 0;
  test_support::ScratchDir profile{"main-process-profile"};
  std::optional<test_support::ChildService> child;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::thread reader;
};

// The process as the real helper sees it.
awaitable<platform::Process> verified() {
  platform::query_settings().helper = ORVELLA_QUERY_HELPER;
  auto observed = co_await platform::verify_application(node_entry());
  const auto observation = must(std::move(observed), "verification");
  if (!observation.process) throw std::runtime_error("the helper found no process: " + observation.reason);
  co_return *observation.process;
}

// The next request the main process's hooks send.
awaitable<native_dialogs::NativeRequest> next_request(inspector::MainInspector& main) {
  for (;;) {
    auto next = co_await common::async::with_timeout(std::chrono::seconds(10), cdp::next_event(*main.session));
    if (!next || !*next) throw std::runtime_error("no request came from the main process");
    if ((*next)->method != "Runtime.bindingCalled") continue;
    auto parsed = native_dialogs::parse_request(main.requests, (*next)->params);
    auto request = must(std::move(parsed), "main-process request");
    if (request) co_return std::move(*request);
  }
}

// A page state on the scripted peer (the page itself is not needed): its
// recorder stops when asked, every other command is answered.
test_support::DevToolsPeer page_peer() {
  using Entry = test_support::DevToolsPeer::Entry;
  const Entry stopped = {{"reply", {{"result", {{"type", "boolean"}, {"value", true}}}}}};
  return test_support::DevToolsPeer(Entry{
      {"ws",
       {{"/devtools/page/*",
         {{"commands", {{"Runtime.evaluate", Entry::array({stopped})}, {"*", Entry::array({Entry{{"reply", Entry::object()}}})}}}}}}}});
}

awaitable<PageState> page_with(const test_support::DevToolsPeer& peer, inspector::MainInspector main,
                               std::filesystem::path uploads_root) {
  auto session = co_await cdp::connect_page(peer.ws("/devtools/page/" + target_id));
  PageState page{.session = must(std::move(session), "page session"), .address = peer.ws("/devtools/page/" + target_id),
                 .stream = capture_stream};
  page.native.emplace(native::NativeRequests::for_page("chatgpt", "F", target_id), std::move(uploads_root));
  page.native->main_inspector = std::move(main);
  page.active = true;
  co_return page;
}

class MainProcess : public ::testing::Test {
protected:
  void run(const std::function<awaitable<void>()>& body) { test_support::run(io, body, std::chrono::seconds(90)); }

  asio::io_context io;
  App app;
  test_support::ScratchDir uploads{"main-process-uploads"};
};

constexpr const char* images = R"({"properties":["openFile","multiSelections"],"filters":[{"name":"i","extensions":["png",".jpg"]}]})";

// An owner dialog reaches the viewer as an upload through the handler; the
// uploaded file is the dialog's answer. The teardown then gives the process
// its own dialog back.
TEST_F(MainProcess, AnOwnerDialogIsAnsweredWithTheUploadedFile) {
  run([&]() -> awaitable<void> {
    const platform::Process process = co_await verified();
    EXPECT_EQ(process.port, app.port);
    EXPECT_EQ(process.inspector, app.inspector_port);
    EXPECT_EQ(process.pid, static_cast<std::uint32_t>(app.child->pid()));
    auto attached = co_await inspector::attach_main_process(target_id, node_entry(), process);
    auto peer = page_peer();
    PageState page = co_await page_with(peer, must(std::move(attached), "attach"), uploads.path());

    app.open(1, "owner", images);
    auto& main = *page.native->main_inspector;
    native_dialogs::NativeRequest request = co_await next_request(main);
    CO_ASSERT(std::holds_alternative<native_dialogs::FileRequest>(request));
    const auto& asked = std::get<native_dialogs::FileRequest>(request).options;
    EXPECT_TRUE(asked.multiple);
    EXPECT_EQ(asked.accept, ".png,.jpg");

    dom::MainProcessItem item{std::move(request)};
    auto handled = co_await dom::handle_page_event(page, std::move(item));
    const auto open = must(std::move(handled), "main-process item");
    CO_ASSERT(open.has_value());
    EXPECT_EQ((*open)["event"], "open");
    EXPECT_EQ((*open)["options"], json(R"({"accept":".png,.jpg","multiple":true})"));
    const std::vector<std::pair<std::string, std::string>> files = {{"a.png", "\x89PNG"}};
    const Uuid viewer = *Uuid::parse((*open)["id"].get<std::string>());
    const Messages done = co_await upload(page, viewer, files);
    CO_ASSERT(!done.empty());
    EXPECT_EQ(done.back()["ok"], true) << common::json::write(done);

    const Value result = co_await app.answer(1);
    EXPECT_EQ(result["canceled"], false);
    CO_ASSERT(result["filePaths"].size() == 1u);
    EXPECT_TRUE(result["filePaths"][0].get<std::string>().starts_with(uploads.path().string())) << result;
    EXPECT_TRUE(page.native->started.empty());

    co_await dom::detach_capture(std::move(page));
    app.open(2, "owner", images);
    EXPECT_EQ(co_await app.answer(2), json(R"({"canceled":true,"filePaths":[],"native":true})"))
        << "the teardown disposed the dialog hook";
  });
}

// Which dialogs go to the hooks, with which options; the lease lapses when the
// process's clock moves past it.
TEST_F(MainProcess, DialogsOfTheOwnerGoToTheHooksUntilTheLeaseLapses) {
  run([&]() -> awaitable<void> {
    const platform::Process process = co_await verified();
    auto attached = co_await inspector::attach_main_process(target_id, node_entry(), process);
    inspector::MainInspector main = must(std::move(attached), "attach");
    const Value native_answer = json(R"({"canceled":true,"filePaths":[],"native":true})");

    app.open(1, "owner", R"({"filters":[{"extensions":["txt","*"]}]})");
    native_dialogs::NativeRequest any = co_await next_request(main);
    const auto& file = std::get<native_dialogs::FileRequest>(any);
    EXPECT_EQ(file.options.accept, "");
    EXPECT_FALSE(file.options.multiple);
    Value paths = Value::array();
    paths.push_back("/home/u/a.png");
    auto finished = co_await native::finish_request(*main.session, main.requests, file.id, native::NativeRequestKind::file, paths);
    must(std::move(finished), "finish");
    EXPECT_EQ(co_await app.answer(1), json(R"({"canceled":false,"filePaths":["/home/u/a.png"]})"));

    app.open(2, "other", images);
    EXPECT_EQ(co_await app.answer(2), native_answer);
    app.open(3, nullptr, images);
    EXPECT_EQ(co_await app.answer(3), native_answer);
    for (const auto& event : main.session->take_events()) EXPECT_NE(event.method, "Runtime.bindingCalled");

    app.open(4, "owner", R"({"properties":["openDirectory"],"defaultPath":"/srv"})");
    native_dialogs::NativeRequest folder = co_await next_request(main);
    const auto& directory = std::get<native_dialogs::DirectoryRequest>(folder);
    EXPECT_FALSE(directory.options.multiple);
    EXPECT_EQ(directory.options.default_path, "/srv");
    auto cancelled = co_await native::finish_request(*main.session, main.requests, directory.id,
                                                     native::NativeRequestKind::directory, Value::array());
    must(std::move(cancelled), "finish folder");
    EXPECT_EQ(co_await app.answer(4), json(R"({"canceled":true,"filePaths":[]})"));

    // Renewed, the hook stays; once the clock passes the lease, it is gone.
    auto renewed = co_await cdp::evaluate(
        *main.session, "!!globalThis.__ovFileDialogHook?.renew && (globalThis.__ovFileDialogHook.renew(),true)");
    EXPECT_EQ(must(std::move(renewed), "renew"), true);
    must(app.child->write_line(R"({"advance":16000})"), "advance");
    // The hook checks its lease once a second.
    bool gone = false;
    const auto end = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(5));
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!gone && std::chrono::steady_clock::now() < end) {
      auto kind = co_await cdp::evaluate(*main.session, "typeof globalThis.__ovFileDialogHook");
      gone = must(std::move(kind), "hook") == "undefined";
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(gone);
    app.open(5, "owner", images);
    EXPECT_EQ(co_await app.answer(5), native_answer);
    co_await inspector::dispose_dialog_hook(main);
    EXPECT_FALSE(main.session);
  });
}

// A request shown to the viewer cannot be completed once the inspector's
// session is gone; when its connection ends, the viewer is told and the
// inspector is dropped.
TEST_F(MainProcess, AnEndedInspectorIsDisposedAndItsRequestsRefused) {
  run([&]() -> awaitable<void> {
    const platform::Process process = co_await verified();
    auto attached = co_await inspector::attach_main_process(target_id, node_entry(), process);
    auto peer = page_peer();
    PageState page = co_await page_with(peer, must(std::move(attached), "attach"), uploads.path());
    app.open(1, "owner", images);
    native_dialogs::NativeRequest request = co_await next_request(*page.native->main_inspector);
    dom::MainProcessItem shown{request};
    auto opened = co_await dom::handle_page_event(page, std::move(shown));
    must(std::move(opened), "shown");
    const Uuid id = std::get<native_dialogs::FileRequest>(request).id;
    Value paths = Value::array();

    // The inspector is still held, but its session is gone.
    inspector::MainInspector held = std::move(*page.native->main_inspector);
    co_await inspector::dispose_dialog_hook(held);
    page.native->main_inspector = std::move(held);
    auto closed = co_await native_dialogs::complete_request(*page.native, page.session, id, native::NativeRequestKind::file, paths);
    CO_ASSERT(!closed);
    EXPECT_EQ(closed.error().message(), "main inspector closed");

    dom::MainProcessItem ended;
    auto handled = co_await dom::handle_page_event(page, std::move(ended));
    EXPECT_EQ(must(std::move(handled), "ended"),
              json(R"({"message":"原生选择连接已断开，DOM 画面仍可使用。","type":"error"})"));
    EXPECT_FALSE(page.native->main_inspector);
    EXPECT_EQ(co_await app.answer(1), json(R"({"canceled":true,"filePaths":[]})")) << "the pick got its empty answer";
    auto late = co_await native_dialogs::complete_request(*page.native, page.session, id, native::NativeRequestKind::file, paths);
    CO_ASSERT(!late);
    EXPECT_EQ(late.error().message(), "主进程选择请求已失效。");
    co_await dom::detach_capture(std::move(page));
  });
}

// A platform check that always reports `process`, counting its calls.
bridge::applications::Verifier platform_says(platform::Process process, int* calls) {
  return [process, calls](const bridge::applications::formats::CatalogEntry&) -> awaitable<common::Result<platform::Observation>> {
    ++*calls;
    platform::Observation seen;
    seen.installed = seen.running = true;
    seen.process = process;
    co_return seen;
  };
}

// Refusals: no inspector port fails before any query; a process whose pid is
// not the launched one is left without hooks.
TEST_F(MainProcess, AttachmentRefusesWhatIsNotTheLaunchedProcess) {
  run([&]() -> awaitable<void> {
    const platform::Process process = co_await verified();
    int calls = 0;
    platform::Process without = process;
    without.inspector.reset();
    inspector::AttachSettings counting;
    counting.verify = platform_says(without, &calls);
    auto refused = co_await inspector::attach_main_process(target_id, node_entry(), without, counting);
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().message(), "原生目录与文件入口需要主进程调试，请正常退出应用后从 OV 打开。");
    EXPECT_EQ(calls, 0);

    // The platform agrees with a record whose pid is not the process's own.
    platform::Process other = process;
    other.pid += 1;
    inspector::AttachSettings scripted;
    scripted.verify = platform_says(other, &calls);
    auto mismatch = co_await inspector::attach_main_process(target_id, node_entry(), other, scripted);
    CO_ASSERT(!mismatch);
    EXPECT_EQ(mismatch.error().message(), "main inspector process mismatch");
    app.open(1, "owner", images);
    EXPECT_EQ(co_await app.answer(1), json(R"({"canceled":true,"filePaths":[],"native":true})"));

    // The process itself attaches afterwards: the refused session was closed.
    auto attached = co_await inspector::attach_main_process(target_id, node_entry(), process);
    inspector::MainInspector main = must(std::move(attached), "attach after the refusals");
    co_await inspector::dispose_dialog_hook(main);
  });
}

}  // namespace
}  // namespace page_rig
