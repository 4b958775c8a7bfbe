// Native requests through the page-event handler and the control commands, as
// the capture's loop drives them, against headless Chromium: an Electron-like
// page from 127.0.0.1 with the application's shared module in its main world
// and a preload world whose Sentry bridge closes over a fake ipcRenderer.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bridge/sources/devtools/json_object.hpp"
#include "bridge/sources/devtools/native_hooks.hpp"
#include "bridge/sources/devtools/page_control.hpp"
#include "bridge/sources/devtools/teardown.hpp"
#include "bridge/sources/tests/native_rig.hpp"
#include "bridge/sources/tests/page_rig.hpp"

namespace page_rig {
namespace {

namespace cdp = bridge::cdp;
namespace dom = bridge::dom;
namespace native = bridge::native;
using bridge::devtools::object;

// The application's preload: the Sentry bridge closes over the ipcRenderer,
// which answers by itself and records what is emitted on it.
constexpr const char* preload_script = R"((function () {
  const electron = { ipcRenderer: { invoke: async () => "own", emit: (...args) => (window.emitted ||= []).push(args) } };
  window.__SENTRY_IPC__ = { "sentry-ipc": { sendRendererStart: function () { return electron.ipcRenderer; } } };
})())";

constexpr const char* ipc = "window.__SENTRY_IPC__['sentry-ipc'].sendRendererStart()";

test_support::ChildService serve_app() {
  return test_support::start_service({.argv = {"node", ORVELLA_NATIVE_DIR "/serve.mjs"}});
}

// Loads `url` and waits for its load event.
awaitable<void> load(cdp::CdpSession& session, std::string url) {
  const Value target = object("url", url);
  auto navigated = co_await cdp::command(session, "Page.navigate", target);
  must(std::move(navigated), "Page.navigate");
  bool loaded = false;
  std::vector<cdp::Event> seen = session.take_events();
  for (const auto& event : seen) loaded = loaded || event.method == "Page.loadEventFired";
  while (!loaded) {
    auto next = co_await common::async::with_timeout(std::chrono::seconds(20), cdp::next_event(session));
    if (!next || !*next) throw std::runtime_error("the page did not load");
    loaded = (*next)->method == "Page.loadEventFired";
  }
}

// Runs the queued items (page events, outgoing) through the handler; gives
// the messages they produced.
awaitable<Messages> drain(PageState& page) {
  Messages got;
  while (!page.outgoing.empty() || !page.page_events.empty()) {
    dom::PageItem item;
    if (!page.outgoing.empty()) {
      item = dom::MessageItem{std::move(page.outgoing.front())};
      page.outgoing.pop_front();
    } else {
      item = std::move(page.page_events.front());
      page.page_events.pop_front();
    }
    auto handled = co_await dom::handle_page_event(page, std::move(item));
    auto message = must(std::move(handled), "queued item");
    if (message) got.push_back(std::move(*message));
  }
  co_return got;
}

const Value* find_message(const Messages& got, std::string_view type, std::string_view event = "") {
  for (const auto& m : got)
    if (m.value("type", "") == type && (event.empty() || m.value("event", "") == event)) return &m;
  return nullptr;
}

// Pumps until `count` messages of `type` came; gives those.
awaitable<Messages> pump_type(PageState& page, std::string type, std::size_t count) {
  const auto enough = [&](const Messages& got) {
    return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [&](const Value& m) {
             return m.value("type", "") == type;
           })) >= count;
  };
  auto pumped = co_await pump(page, enough);
  Messages got = must(std::move(pumped), type);
  Messages of_type;
  for (auto& m : got)
    if (m.value("type", "") == type) of_type.push_back(std::move(m));
  co_return of_type;
}

std::function<bool(const Messages&)> has_event(std::string type, std::string event) {
  return [type, event](const Messages& got) { return find_message(got, type, event) != nullptr; };
}

class NativeWired : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test_support::chromium_installed()) ORVELLA_SKIP_UNLESS_REQUIRED("no Chromium at /usr/lib/chromium/chromium");
    server.emplace(serve_app());
    origin = "http://127.0.0.1:" + std::to_string(*server->port());
    browser.start();
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  void run(const std::function<awaitable<void>()>& body) { test_support::run(io, body, std::chrono::seconds(90)); }

  // The capture's attach of the application page, with native request
  // handling set up for `application`; the events of the attach are queued.
  awaitable<PageState> attach_app(std::string address, std::string application = "chatgpt", bool navigate = true,
                                  std::string path = "/app.html", bool css = false) {
    auto connected = co_await cdp::connect_page(address, test_support::browser_limits());
    cdp::CdpSession session = must(std::move(connected), "connect");
    auto paged = co_await cdp::command(session, "Page.enable", Value::object());
    must(std::move(paged), "Page.enable");
    if (navigate) {
      const Value preload = object("source", preload_script, "worldName", "Electron Isolated Context");
      auto added = co_await cdp::command(session, "Page.addScriptToEvaluateOnNewDocument", preload);
      must(std::move(added), "preload");
      co_await load(session, origin + path);
    }
    const std::vector<std::pair<std::string, Value>> setup = {
        {"Runtime.enable", Value::object()},
        {"DOM.enable", Value::object()},
        {"Runtime.addBinding", object("name", "__ovEmit")},
        {"Emulation.setFocusEmulationEnabled", object("enabled", true)},
        {"Page.setInterceptFileChooserDialog", object("enabled", true)}};
    for (const auto& step : setup) {
      auto answered = co_await cdp::command(session, step.first, step.second);
      must(std::move(answered), step.first);
    }
    if (css) {
      auto enabled = co_await cdp::command(session, "CSS.enable", Value::object());
      must(std::move(enabled), "CSS.enable");
    }
    const std::string ready = path == "/app.html" ? "window.shared" : "true";
    co_await eval(session,
                  "new Promise((r) => { const t = () => document.readyState === 'complete' && " + ready +
                      " ? r(true) : setTimeout(t, 10); t(); })");
    co_await eval(session, bridge::dom::recorder_prelude(capture_stream, Value::object(), ""));
    auto tree = co_await cdp::command(session, "Page.getFrameTree", Value::object());
    const std::string frame = must(std::move(tree), "frame tree")["frameTree"]["frame"]["id"];
    const std::string target = address.substr(address.rfind('/') + 1);

    PageState page{.session = std::move(session), .address = address, .stream = capture_stream};
    page.dialogs.emplace(uploads.path() / "chooser");
    page.native.emplace(native::NativeRequests::for_page(application, frame, target), uploads.path() / "native");
    for (auto& event : page.session.take_events()) page.page_events.push_back(dom::EventItem{std::move(event), 0});
    page.active = true;
    co_return page;
  }

  // Attached, its queued events handled and the hooks in place.
  awaitable<PageState> hooked() {
    const std::string address = co_await open_tab(browser);
    PageState page = co_await attach_app(address);
    co_await drain(page);
    const auto& requests = page.native->requests;
    if (!requests.hook_context || !requests.main_context || !requests.attachment_hook_active)
      throw std::runtime_error("the page was not hooked");
    co_return page;
  }

  awaitable<Value> in_preload(PageState& page, std::string expression) {
    auto value = co_await native::evaluate_preload(page.session, *page.native->requests.hook_context, expression);
    co_return must(std::move(value), expression);
  }

  asio::io_context io;
  std::optional<test_support::ChildService> server;
  std::string origin;
  Browser browser;
  test_support::ScratchDir uploads{"native-wired-uploads"};
  // A folder the viewer may pick: outside /dev, where the folder check refuses.
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("native-wired-folder-" + std::to_string(::getpid()));
};

// The attachment picker of the main world: the viewer uploads two files, and
// the application gets {path, fsPath, label} for each, the bytes on disk.
TEST_F(NativeWired, AnAttachmentPickUploadsAndAnswersWithTheFiles) {
  run([&]() -> awaitable<void> {
    PageState page = co_await hooked();
    co_await eval(page.session,
                  "window.shared.services.fileAttachments.pickFiles({acceptedFileExtensions: ['txt', '.md']})"
                  ".then((r) => { window.picked = r; }), true");
    EXPECT_EQ(co_await eval(page.session, "window.shared.services.fileAttachments.limit"), 3) << "other members read through";
    const auto open_seen = has_event("file-upload", "open");
    auto opened = co_await pump(page, open_seen);
    const Messages got = must(std::move(opened), "open");
    const Value open = *find_message(got, "file-upload", "open");
    EXPECT_EQ(open["options"], json(R"({"accept":".txt,.md","multiple":true})"));
    const Uuid id = *Uuid::parse(open["id"].get<std::string>());

    const std::string binary = std::string("\x00\xff\x10", 3) + std::string(30000, 'b');
    const std::vector<std::pair<std::string, std::string>> files = {{"notes.txt", "hello"}, {"data.md", binary}};
    const Messages done = co_await upload(page, id, files);
    CO_ASSERT(!done.empty());
    EXPECT_EQ(done.back()["event"], "ack");
    EXPECT_EQ(done.back()["ok"], true) << common::json::write(done);
    EXPECT_FALSE(page.native->native_file_request) << "the native upload ended";

    const Value picked = co_await eval(page.session, "new Promise((r) => { const t = () => window.picked ? r(window.picked) : setTimeout(t, 10); t(); })");
    CO_ASSERT(picked.is_array() && picked.size() == 2);
    EXPECT_EQ(picked[0]["label"], "notes.txt");
    EXPECT_EQ(picked[1]["label"], "data.md");
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(picked[i]["path"], picked[i]["fsPath"]);
      std::ifstream in(picked[i]["fsPath"].get<std::string>(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), {}};
      EXPECT_EQ(bytes, files[i].second) << picked[i];
      EXPECT_TRUE(std::filesystem::path(picked[i]["fsPath"].get<std::string>()).string().starts_with((uploads.path() / "native").string()));
    }
    co_await dom::detach_capture(std::move(page));
  });
}

// The context menu of the preload world: the viewer's choice reaches the
// application as its own item id; a choice for a stale menu gets the notice.
TEST_F(NativeWired, AContextMenuAnswersWithTheApplicationsItemId) {
  run([&]() -> awaitable<void> {
    PageState page = co_await hooked();
    co_await in_preload(page, std::string(ipc) +
                                  ".invoke('codex_desktop:show-context-menu', [{label: 'Copy', id: 'copy'}, {type: 'separator'},"
                                  " {label: 'More', submenu: [{label: 'Paste', id: 'paste'}]}]).then((r) => { window.chosen = r; }), true");
    const Value menu = (co_await pump_type(page, "native-menu", 1)).at(0).at("menu");
    CO_ASSERT(menu.is_object());
    EXPECT_EQ(menu["items"].size(), 4u);
    EXPECT_EQ(menu["items"][3]["label"], "Paste");
    EXPECT_EQ(menu["items"][3]["parent"], "2");

    Value choice = object("type", "native-menu", "stream", capture_stream.to_string(), "id", menu["id"], "item", "3");
    const Messages replies = co_await control(page, choice);
    CO_ASSERT(replies.size() == 1u);
    EXPECT_EQ(replies[0]["menu"], nullptr) << "the menu closes in the viewer";
    EXPECT_EQ(co_await in_preload(page, "window.chosen"), json(R"({"id":"paste"})"));
    EXPECT_TRUE(page.native->started.empty());

    // The page gave up its menu (the hook's own dispose): the choice is
    // answered with the menu closed and the failure notice.
    co_await in_preload(page, std::string(ipc) + ".invoke('codex_desktop:show-context-menu', [{label: 'Copy', id: 'copy'}]), true");
    const Value second = (co_await pump_type(page, "native-menu", 1)).at(0).at("menu");
    co_await in_preload(page, "globalThis.__ovMenuRequests.dispose(), true");
    Value late = object("type", "native-menu", "stream", capture_stream.to_string(), "id", second["id"], "item", "0");
    const Messages notice = co_await control(page, late);
    CO_ASSERT(notice.size() == 2u);
    EXPECT_EQ(notice[0]["menu"], nullptr);
    EXPECT_EQ(notice[1], json(R"({"message":"菜单操作未完成或已失效，请重新打开菜单。","type":"error"})"));
    EXPECT_TRUE(page.native->started.empty());
    co_await dom::detach_capture(std::move(page));
  });
}

// The workspace-root pick: the viewer's folder reaches the application as its
// canonical path; a second folder request resolves the first with [].
TEST_F(NativeWired, AWorkspaceRootPickEmitsTheChosenFolder) {
  run([&]() -> awaitable<void> {
    PageState page = co_await hooked();
    // A first request from the main world, then the preload world's pick.
    co_await eval(page.session, "globalThis.__ovDirectories.pick({multiple: false}).then((r) => { window.first = r; }), true");
    co_await pump_type(page, "directory-picker", 1);
    co_await in_preload(page, std::string(ipc) +
                                  ".invoke('codex_desktop:message-from-view', {type: 'electron-pick-workspace-root-option'}), true");
    const Messages views = co_await pump_type(page, "directory-picker", 2);
    EXPECT_EQ(views[0]["view"], nullptr) << "the first picker closes before the second opens";
    const Value view = views.back();
    CO_ASSERT(view["view"].is_object());
    EXPECT_EQ(co_await eval(page.session, "window.first"), Value::array());
    EXPECT_EQ(page.native->started.size(), 1u);

    const std::string canonical = std::filesystem::canonical(folder).string();
    Value paths = Value::array();
    paths.push_back(folder.string());
    Value select = object("type", "directory-picker", "stream", capture_stream.to_string(), "id", view["id"], "action",
                          object("kind", "select", "paths", std::move(paths)));
    const Messages replies = co_await control(page, select);
    CO_ASSERT(!replies.empty());
    EXPECT_EQ(replies.back()["view"], nullptr) << common::json::write(replies);
    EXPECT_FALSE(page.native->native_directory_request);
    const Value emitted = co_await in_preload(page, "window.emitted");
    CO_ASSERT(emitted.is_array() && emitted.size() == 1u);
    EXPECT_EQ(emitted[0][0], "codex_desktop:message-for-view");
    EXPECT_EQ(emitted[0][2], object("type", "workspace-root-option-picked", "root", canonical));
    co_await dom::detach_capture(std::move(page));
  });
}

// "open-in-browser" becomes the loop's message; the loop's finish resolves
// the page's promise on true and rejects it on false.
TEST_F(NativeWired, OpenInBrowserGoesToTheLoopAndIsFinishedByIt) {
  run([&]() -> awaitable<void> {
    PageState page = co_await hooked();
    for (const char* url : {"https://example.com/docs", "https://example.com/other"})
      co_await in_preload(page, std::string(ipc) + ".invoke('codex_desktop:message-from-view', {type: 'open-in-browser', url: " +
                                    js_text(url) + "}).then(() => 'opened', (e) => e.message).then((r) => { (window.opened ||= []).push(r); }), true");
    const Messages got = co_await pump_type(page, "bridge-open-external", 2);
    EXPECT_EQ(got[0], object("type", "bridge-open-external", "stream", capture_stream.to_string(), "id", std::uint64_t{1},
                             "url", "https://example.com/docs"));
    EXPECT_EQ(got[1]["id"], 2);
    const std::set<std::uint64_t> pending_links = {1, 2};
    EXPECT_EQ(page.native->requests.externals, pending_links);
    EXPECT_EQ(co_await in_preload(page, "globalThis.__ovChatGptExternalHook?.finish(1,true) === true"), true);
    EXPECT_EQ(co_await in_preload(page, "globalThis.__ovChatGptExternalHook?.finish(2,false) === true"), true);
    EXPECT_EQ(co_await in_preload(page, "new Promise((r) => setTimeout(() => r(window.opened), 0))"),
              json(R"(["opened","OV controlled browser failed"])"));
    co_await dom::detach_capture(std::move(page));
  });
}

// A file input's chooser goes to the viewer with the input's own options; the
// uploaded files are set into the input, byte for byte. A folder input gets
// no file and the viewer the folder message.
TEST_F(NativeWired, AFileChooserGetsTheUploadedFilesThroughTheInput) {
  run([&]() -> awaitable<void> {
    PageState page = co_await hooked();
    const Value click = object("expression", "document.getElementById('files').click(), true", "userGesture", true);
    auto clicked = co_await cdp::command(page.session, "Runtime.evaluate", click);
    must(std::move(clicked), "click");
    const auto open_seen = has_event("file-upload", "open");
    auto opened = co_await pump(page, open_seen);
    const Value open = *find_message(must(std::move(opened), "chooser"), "file-upload", "open");
    EXPECT_EQ(open["options"], json(R"({"accept":".txt,.bin","multiple":true})"));
    const Uuid id = *Uuid::parse(open["id"].get<std::string>());
    CO_ASSERT(page.dialogs->chooser.has_value());
    EXPECT_EQ(page.dialogs->chooser->id, id);

    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
    const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "héllo"}, {"b.bin", every_byte}};
    const Messages done = co_await upload(page, id, files);
    CO_ASSERT(!done.empty());
    EXPECT_EQ(done.back()["ok"], true) << common::json::write(done);
    EXPECT_FALSE(page.dialogs->chooser);
    const Value read = co_await eval(page.session,
                                     "Promise.all([...document.getElementById('files').files].map(async (f) =>"
                                     " [f.name, Array.from(new Uint8Array(await f.arrayBuffer()))]))");
    CO_ASSERT(read.is_array() && read.size() == 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(read[i][0], files[i].first);
      std::string bytes;
      for (const auto& b : read[i][1]) bytes.push_back(static_cast<char>(b.get<int>()));
      EXPECT_EQ(bytes, files[i].second);
    }

    const Value folder_click = object("expression", "document.getElementById('folder').click(), true", "userGesture", true);
    auto again = co_await cdp::command(page.session, "Runtime.evaluate", folder_click);
    must(std::move(again), "folder click");
    const auto error_seen = has("error");
    auto refused = co_await pump(page, error_seen);
    const Messages got = must(std::move(refused), "folder message");
    EXPECT_EQ(*find_message(got, "error"),
              json(R"({"message":"此入口要求本地文件夹，请使用应用的远端目录选择入口。","type":"error"})"));
    EXPECT_EQ(find_message(got, "file-upload", "open"), nullptr);
    EXPECT_FALSE(page.dialogs->chooser);
    EXPECT_EQ(co_await eval(page.session, "document.getElementById('folder').files.length"), 0);
    co_await dom::detach_capture(std::move(page));
  });
}

// Another application gets no hooks; a reload ends the page state after
// clearing its requests, and the next attach hooks the new document.
TEST_F(NativeWired, OnlyChatGptIsHookedAndAReloadRehooks) {
  run([&]() -> awaitable<void> {
    const std::string other_address = co_await open_tab(browser);
    PageState other = co_await attach_app(other_address, "notepad");
    co_await drain(other);
    EXPECT_FALSE(other.native->requests.hook_context);
    EXPECT_FALSE(other.native->requests.main_context);
    EXPECT_EQ(co_await eval(other.session, "typeof globalThis.__ovChatGptFilesHook"), "undefined");
    co_await dom::detach_capture(std::move(other));

    PageState page = co_await hooked();
    const std::string address = page.address;
    auto reloaded = co_await cdp::command(page.session, "Page.reload", Value::object());
    must(std::move(reloaded), "reload");
    const auto never = [](const Messages&) { return false; };
    auto ended = co_await pump(page, never);
    CO_ASSERT(!ended);
    EXPECT_EQ(ended.error().message(), dom::page_navigated);
    EXPECT_FALSE(page.active);
    EXPECT_FALSE(page.native->requests.hook_context) << "the requests were cleared first";
    EXPECT_FALSE(page.native->requests.main_context);
    co_await dom::detach_capture(std::move(page));

    PageState again = co_await attach_app(address, "chatgpt", false);
    co_await drain(again);
    CO_ASSERT(again.native->requests.hook_context && again.native->requests.main_context);
    EXPECT_TRUE(again.native->requests.attachment_hook_active);
    EXPECT_EQ(co_await in_preload(again, "typeof globalThis.__ovMenuRequests"), "object");
    EXPECT_EQ(co_await eval(again.session, "typeof globalThis.__ovChatGptFilesHook"), "object");
    co_await dom::detach_capture(std::move(again));
  });
}

// Only the main frame's worlds are hooked, and only the preload world may ask
// for a menu: a sub-frame's worlds stay as they are, and a menu call from the
// main world is not routed, even with its attachment hook active.
TEST_F(NativeWired, SubFramesAndMainWorldMenusAreLeftAlone) {
  run([&]() -> awaitable<void> {
    const std::string address = co_await open_tab(browser);
    PageState page = co_await attach_app(address, "chatgpt", true, "/framed.html");
    auto tree = co_await cdp::command(page.session, "Page.getFrameTree", Value::object());
    const Value frames = must(std::move(tree), "frame tree")["frameTree"]["childFrames"];
    std::string inner;
    for (const auto& child : frames)
      if (child["frame"]["url"].get<std::string>().ends_with("/app.html")) inner = child["frame"]["id"];
    CO_ASSERT(!inner.empty());
    std::vector<std::uint64_t> framed;  // the sub-frame's contexts
    for (const auto& item : page.page_events) {
      const auto* e = std::get_if<dom::EventItem>(&item);
      if (e == nullptr || e->event.method != "Runtime.executionContextCreated") continue;
      const Value& context = e->event.params.at("context");
      if (context.at("auxData").at("frameId") == inner) framed.push_back(context.at("id").get<std::uint64_t>());
    }
    co_await drain(page);
    const auto& requests = page.native->requests;
    CO_ASSERT(requests.hook_context && requests.main_context);
    EXPECT_FALSE(requests.attachment_hook_active) << "the main frame has no shared module";
    EXPECT_EQ(framed.size(), 2u) << "the sub-frame's main and preload worlds";
    for (const std::uint64_t context : framed) {
      auto hooks = co_await native::evaluate_preload(
          page.session, context,
          "[typeof globalThis.__ovChatGptFilesHook, typeof globalThis.__ovChatGptExternalHook,"
          " typeof globalThis.__ovMenuRequests, typeof globalThis.__ovNativeFiles]");
      EXPECT_EQ(must(std::move(hooks), "sub-frame"), json(R"(["undefined","undefined","undefined","undefined"])"));
    }

    co_await dom::detach_capture(std::move(page));

    // A menu request from the main world, whose attachment hook is active,
    // then a fence through the recorder.
    page = co_await hooked();
    CO_ASSERT(page.native->requests.attachment_hook_active);
    const Value binding = object("name", "__ovMenuRequest", "executionContextId", *page.native->requests.main_context);
    auto added = co_await cdp::command(page.session, "Runtime.addBinding", binding);
    must(std::move(added), "binding");
    Value items = Value::array();
    items.push_back(json(R"({"id":"0","parent":"","label":"Copy","type":"normal","enabled":true,"checked":false,"accelerator":""})"));
    const Value menu = object("id", "9b2f6c1e-3d4a-4b5c-8d6e-7f8091a2b3c4", "items", std::move(items));
    const Value fence = object("type", "clipboard", "stream", capture_stream.to_string(), "sequence", std::uint64_t{1},
                               "text", "fence");
    co_await eval(page.session, "__ovMenuRequest(" + js_text(common::json::write(menu)) + "), __ovEmit(" +
                                    js_text(common::json::write(fence)) + "), true");
    const auto fenced = has("clipboard");
    auto got = co_await pump(page, fenced);
    const Messages messages = must(std::move(got), "fence");
    EXPECT_EQ(find_message(messages, "native-menu"), nullptr);
    EXPECT_TRUE(page.native->requests.pending.empty());
    EXPECT_TRUE(page.native->started.empty());
    co_await dom::detach_capture(std::move(page));
  });
}

// The teardown disposes the hooks (pending picks get their empty answers and
// the application's own entry points are back), answers the pending chooser
// with no file and removes the upload folders of the open requests.
TEST_F(NativeWired, TeardownDisposesTheHooksAndAnswersWhatIsPending) {
  run([&]() -> awaitable<void> {
    PageState page = co_await hooked();
    const std::uint64_t preload = *page.native->requests.hook_context;
    co_await eval(page.session,
                  "window.shared.services.fileAttachments.pickFiles({}).then((r) => { window.picked = r; }), true");
    const auto open_seen = has_event("file-upload", "open");
    auto native_open = co_await pump(page, open_seen);
    must(std::move(native_open), "native upload");
    const Value click = object("expression", "document.getElementById('files').click(), true", "userGesture", true);
    auto clicked = co_await cdp::command(page.session, "Runtime.evaluate", click);
    must(std::move(clicked), "click");
    auto chooser_open = co_await pump(page, open_seen);
    must(std::move(chooser_open), "chooser upload");
    const auto native_batch = page.native->uploads.pending->batch;
    const auto chooser_batch = page.dialogs->uploads.pending->batch;
    EXPECT_TRUE(std::filesystem::exists(native_batch));
    EXPECT_TRUE(std::filesystem::exists(chooser_batch));

    const std::string address = page.address;
    co_await dom::detach_capture(std::move(page));
    EXPECT_FALSE(std::filesystem::exists(native_batch));
    EXPECT_FALSE(std::filesystem::exists(chooser_batch));

    auto connected = co_await cdp::connect_page(address, test_support::browser_limits());
    cdp::CdpSession look = must(std::move(connected), "observer");
    EXPECT_EQ(co_await eval(look, "window.picked"), Value::array()) << "the pending pick got its empty answer";
    EXPECT_EQ(co_await eval(look, "[typeof globalThis.__ovChatGptFilesHook, typeof globalThis.__ovNativeFiles]"),
              json(R"(["undefined","undefined"])"));
    EXPECT_EQ(co_await eval(look, "window.shared.services.fileAttachments.pickFiles()"), "own");
    EXPECT_EQ(co_await eval(look, "document.getElementById('files').files.length"), 0);
    auto own = co_await native::evaluate_preload(look, preload, std::string(ipc) + ".invoke('x')");
    EXPECT_EQ(must(std::move(own), "own invoke"), "own") << "the ipcRenderer has its own invoke back";
    auto hook = co_await native::evaluate_preload(look, preload, "typeof globalThis.__ovChatGptExternalHook");
    EXPECT_EQ(must(std::move(hook), "hook"), "undefined");
    co_await cdp::close(std::move(look));
  });
}

// The styles stage: the sheets CSS announces are captured, compiled and
// pushed into the recorder, whose "styles" payload reaches the viewer checked;
// a sheet added later does the same again.
TEST_F(NativeWired, StylesheetChangesReachTheViewerThroughTheRecorder) {
  run([&]() -> awaitable<void> {
    const std::string address = co_await open_tab(browser);
    PageState page = co_await attach_app(address, "notepad", true, "/", true);
    const auto compiled = [](std::size_t links) {
      return [links](const Messages& got) {
        for (const auto& m : got) {
          if (m.value("type", "") != "styles" || m.at("sheets").size() != links) continue;
          for (const auto& sheet : m.at("sheets"))
            if (sheet.at("css").get<std::string>().find("@media screen{.part") != std::string::npos) return true;
        }
        return false;
      };
    };
    const auto two = compiled(2);
    auto first = co_await pump(page, two);
    const Messages got = must(std::move(first), "styles");
    const Value& styles = got.back();
    EXPECT_EQ(styles["stream"], capture_stream.to_string());
    std::size_t empty = 0;
    for (const auto& sheet : styles["sheets"]) {
      EXPECT_TRUE(sheet["nodeId"].is_number_unsigned());
      EXPECT_EQ(sheet["media"], "");
      EXPECT_EQ(sheet["disabled"], false);
      if (sheet["css"] == "") {
        ++empty;
      } else {
        EXPECT_NE(sheet["css"].get<std::string>().find("data:image/png;base64,"), std::string::npos);
      }
    }
    EXPECT_EQ(empty, 1u) << "the sheet postcss cannot parse is sent empty";
    EXPECT_FALSE(page.style_sheets.empty());

    co_await eval(page.session,
                  "(() => { const l = document.createElement('link'); l.rel = 'stylesheet'; l.media = 'print';"
                  " l.href = '/css/parts.css'; document.head.append(l); return true; })()");
    const auto three = compiled(3);
    auto second = co_await pump(page, three);
    const Messages again = must(std::move(second), "styles after the change");
    const Value& added = again.back()["sheets"].back();
    EXPECT_EQ(added["media"], "print");
    EXPECT_NE(added["css"].get<std::string>().find(".part"), std::string::npos) << added;
    co_await dom::detach_capture(std::move(page));
  });
}

}  // namespace
}  // namespace page_rig
