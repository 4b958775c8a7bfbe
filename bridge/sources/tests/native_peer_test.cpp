// The teardown of a page with native request handling, against the scripted
// DevTools peer: the exact commands on the fresh session, in order, and the
// native state it leaves behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "bridge/sources/devtools/teardown.hpp"
#include "tests/support/devtools_peer.hpp"
#include "tests/support/run.hpp"
#include "tests/support/scratch_dir.hpp"

namespace bridge::dom {
namespace {

using boost::asio::awaitable;
using common::json::Value;
using Entry = test_support::DevToolsPeer::Entry;

const Uuid stream = *Uuid::parse("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7");

TEST(NativeTeardown, DisposesTheHooksInTheirContextsBeforeTheChooserCommands) {
  const Entry stopped = {{"reply", {{"result", {{"type", "boolean"}, {"value", true}}}}}};
  test_support::DevToolsPeer peer(Entry{
      {"ws",
       {{"/devtools/page/A",
         {{"commands", {{"Runtime.evaluate", Entry::array({stopped})}, {"*", Entry::array({Entry{{"reply", Entry::object()}}})}}}}}}}});
  test_support::ScratchDir uploads("native-teardown");
  const std::filesystem::path root = uploads.path() / "native";
  std::filesystem::path batch;
  boost::asio::io_context io;
  test_support::run(io, [&]() -> awaitable<void> {
    auto session = co_await cdp::connect_page(peer.ws("/devtools/page/A"));
    if (!session) throw std::runtime_error(session.error().chain());
    PageState page{.session = std::move(*session), .address = peer.ws("/devtools/page/A"), .stream = stream};
    page.dialogs.emplace(uploads.path() / "chooser");
    page.dialogs->chooser = RoutedChooser{stream, 41};
    page.native.emplace(native::NativeRequests::for_page("chatgpt", "F", "A"), root);
    auto& native = *page.native;
    native.requests.main_context = 3;
    native.requests.hook_context = 7;
    native.requests.externals.insert(1);
    const files::Options options{true, ""};
    auto opened = files::open_request(native.uploads, stream, options);
    if (!opened) throw std::runtime_error(opened.error().chain());
    batch = native.uploads.pending->batch;
    native.started[stream] = native_dialogs::StartedRequest{native::NativeRequestKind::file, false};
    co_await detach_capture(std::move(page));
  });
  ASSERT_TRUE(peer.wait_for("closed", 2));
  const auto commands = peer.entries("command");
  ASSERT_EQ(commands.size(), 5u);
  EXPECT_EQ(commands[0]["params"]["expression"], stop_expression(stream));
  EXPECT_EQ(commands[1]["method"], "Runtime.evaluate");
  EXPECT_EQ(commands[1]["params"],
            (Entry{{"contextId", 3},
                   {"expression",
                    "globalThis.__ovChatGptFilesHook?.dispose();globalThis.__ovNativeFiles?.dispose();"
                    "globalThis.__ovDirectories?.dispose();true"},
                   {"returnByValue", true},
                   {"awaitPromise", true}}));
  EXPECT_EQ(commands[2]["params"],
            (Entry{{"contextId", 7},
                   {"expression", "globalThis.__ovChatGptExternalHook?.dispose();true"},
                   {"returnByValue", true},
                   {"awaitPromise", true}}));
  EXPECT_EQ(commands[3]["method"], "DOM.setFileInputFiles");
  EXPECT_EQ(commands[3]["params"], (Entry{{"backendNodeId", 41}, {"files", Entry::array()}}));
  EXPECT_EQ(commands[4]["method"], "Page.setInterceptFileChooserDialog");
  EXPECT_FALSE(std::filesystem::exists(batch)) << "the native upload was aborted";
}

}  // namespace
}  // namespace bridge::dom
