// The DevTools session against headless Chromium: evaluation, JavaScript
// dialogs opened by a script and by input, a navigation during a command, and
// the errors that optional commands tolerate or not.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/sources/devtools/endpoint.hpp"
#include "bridge/sources/tests/browser_limits.hpp"
#include "common/core/random.hpp"
#include "common/json/value.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/require.hpp"
#include "tests/support/run.hpp"

namespace bridge {
// Its own namespace: the file shares its unit with the rest of the program.
namespace chromium_session_cases {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::json::Value;

std::string error_text(const auto& result) { return result.ok() ? std::string() : result.error().message(); }

class Chromium : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!test_support::chromium_installed()) return;
    profile_ = fs::temp_directory_path() / ("orvella-cdp-" + common::random::hex(8));
    fs::create_directories(profile_);
    port_ = test_support::free_loopback_port();
    browser_.emplace(test_support::start_chromium(profile_, port_));
  }
  static void TearDownTestSuite() {
    browser_.reset();
    std::error_code ec;
    fs::remove_all(profile_, ec);
  }

  void SetUp() override {
    if (!browser_) ORVELLA_SKIP_UNLESS_REQUIRED("chromium is not installed");
    common::Result<browser::Version> version = common::Error("none");
    ASSERT_TRUE(test_support::eventually(
        [&] {
          version = run(devtools::read_version(port_));
          return version.ok();
        },
        20s));
    auto browser = run(cdp::connect(version->web_socket_debugger_url, cdp::EndpointKind::browser, test_support::browser_limits()));
    ASSERT_TRUE(browser.ok()) << browser.error().chain();
    browser_session_.emplace(std::move(*browser));
    auto created = run(cdp::command(*browser_session_, "Target.createTarget", {{"url", "about:blank"}}));
    ASSERT_TRUE(created.ok()) << created.error().chain();
    const std::string id = (*created)["targetId"].get<std::string>();
    auto page = run(cdp::connect_page("ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/" + id, test_support::browser_limits()));
    ASSERT_TRUE(page.ok()) << page.error().chain();
    page_.emplace(std::move(*page));
  }

  void TearDown() override {
    if (page_) run(cdp::close(std::move(*page_)));
    if (browser_session_) run(cdp::close(std::move(*browser_session_)));
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return test_support::run(io_, std::move(aw));
  }
  common::Result<Value> evaluate(std::string expression) { return run(cdp::evaluate(*page_, std::move(expression))); }
  common::Result<Value> command(std::string method, Value params = Value::object()) {
    return run(cdp::command(*page_, std::move(method), std::move(params)));
  }

  static inline fs::path profile_;
  static inline std::uint16_t port_ = 0;
  static inline std::optional<common::process::Child> browser_;
  asio::io_context io_;
  std::optional<cdp::CdpSession> browser_session_;
  std::optional<cdp::CdpSession> page_;
};

TEST_F(Chromium, Evaluates) {
  EXPECT_EQ(evaluate("1+1").value(), 2);
  EXPECT_TRUE(evaluate("undefined").value().is_null());
  EXPECT_EQ(evaluate("Promise.resolve('later')").value(), "later");
  EXPECT_EQ(error_text(evaluate("throw new Error('x')")), "page script failed");
  EXPECT_EQ(evaluate("1+1").value(), 2);
  EXPECT_EQ(page_->last_id(), 5u);
}

TEST_F(Chromium, DialogOpenedByAScriptRefusesItsCommand) {
  ASSERT_TRUE(command("Page.enable").ok());
  EXPECT_EQ(error_text(evaluate("alert('from a script')")), "page waiting for dialog response");
  EXPECT_FALSE(page_->failed());
  EXPECT_TRUE(page_->dialog_open());
  EXPECT_EQ(error_text(evaluate("1")), "page waiting for dialog response");
  ASSERT_TRUE(command("Page.handleJavaScriptDialog", {{"accept", true}}).ok());
  // The alert's evaluate is answered now; that answer is dropped on the way.
  auto two = evaluate("1+1");
  ASSERT_TRUE(two.ok()) << two.error().chain();
  EXPECT_EQ(*two, 2);
  EXPECT_FALSE(page_->dialog_open());
}

TEST_F(Chromium, DialogOpenedByInputDefersIt) {
  ASSERT_TRUE(command("Page.enable").ok());
  ASSERT_TRUE(evaluate("document.addEventListener('mousedown', () => alert('pressed')); true").ok());
  const Value press = {{"type", "mousePressed"}, {"x", 10}, {"y", 10}, {"button", "left"}, {"clickCount", 1}};
  auto pressed = run(cdp::dispatch_input(*page_, "Input.dispatchMouseEvent", press));
  ASSERT_TRUE(pressed.ok()) << pressed.error().chain();
  EXPECT_FALSE(*pressed);
  EXPECT_TRUE(page_->dialog_open());
  EXPECT_EQ(error_text(evaluate("1")), "page waiting for dialog response");
  ASSERT_TRUE(command("Page.handleJavaScriptDialog", {{"accept", true}}).ok());
  auto released = run(cdp::dispatch_input(
      *page_, "Input.dispatchMouseEvent", {{"type", "mouseReleased"}, {"x", 10}, {"y", 10}, {"button", "left"}, {"clickCount", 1}}));
  ASSERT_TRUE(released.ok()) << released.error().chain();
  EXPECT_TRUE(*released);
  EXPECT_EQ(evaluate("1+1").value(), 2);
  std::vector<std::string> methods;
  for (const auto& e : page_->take_events()) methods.push_back(e.method);
  EXPECT_NE(std::find(methods.begin(), methods.end(), "Page.javascriptDialogOpening"), methods.end());
}

TEST_F(Chromium, NavigationDuringACommandFailsTheSession) {
  ASSERT_TRUE(command("Runtime.enable").ok());
  (void)page_->take_events();
  EXPECT_EQ(error_text(evaluate("setTimeout(() => location.reload(), 0); new Promise(() => {})")),
            "page debug command failed or timed out");
  EXPECT_TRUE(page_->failed());
  EXPECT_EQ(error_text(evaluate("1")), "page debug connection failed");
}

TEST_F(Chromium, OptionalResourcesAndWindows) {
  ASSERT_TRUE(command("DOM.enable").ok());
  ASSERT_TRUE(command("CSS.enable").ok());
  auto sheet = run(cdp::optional_resource(*page_, "CSS.getStyleSheetText", {{"styleSheetId", "bogus"}}));
  ASSERT_TRUE(sheet.ok()) << sheet.error().chain();
  EXPECT_TRUE(sheet->is_null());
  EXPECT_FALSE(page_->failed());
  EXPECT_EQ(error_text(command("CSS.getStyleSheetText", {{"styleSheetId", "bogus"}})),
            "page debug command failed or timed out");

  // Only the two "no window" answers are tolerated; Chromium's answer for an
  // unknown target is another.
  auto window = run(cdp::optional_command(*browser_session_, "Browser.getWindowForTarget", {{"targetId", "bogus"}}));
  EXPECT_EQ(error_text(window), "page debug command failed or timed out");
}

}  // namespace
}  // namespace chromium_session_cases
}  // namespace bridge
