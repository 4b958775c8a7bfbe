// Binding calls turned into native requests: trust, limits and admission;
// starting requests opens the real upload, picker or menu; and the checks a
// completion makes before it reaches a session.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bridge/sources/devtools/main_inspector.hpp"
#include "bridge/sources/devtools/native_routing.hpp"
#include "bridge/sources/tests/page_control_json.hpp"
#include "tests/support/run.hpp"

namespace bridge {
namespace {

namespace fs = std::filesystem;

template <class T>
T sync(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  return test_support::run(io, std::move(aw));
}
namespace j = common::json;
using native::NativeRequestKind;
using native::NativeRequests;

std::string uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

j::Value call(std::string name, std::int64_t context, std::string payload) {
  return {{"name", std::move(name)}, {"executionContextId", context}, {"payload", std::move(payload)}};
}

std::string file_payload(const std::string& id, std::string accept = "", std::optional<std::string> target = {}) {
  j::Value p{{"id", id}, {"options", {{"multiple", true}, {"accept", std::move(accept)}}}};
  if (target) p["targetId"] = *target;
  return j::write(p);
}

NativeRequests page() {
  auto r = NativeRequests::for_page("chatgpt", "FRAME", "TARGET");
  r.hook_context = 7;
  r.main_context = 3;
  return r;
}

TEST(NativeRequests, TheStatesOfAPageAndAMainProcess) {
  auto p = NativeRequests::for_page("chatgpt", "F", "T");
  EXPECT_TRUE(p.hooks_enabled);
  EXPECT_FALSE(NativeRequests::for_page("ChatGPT", "F", "T").hooks_enabled);
  auto m = NativeRequests::for_main_process("T", 5);
  EXPECT_EQ(m.hook_context, 5u);
  EXPECT_FALSE(m.hooks_enabled);
  p.hook_context = 1;
  p.main_context = 2;
  p.attachment_hook_active = true;
  p.seen.insert(j::Uuid{});
  p.externals.insert(1);
  NativeRequests::clear(p);
  EXPECT_FALSE(p.hook_context || p.main_context || p.attachment_hook_active);
  EXPECT_TRUE(p.seen.empty() && p.externals.empty() && p.pending.empty());
  EXPECT_EQ(p.main_frame_id, "F");
  EXPECT_TRUE(p.hooks_enabled);
}

TEST(NativeRequests, OnlyTrustedContextsAreHeard) {
  struct Case {
    const char* name;
    std::string binding;
    std::int64_t context;
    bool attachment_active;
    bool parsed;
  };
  const std::string menu = j::write(j::Value{{"id", uuid(9)}, {"items", j::Value::array()}});
  for (const auto& c : std::vector<Case>{
           {"file from the hook context", "__ovNativeFileRequest", 7, false, true},
           {"file from the main world, attachment hook off", "__ovNativeFileRequest", 3, false, false},
           {"file from the main world, attachment hook on", "__ovNativeFileRequest", 3, true, true},
           {"directory from the main world, attachment hook on", "__ovDirectoryRequest", 3, true, true},
           {"menu from the main world, attachment hook on", "__ovMenuRequest", 3, true, false},
           {"menu from the hook context", "__ovMenuRequest", 7, false, true},
           {"external from the main world", "__ovChatGptExternal", 3, true, false},
           {"another context", "__ovNativeFileRequest", 8, true, false},
           {"context -1", "__ovNativeFileRequest", -1, true, false},
           {"an unknown binding", "__ovEmit", 7, false, false}}) {
    auto requests = page();
    requests.attachment_hook_active = c.attachment_active;
    std::string payload = c.binding == "__ovMenuRequest" ? menu : file_payload(uuid(1));
    if (c.binding == "__ovDirectoryRequest") payload = j::write(j::Value{{"id", uuid(1)}, {"options", {{"multiple", false}}}});
    if (c.binding == "__ovChatGptExternal") payload = R"({"id":1,"url":"https://example.test/"})";
    auto parsed = native_dialogs::parse_request(requests, call(c.binding, c.context, payload));
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().chain();
    EXPECT_EQ(parsed->has_value(), c.parsed) << c.name;
    EXPECT_EQ(requests.seen.size(), c.parsed ? 1u : 0u) << c.name;
  }
}

TEST(NativeRequests, PayloadsAndLimits) {
  auto requests = page();
  // 300,000 bytes are read (and refused as JSON); one byte more is not even read.
  const std::string filler(300000 - 2, ' ');
  EXPECT_FALSE(native_dialogs::parse_request(requests, call("__ovNativeFileRequest", 7, "{" + filler + "x")).ok());
  EXPECT_FALSE(*native_dialogs::parse_request(requests, call("__ovNativeFileRequest", 7, "{" + filler + "x}")));
  EXPECT_FALSE(*native_dialogs::parse_request(requests, j::Value{{"name", "__ovNativeFileRequest"},
                                                                 {"executionContextId", 7}, {"payload", 1}}));

  struct Case {
    std::string payload;
    std::string error;  // empty: admitted
  };
  const std::string astral = "\xF0\x9F\x98\x80";
  for (const auto& c : std::vector<Case>{{file_payload(uuid(100), std::string(2000, 'a')), ""},
                                         {file_payload(uuid(101), std::string(1998, 'a') + astral), ""},
                                         {file_payload(uuid(102), std::string(2001, 'a')), "invalid native file request"},
                                         {file_payload(uuid(103), std::string(1999, 'a') + astral), "invalid native file request"},
                                         {file_payload(uuid(104), "", "TARGET"), ""},
                                         {file_payload(uuid(105), "", "OTHER"), "invalid native file request"},
                                         {file_payload("not-a-uuid"), "x"}}) {
    auto parsed = native_dialogs::parse_request(requests, call("__ovNativeFileRequest", 7, c.payload));
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().chain();
      EXPECT_TRUE(parsed->has_value());
    } else {
      ASSERT_FALSE(parsed.ok()) << c.payload.substr(0, 80);
      if (c.error != "x") {
        EXPECT_EQ(parsed.error().message(), c.error);
      }
    }
  }
  const auto directory = [&](const std::string& id, std::string path, std::optional<std::string> target = {}) {
    j::Value p{{"id", id}, {"options", {{"multiple", false}, {"defaultPath", std::move(path)}}}};
    if (target) p["targetId"] = *target;
    return native_dialogs::parse_request(requests, call("__ovDirectoryRequest", 7, j::write(p)));
  };
  EXPECT_TRUE(directory(uuid(110), std::string(4096, 'p')).ok());
  EXPECT_EQ(directory(uuid(111), std::string(4097, 'p')).error().message(), "invalid native directory request");
  EXPECT_EQ(directory(uuid(112), "/", "OTHER").error().message(), "invalid native directory request");
  EXPECT_EQ(requests.seen.size(), 4u) << "refusals add nothing";

  // A repeated id is dropped; the 33rd pending request is refused.
  EXPECT_FALSE(*native_dialogs::parse_request(requests, call("__ovNativeFileRequest", 7, file_payload(uuid(100)))));
  for (int i = 0; requests.pending.size() < 32; ++i)
    ASSERT_TRUE(*native_dialogs::admit_request(requests, NativeRequestKind::menu, j::Uuid::parse(uuid(200 + i)).value(), 7));
  EXPECT_EQ(native_dialogs::parse_request(requests, call("__ovNativeFileRequest", 7, file_payload(uuid(300)))).error().message(),
            "too many native requests");
  EXPECT_FALSE(requests.seen.contains(j::Uuid::parse(uuid(300)).value()));

  // 4096 ids since the last clear, then no more, even with room in `pending`.
  requests.pending.clear();
  for (int i = 0; requests.seen.size() < 4096; ++i)
    requests.seen.insert(j::Uuid::parse(uuid(1000 + i)).value());
  EXPECT_EQ(native_dialogs::admit_request(requests, NativeRequestKind::file, j::Uuid::parse(uuid(9999)).value(), 7)
                .error()
                .message(),
            "too many native requests");
}

TEST(NativeRequests, ExternalLinksAreNumberedWebLinks) {
  auto requests = page();
  const auto external = [&](std::string payload) {
    return native_dialogs::parse_request(requests, call("__ovChatGptExternal", 7, std::move(payload)));
  };
  for (const char* refused : {R"({"id":0,"url":"https://example.test/"})", R"({"id":9007199254740992,"url":"https://example.test/"})"})
    EXPECT_EQ(external(refused).error().message(), "invalid external request") << refused;
  EXPECT_FALSE(external(R"j({"id":1,"url":"javascript:alert(1)"})j").ok());
  auto first = external(R"({"id":9007199254740991,"url":"https://example.test/"})");
  ASSERT_TRUE(first.ok()) << first.error().chain();
  EXPECT_EQ(std::get<native_dialogs::ExternalRequest>(**first).id, 9007199254740991ULL);
  EXPECT_EQ(external(R"({"id":9007199254740991,"url":"https://example.test/"})").error().message(),
            "invalid external request");
  for (int i = 1; requests.externals.size() < 32; ++i)
    ASSERT_TRUE(external(R"({"id":)" + std::to_string(i) + R"(,"url":"https://example.test/"})").ok());
  EXPECT_EQ(external(R"({"id":100,"url":"https://example.test/"})").error().message(), "invalid external request");
  EXPECT_EQ(requests.externals.size(), 32u);
}

class Routing : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/native-routing-XXXXXX";
    dir = ::mkdtemp(pattern);
    fs::create_directories(dir / "home");
    saved_home = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", (dir / "home").c_str(), 1);
  }
  void TearDown() override {
    dialogs.reset();
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    fs::remove_all(dir);
  }

  fs::path dir;
  std::optional<std::string> saved_home;
  std::optional<native_dialogs::NativeDialogs> dialogs;
  j::Uuid stream = j::Uuid::parse("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7").value();
};

// Whether the dialogs answer a viewer's command written as JSON: one that reads
// as no control command is nobody's.
bool owns(const native_dialogs::NativeDialogs& dialogs, const j::Value& command) {
  auto control = test_support::page_control(command);
  return control && native_dialogs::owns_command(dialogs, control->kind, command);
}

TEST_F(Routing, StartingOpensTheUploadPickerOrMenuAndClaimsItsCommands) {
  dialogs.emplace(page(), dir / "uploads");
  const auto file_id = j::Uuid::parse(uuid(1)).value();
  auto opened = native_dialogs::start_request(*dialogs, native_dialogs::FileRequest{file_id, {true, ".png"}}, stream);
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  ASSERT_TRUE(dialogs->native_file_request);
  EXPECT_EQ(dialogs->native_file_request->request_id, file_id);
  const auto viewer = dialogs->native_file_request->viewer_id;
  EXPECT_EQ(opened->back()["id"], viewer.to_string());
  EXPECT_TRUE(owns(*dialogs, j::Value{{"type", "file-upload"}, {"id", viewer.to_string()}}));
  EXPECT_FALSE(owns(*dialogs, j::Value{{"type", "file-upload"}, {"id", uuid(5)}}));
  EXPECT_TRUE(owns(*dialogs, j::Value{{"type", "native-menu"}}));
  EXPECT_TRUE(owns(*dialogs, j::Value{{"type", "directory-picker"}}));
  EXPECT_FALSE(owns(*dialogs, j::Value{{"type", 1}}));

  auto picker = native_dialogs::start_request(
      *dialogs, native_dialogs::DirectoryRequest{j::Uuid::parse(uuid(2)).value(), {false, std::nullopt}}, stream);
  ASSERT_TRUE(picker.ok()) << picker.error().chain();
  EXPECT_EQ(picker->back()["view"]["path"], (dir / "home").string());
  EXPECT_EQ(dialogs->native_directory_request->viewer_id.to_string(), picker->back()["id"]);

  // A second request of a kind closes the first under the old id, first; the
  // active request is the one just opened, as its last message announces it.
  const auto second_file = j::Uuid::parse(uuid(6)).value();
  auto reopened = native_dialogs::start_request(*dialogs, native_dialogs::FileRequest{second_file, {false, ""}}, stream);
  ASSERT_TRUE(reopened.ok()) << reopened.error().chain();
  ASSERT_EQ(reopened->size(), 2u);
  EXPECT_EQ(reopened->front()["id"], viewer.to_string());
  EXPECT_EQ(reopened->back()["event"], "open");
  EXPECT_EQ(dialogs->native_file_request->request_id, second_file);
  EXPECT_NE(dialogs->native_file_request->viewer_id, viewer);
  EXPECT_EQ(reopened->back()["id"], dialogs->native_file_request->viewer_id.to_string());
  const auto first_picker = dialogs->native_directory_request->viewer_id;
  auto repicked = native_dialogs::start_request(
      *dialogs, native_dialogs::DirectoryRequest{j::Uuid::parse(uuid(7)).value(), {true, std::nullopt}}, stream);
  ASSERT_TRUE(repicked.ok()) << repicked.error().chain();
  ASSERT_EQ(repicked->size(), 2u);
  EXPECT_EQ(repicked->front()["id"], first_picker.to_string());
  EXPECT_TRUE(repicked->front()["view"].is_null());
  EXPECT_EQ(repicked->back()["id"], dialogs->native_directory_request->viewer_id.to_string());
  EXPECT_NE(dialogs->native_directory_request->viewer_id, first_picker);

  menus::Menu menu{j::Uuid::parse(uuid(3)).value(), {{"0", "", "Open", menus::Kind::normal, true, false, ""}}};
  auto shown = native_dialogs::start_request(*dialogs, native_dialogs::MenuRequest{menu}, stream);
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ((*shown)[0]["menu"]["id"], uuid(3));

  auto external = native_dialogs::start_request(*dialogs, native_dialogs::ExternalRequest{9007199254740991ULL, "https://x.test/"}, stream);
  EXPECT_EQ(j::write((*external)[0]), R"({"id":9007199254740991,"stream":")" + stream.to_string() +
                                          R"(","type":"bridge-open-external","url":"https://x.test/"})");
}

TEST_F(Routing, CompletionsCheckTheStartedRequestFirst) {
  dialogs.emplace(page(), dir / "uploads");
  const auto id = j::Uuid::parse(uuid(4)).value();
  const auto check = [&](NativeRequestKind kind) { return native_dialogs::check_completion(*dialogs, id, kind); };
  EXPECT_EQ(check(NativeRequestKind::file).error().message(), "选择请求已失效。");
  dialogs->started[id] = {NativeRequestKind::file, true};
  EXPECT_EQ(check(NativeRequestKind::directory).error().message(), "选择请求类型不匹配。");
  EXPECT_EQ(check(NativeRequestKind::file).error().message(), "主进程选择请求已失效。");
  dialogs->main_inspector.emplace(inspector::MainInspector{NativeRequests::for_main_process("TARGET", 1), std::nullopt});
  EXPECT_EQ(check(NativeRequestKind::file).error().message(), "main inspector closed");
  dialogs->started[id] = {NativeRequestKind::file, false};
  EXPECT_TRUE(check(NativeRequestKind::file).ok());
}

TEST(MainInspector, TheDialogHookNamesThePageTwice) {
  const std::string text = inspector::dialog_hook_script("a\"b");
  EXPECT_EQ(text.find("__OV_TARGET__"), std::string::npos);
  std::size_t count = 0;
  for (auto at = text.find(R"("a\"b")"); at != std::string::npos; at = text.find(R"("a\"b")", at + 1)) ++count;
  EXPECT_EQ(count, 2u);
}

TEST(MainInspector, AnApplicationWithoutAnInspectorPortFailsBeforeAnyQuery) {
  bool asked = false;
  inspector::AttachSettings settings;
  settings.verify = [&](const applications::formats::CatalogEntry&) -> boost::asio::awaitable<common::Result<platform::Observation>> {
    asked = true;
    co_return common::fail("asked");
  };
  platform::Process process{1, "/usr/bin/app", "2026-01-01T00:00:00Z", 9222, std::nullopt};
  auto attached = sync(inspector::attach_main_process("ABC", {}, process, settings));
  ASSERT_FALSE(attached.ok());
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace bridge
