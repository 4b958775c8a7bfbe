// Hook leases against headless Chromium: counting stand-ins for the three
// hooks (the page's main world, its preload world, and a second tab standing
// in for the main process), renewed, reinstalled and expired as the renewal
// step does; the main-process source; an external link that cannot open.
#include <gtest/gtest.h>

#include <fstream>

#include "bridge/sources/devtools/native_hooks.hpp"
#include "bridge/sources/devtools/native_routing.hpp"
#include "bridge/sources/tests/page_rig.hpp"
#include "bridge/workspace/capture/context.hpp"
#include "bridge/workspace/capture/leases.hpp"
#include "bridge/workspace/capture/tests/entries.hpp"
#include "common/async/channel.hpp"
#include "tests/support/scratch_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace capture = bridge::application_capture;
namespace cdp = bridge::cdp;
namespace native = bridge::native;
using boost::asio::awaitable;
using common::json::Uuid;
using common::json::Value;
using page_rig::capture_stream;
using page_rig::eval;
using page_rig::must;

const Uuid file_request = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid menu_request = *Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");

constexpr std::string_view main_world_hooks =
    "window.calls = {files: 0, dispose: 0}; window.filesAnswer = true;"
    "globalThis.__ovChatGptFilesHook = {renew() { calls.files++; return filesAnswer; }, dispose() { calls.dispose++; }};"
    "true";
constexpr std::string_view preload_hooks =
    "globalThis.calls = {external: 0, finished: [], menus: []};"
    "globalThis.__ovChatGptExternalHook = {renew() { calls.external++; },"
    "  finish(id, ok) { calls.finished.push([id, ok]); return true; }};"
    "globalThis.__ovMenuRequests = {finish(id, v) { calls.menus.push([id, v]); return true; }};"
    "true";
constexpr std::string_view main_process_hooks =
    "globalThis.calls = {dialog: 0, files: []};"
    "globalThis.__ovFileDialogHook = {renew() { calls.dialog++; }};"
    "globalThis.__ovNativeFiles = {finish(id, v) { calls.files.push([id, v]); return true; }};"
    "true";

// The default context announced among `events`.
std::uint64_t main_world(const std::vector<cdp::Event>& events) {
  for (const auto& e : events)
    if (e.method == "Runtime.executionContextCreated" &&
        e.params.at("context").at("auxData").value("isDefault", false))
      return e.params.at("context").at("id").get<std::uint64_t>();
  throw std::runtime_error("no main world context");
}
std::vector<cdp::Event> events_of(const bridge::dom::PageState& page) {
  std::vector<cdp::Event> out;
  for (const auto& item : page.page_events)
    if (const auto* e = std::get_if<bridge::dom::EventItem>(&item)) out.push_back(e->event);
  return out;
}

class LeasesPage : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test_support::chromium_installed()) ORVELLA_SKIP_UNLESS_REQUIRED("no Chromium at /usr/lib/chromium/chromium");
    browser.start();
  }

  // The context (with its DevTools sessions) is released while the loop still
  // runs, so that nothing it owns outlives the io_context.
  void run(const std::function<awaitable<void>()>& body) {
    test_support::run(
        io,
        [&]() -> awaitable<void> {
          co_await body();
          context.reset();
        },
        std::chrono::seconds(90));
  }

  asio::io_context io;
  std::shared_ptr<capture::CaptureSettings> settings = std::make_shared<capture::CaptureSettings>();
  std::unique_ptr<capture::CaptureContext> context;
  std::uint64_t main_context = 0;   // the page's main world
  std::uint64_t preload = 0;        // its "Electron Isolated Context"
  std::uint64_t process_context = 0;  // the stand-in main process's

  // A page with the stand-in hooks, its native state naming their contexts,
  // and a second tab as its main-process inspector.
  awaitable<void> hooked_page(bool with_native = true) {
    const std::string address = co_await page_rig::open_tab(browser);
    auto page = co_await page_rig::attach(address, capture_stream);
    main_context = main_world(events_of(page));
    page.page_events.clear();
    auto tree = co_await cdp::command(page.session, "Page.getFrameTree", Value::object());
    const std::string frame = must(std::move(tree), "frame tree").at("frameTree").at("frame").at("id");
    Value world{{"frameId", frame}, {"worldName", "Electron Isolated Context"}};
    auto created = co_await cdp::command(page.session, "Page.createIsolatedWorld", std::move(world));
    preload = must(std::move(created), "isolated world").at("executionContextId").get<std::uint64_t>();
    co_await eval(page.session, std::string(main_world_hooks));
    auto installed = co_await native::evaluate_preload(page.session, preload, preload_hooks);
    must(std::move(installed), "preload hooks");

    const std::string process_address = co_await page_rig::open_tab(browser);
    auto connected = co_await cdp::connect_page(process_address, test_support::browser_limits());
    auto process = must(std::move(connected), "main process stand-in");
    auto enabled = co_await cdp::command(process, "Runtime.enable", Value::object());
    must(std::move(enabled), "Runtime.enable");
    process_context = main_world(process.take_events());
    co_await eval(process, std::string(main_process_hooks));

    if (with_native) {
      auto requests = native::NativeRequests::for_page("chatgpt", frame, "target");
      requests.main_context = main_context;
      requests.hook_context = preload;
      requests.attachment_hook_active = true;
      page.native.emplace(std::move(requests), page_rig::uploads_root());
      page.native->main_inspector =
          bridge::inspector::MainInspector{native::NativeRequests::for_main_process("target", process_context),
                                           std::move(process)};
    } else {
      co_await cdp::close(std::move(process));
    }
    context = std::make_unique<capture::CaptureContext>(bridge::applications::formats::CatalogEntry{.id = "chatgpt"},
                                                        page_rig::uploads_root(), "",
                                                        bridge::window_observer::spawn(io.get_executor()), settings);
    context->page = std::move(page);
  }

  bridge::dom::PageState& page() { return *context->page; }
  bridge::native_dialogs::NativeDialogs& hooks() { return *page().native; }
  cdp::CdpSession& process() { return *hooks().main_inspector->session; }
  awaitable<Value> in_preload(std::string_view expression) {
    auto value = co_await native::evaluate_preload(page().session, preload, expression);
    co_return must(std::move(value), expression);
  }

  page_rig::Browser browser;
};

TEST_F(LeasesPage, EachHookIsRenewedInItsOwnContextAndAReplacedFilesHookReinstalled) {
  run([&]() -> awaitable<void> {
    co_await hooked_page();
    auto renewed = co_await capture::renew_hooks(*context);
    CO_ASSERT(renewed.ok());
    EXPECT_EQ(co_await eval(page().session, "calls.files"), 1);
    EXPECT_EQ(co_await in_preload("calls.external"), 1);
    EXPECT_EQ(co_await eval(process(), "calls.dialog"), 1);
    EXPECT_TRUE(hooks().requests.attachment_hook_active);

    // The files hook's patch was replaced: its requests in the main world are
    // dropped and the hook is installed again (its dispose runs first).
    co_await eval(page().session, "filesAnswer = false; true");
    hooks().requests.pending[file_request] = native::PendingRequest{native::NativeRequestKind::file, main_context};
    hooks().requests.pending[menu_request] = native::PendingRequest{native::NativeRequestKind::menu, preload};
    auto again = co_await capture::renew_hooks(*context);
    EXPECT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(co_await eval(page().session, "calls.files"), 2);
    const Value disposed = co_await eval(page().session, "calls.dispose");
    EXPECT_GE(disposed.get<int>(), 1);
    EXPECT_FALSE(hooks().requests.pending.contains(file_request));
    EXPECT_TRUE(hooks().requests.pending.contains(menu_request));
    EXPECT_EQ(co_await in_preload("calls.external"), 2);
    EXPECT_EQ(co_await eval(process(), "calls.dialog"), 2);
  });
}

TEST_F(LeasesPage, ExpiredRequestsEndOnlyInAStepThatRenewedEveryHook) {
  // Every deadline has passed by this clock.
  settings->leases.now = [] { return std::chrono::steady_clock::now() + std::chrono::hours(1); };
  run([&]() -> awaitable<void> {
    co_await hooked_page();
    auto& native = hooks();
    // A menu from the page and a file picker from the main process, both shown to the viewer.
    auto menu = bridge::menus::open_request(native.menus, capture_stream, bridge::menus::Menu{menu_request, {}});
    CO_ASSERT(menu.ok());
    native.started[menu_request] = {native::NativeRequestKind::menu, false};
    native.requests.pending[menu_request] = {native::NativeRequestKind::menu, preload};
    auto opened = bridge::files::open_request(native.uploads, capture_stream, bridge::files::Options{false, ""});
    CO_ASSERT(opened.ok());
    const Uuid viewer_id = *Uuid::parse(opened->back().at("id").get<std::string>());
    native.native_file_request = bridge::native_dialogs::ActiveRequest{viewer_id, file_request};
    native.started[file_request] = {native::NativeRequestKind::file, true};
    native.main_inspector->requests.pending[file_request] = {native::NativeRequestKind::file, process_context};

    // The external hook is gone: the step ends there, nothing expires.
    co_await in_preload("delete globalThis.__ovChatGptExternalHook.renew; true");
    auto expired = co_await capture::renew_hooks(*context);
    CO_ASSERT(!expired.ok());
    EXPECT_EQ(expired.error().message(), "native preload hook expired");
    EXPECT_TRUE(native.menus.has_value());
    EXPECT_TRUE(native.uploads.pending.has_value());
    EXPECT_TRUE(page().outgoing.empty());
    co_await in_preload("globalThis.__ovChatGptExternalHook.renew = () => { calls.external++; }; true");

    // While a dialog shows, the step does nothing at all.
    co_await eval(page().session, "setTimeout(() => alert('wait'), 0); true");
    while (!page().session.dialog_open()) {
      auto event = co_await common::async::with_timeout(std::chrono::seconds(10), cdp::next_event(page().session));
      CO_ASSERT(event && *event);
    }
    auto skipped = co_await capture::renew_hooks(*context);
    EXPECT_TRUE(skipped.ok());
    EXPECT_TRUE(native.menus.has_value());
    Value accept{{"accept", true}};
    auto dismissed = co_await cdp::command(page().session, "Page.handleJavaScriptDialog", std::move(accept));
    CO_ASSERT(dismissed.ok());
    while (page().session.dialog_open()) {
      auto event = co_await common::async::with_timeout(std::chrono::seconds(10), cdp::next_event(page().session));
      CO_ASSERT(event && *event);
    }
    EXPECT_EQ(co_await in_preload("calls.external"), 0);

    // Every hook renewed: the file picker, then the menu, end; the main
    // process's picker is completed with no file, the page's menu with nothing.
    auto done = co_await capture::renew_hooks(*context);
    CO_ASSERT(done.ok());
    EXPECT_FALSE(native.menus.has_value());
    EXPECT_FALSE(native.uploads.pending.has_value());
    EXPECT_FALSE(native.native_file_request.has_value());
    CO_ASSERT(page().outgoing.size() == 2u);
    EXPECT_EQ(page().outgoing[0]["type"], "file-upload");
    EXPECT_EQ(page().outgoing[1]["type"], "native-menu");
    EXPECT_EQ(co_await eval(process(), "JSON.stringify(calls.files)"),
              "[[\"" + file_request.to_string() + "\",[]]]");
    EXPECT_EQ(co_await in_preload("JSON.stringify(calls.menus)"), "[[\"" + menu_request.to_string() + "\",null]]");

    // A closed inspector link ends the step with its own text.
    co_await cdp::close(std::move(*native.main_inspector->session));
    native.main_inspector->session.reset();
    auto closed = co_await capture::renew_hooks(*context);
    CO_ASSERT(!closed.ok());
    EXPECT_EQ(closed.error().message(), "main inspector closed");
  });
}

TEST_F(LeasesPage, TheMainProcessSourceYieldsRequestsAndEndsOnAContextChange) {
  run([&]() -> awaitable<void> {
    co_await hooked_page();
    auto& main = *hooks().main_inspector;
    for (const char* binding : {"__ovNativeFileRequest", "somethingElse"}) {
      Value name{{"name", binding}};
      auto added = co_await cdp::command(process(), "Runtime.addBinding", std::move(name));
      CO_ASSERT(added.ok());
    }
    // Another binding is skipped; the file request comes through.
    const std::string payload = R"({"id":")" + file_request.to_string() + R"(","options":{"multiple":true,"accept":".png"}})";
    co_await eval(process(), "somethingElse('x'); __ovNativeFileRequest(" + page_rig::js_text(payload) + "); true");
    auto item = co_await common::async::with_timeout(std::chrono::seconds(10), capture::next_main_process_item(page()));
    CO_ASSERT(item && item->ok());
    const auto* from_main = std::get_if<bridge::dom::MainProcessItem>(&**item);
    CO_ASSERT(from_main != nullptr && from_main->request.has_value());
    const auto* file = std::get_if<bridge::native_dialogs::FileRequest>(&*from_main->request);
    CO_ASSERT(file != nullptr);
    EXPECT_EQ(file->id, file_request);
    EXPECT_TRUE(file->options.multiple);
    EXPECT_TRUE(main.requests.pending.contains(file_request));

    // A reload of the main process's context ends the source.
    co_await eval(process(), "setTimeout(() => location.reload(), 0); true");
    auto changed = co_await common::async::with_timeout(std::chrono::seconds(10), capture::next_main_process_item(page()));
    CO_ASSERT(changed.has_value());
    CO_ASSERT(!changed->ok());
    EXPECT_EQ(changed->error().message(), "main context changed");

    co_await cdp::close(std::move(*main.session));
    main.session.reset();
    auto closed = co_await common::async::with_timeout(std::chrono::seconds(1), capture::next_main_process_item(page()));
    CO_ASSERT(closed.has_value());
    CO_ASSERT(!closed->ok());
    EXPECT_EQ(closed->error().message(), "main inspector closed");

    // Without an inspector link the source never yields.
    hooks().main_inspector.reset();
    auto never = co_await common::async::with_timeout(std::chrono::milliseconds(200),
                                                      capture::next_main_process_item(page()));
    EXPECT_FALSE(never.has_value());
  });
}

TEST_F(LeasesPage, AnExternalLinkThatCannotOpenAnswersTheHookAndTellsTheViewer) {
  // A controlled browser that cannot start.
  bridge::browser::Installation missing;
  missing.executable = "/nonexistent/chromium";
  missing.id = "chromium";
  missing.title = "Chromium";
  missing.windows_exe = "chromium";
  settings->browser.candidates = {missing};
  run([&]() -> awaitable<void> {
    co_await hooked_page();
    auto channel = common::async::bounded_channel<capture::CaptureMessage>(4);
    hooks().requests.externals.insert(7);

    // A malformed id ends the loop before anything is opened or answered.
    const Value bad = page_rig::json(R"({"type":"bridge-open-external","id":-1,"url":"https://example.test/"})");
    auto refused = co_await capture::open_external(*context, channel.sender, bad);
    CO_ASSERT(!refused.ok());
    EXPECT_EQ(refused.error().message(), "invalid external request");
    EXPECT_FALSE(channel.receiver.try_recv().has_value());

    const Value link = page_rig::json(R"({"type":"bridge-open-external","id":7,"url":"https://example.test/"})");
    auto handled = co_await capture::open_external(*context, channel.sender, link);
    CO_ASSERT(handled.ok());
    EXPECT_EQ(co_await in_preload("JSON.stringify(calls.finished)"), "[[7,false]]");
    EXPECT_FALSE(hooks().requests.externals.contains(7));
    auto told = channel.receiver.try_recv();
    CO_ASSERT(told.has_value());
    EXPECT_EQ(capture_entries::json(*told), (Value{{"type", "error"}, {"message", "无法打开受控浏览器，请检查 Chrome 或 Edge 安装。"}}));
    EXPECT_TRUE(context->tabs.empty());
    EXPECT_TRUE(context->opened.empty());
  });
}

TEST_F(LeasesPage, AnExpiredFileInputUploadIsAbortedAndTheInputEmptied) {
  run([&]() -> awaitable<void> {
    co_await hooked_page(false);
    auto& session = page().session;
    co_await eval(session, "document.body.innerHTML = '<input type=file id=f>'; true");
    auto document = co_await cdp::command(session, "DOM.getDocument", Value::object());
    Value query{{"nodeId", must(std::move(document), "document").at("root").at("nodeId")}, {"selector", "#f"}};
    auto found = co_await cdp::command(session, "DOM.querySelector", std::move(query));
    Value describe{{"nodeId", must(std::move(found), "input").at("nodeId")}};
    auto described = co_await cdp::command(session, "DOM.describeNode", std::move(describe));
    const std::uint64_t backend = must(std::move(described), "describe").at("node").at("backendNodeId");
    test_support::ScratchDir dir{"leases-upload"};
    const auto file = dir.path() / "a.txt";
    std::ofstream(file) << "a";
    Value chosen{{"backendNodeId", backend}, {"files", Value::array({file.string()})}};
    auto set = co_await cdp::command(session, "DOM.setFileInputFiles", std::move(chosen));
    CO_ASSERT(set.ok());
    EXPECT_EQ(co_await eval(session, "document.getElementById('f').files.length"), 1);

    auto& dialogs = *page().dialogs;
    auto opened = bridge::files::open_request(dialogs.uploads, capture_stream, bridge::files::Options{false, ""});
    CO_ASSERT(opened.ok());
    const Uuid id = *Uuid::parse(opened->back().at("id").get<std::string>());
    dialogs.chooser = bridge::dom::RoutedChooser{id, backend};

    // Not yet due: nothing changes and nothing is sent.
    const std::uint64_t sent = session.last_id();
    auto early = co_await capture::renew_hooks(*context);
    CO_ASSERT(early.ok());
    EXPECT_TRUE(dialogs.uploads.pending.has_value());
    EXPECT_TRUE(page().outgoing.empty());
    EXPECT_EQ(session.last_id(), sent);

    // Past its deadline: the upload closes and the input gets an empty file
    // list (one command, which Chromium takes without clearing the input);
    // without native hooks nothing else runs.
    settings->leases.now = [] { return std::chrono::steady_clock::now() + std::chrono::hours(1); };
    auto due = co_await capture::renew_hooks(*context);
    CO_ASSERT(due.ok());
    EXPECT_FALSE(dialogs.uploads.pending.has_value());
    EXPECT_FALSE(dialogs.chooser.has_value());
    CO_ASSERT(page().outgoing.size() == 1u);
    EXPECT_EQ(page().outgoing[0]["type"], "file-upload");
    EXPECT_EQ(page().outgoing[0]["id"], id.to_string());
    EXPECT_EQ(session.last_id(), sent + 1);
  });
}

}  // namespace
