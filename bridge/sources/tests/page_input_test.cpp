// Viewer input on the fixture page in headless Chromium, through the real
// DevTools client and the real recorder.
#include "bridge/sources/devtools/page_input.hpp"

#include "bridge/sources/tests/page_rig.hpp"

namespace page_rig {
// Its own namespace: the file shares its unit with the rest of the program.
namespace page_input_cases {
namespace {

namespace dom = bridge::dom;

std::string stream_text() { return capture_stream.to_string(); }

Value input(std::string_view json) {
  std::string text(json);
  for (std::size_t at; (at = text.find("$S")) != std::string::npos;) text.replace(at, 2, stream_text());
  return *common::json::parse_json_value(text);
}

awaitable<Result<void>> send(PageState& page, const Value& command) {
  auto read = dom::formats::Input::from_json_value(command);
  if (!read) co_return std::move(read).error();
  co_return co_await dom::dispatch_input(page, *read);
}

std::string click_on(std::uint64_t node, std::string_view type = "click") {
  return R"({"type":")" + std::string(type) + R"(","stream":"$S","nodeId":)" + std::to_string(node) +
         R"(,"rx":0.5,"ry":0.5})";
}

TEST_F(PageTest, TypesTextAndKeysAndSelectsAll) {
  run([&]() -> awaitable<void> {
    Attached a = co_await attach_with_ids(attached());
    PageState& page = a.page;
    co_await eval(page.session, "document.getElementById('notes').focus(), true");
    must(co_await send(page, input(R"({"type":"text","stream":"$S","text":"héllo😀","sequence":1})")), "text");
    must(co_await send(page, input(R"({"type":"key","stream":"$S","key":"Enter","modifiers":0})")), "enter");
    must(co_await send(page, input(R"({"type":"text","stream":"$S","text":"x"})")), "text");
    EXPECT_EQ(co_await eval(page.session, "document.getElementById('notes').value"), "héllo😀\nx");
    must(co_await send(page, input(R"({"type":"key","stream":"$S","key":"a","modifiers":4})")), "meta+a");
    EXPECT_EQ(co_await eval(page.session, "(() => { const n = document.getElementById('notes');"
                                          " return [n.selectionStart, n.selectionEnd]; })()"),
              json(R"([0, 9])"));
    must(co_await send(page, input(R"({"type":"key","stream":"$S","key":"Backspace","modifiers":0})")), "backspace");
    EXPECT_EQ(co_await eval(page.session, "document.getElementById('notes').value"), "");
    EXPECT_FALSE(page.deferred_command);
  });
}

TEST_F(PageTest, PointsClicksContextMenusAndScrolls) {
  run([&]() -> awaitable<void> {
    Attached a = co_await attach_with_ids(attached());
    PageState& page = a.page;
    const auto& ids = a.ids;
    must(co_await send(page, input(R"({"type":"hover","stream":"$S","x":1,"y":0})")), "hover");
    EXPECT_EQ(co_await eval(page.session, "moves.at(-1)"), json(R"([1279, 0])"));

    must(co_await send(page, input(click_on(ids.at("counter")))), "click");
    EXPECT_EQ(co_await eval(page.session, "clicks"), 1);

    must(co_await send(page, input(click_on(ids.at("counter"), "contextmenu"))), "contextmenu");
    EXPECT_EQ(co_await eval(page.session, "[contextmenus, lastButton, clicks]"), json(R"([1, 2, 1])"));

    must(co_await send(page, input(R"({"type":"scroll","stream":"$S","nodeId":)" + std::to_string(ids.at("box")) +
                                   R"(,"rx":0.5,"ry":0.5,"dx":0,"dy":300})")),
         "scroll");
    auto moved = co_await eval(page.session,
                               "new Promise((r) => { const b = document.getElementById('box');"
                               " if (b.scrollTop > 0) r(b.scrollTop);"
                               " else b.addEventListener('scroll', () => r(b.scrollTop), {once: true}); })");
    EXPECT_GT(moved.get<double>(), 0);

    // A node the recorder no longer knows: nothing is sent, for a click and a scroll alike.
    co_await eval(page.session, "document.getElementById('counter').remove(), true");
    must(co_await send(page, input(click_on(ids.at("counter")))), "click on a removed node");
    must(co_await send(page, input(R"({"type":"scroll","stream":"$S","nodeId":)" +
                                   std::to_string(ids.at("counter")) + R"(,"rx":0,"ry":0,"dx":1,"dy":1})")),
         "scroll on a removed node");
    EXPECT_EQ(co_await eval(page.session, "clicks"), 1);
  });
}

TEST_F(PageTest, SelectsInAControl) {
  run([&]() -> awaitable<void> {
    Attached a = co_await attach_with_ids(attached());
    PageState& page = a.page;
    const auto& ids = a.ids;
    co_await eval(page.session, "document.getElementById('name').value = 'abcdef', true");
    must(co_await send(page, input(R"({"type":"selection","stream":"$S","nodeId":)" + std::to_string(ids.at("name")) +
                                   R"(,"selection":{"start":1,"end":4,"direction":"backward"},"sequence":3})")),
         "select");
    EXPECT_EQ(co_await eval(page.session, "(() => { const n = document.getElementById('name');"
                                          " return [document.activeElement === n, n.selectionStart,"
                                          " n.selectionEnd, n.selectionDirection]; })()"),
              json(R"([true, 1, 4, "backward"])"));
  });
}

// The page's stream marker, counted: which checks reach the page, and in what order.
TEST_F(PageTest, ChecksRunInOrderAndOnlyTheStreamCheckCostsAnEvaluation) {
  run([&]() -> awaitable<void> {
    Attached a = co_await attach_with_ids(attached());
    PageState& page = a.page;
    const auto& ids = a.ids;
    co_await eval(page.session,
                  "(() => { const real = window.__ovStream; window.reads = 0; window.answer = real;"
                  " delete window.__ovStream; Object.defineProperty(window, '__ovStream',"
                  " { configurable: true, get() { reads++; return answer; } }); return true; })()");
    const std::string other = common::json::write(Value(other_stream.to_string()));
    struct Case {
      std::string command;
      std::string answer;  // what the page's marker names
      std::string error;
      int reads;
    };
    const std::string mine = js_text(stream_text());
    const std::vector<Case> cases = {
        {R"({"type":"hover","stream":")" + other_stream.to_string() + R"(","x":0,"y":0})", mine, "stale capture input", 0},
        {R"({"type":"key","stream":"$S","key":"a","modifiers":0,"sequence":0})", mine, "invalid input sequence", 0},
        {R"({"type":"text","stream":"$S","text":"a","sequence":9007199254740992})", mine, "invalid input sequence", 0},
        {R"({"type":"hover","stream":"$S","x":2,"y":0})", mine, "invalid hover", 1},
        {R"({"type":"key","stream":"$S","key":"a","modifiers":16})", mine, "invalid key input", 1},
        {R"({"type":"text","stream":"$S","text":""})", mine, "invalid text input", 1},
        {R"({"type":"scroll","stream":"$S","nodeId":1,"rx":0,"ry":0,"dx":2001,"dy":0})", mine, "invalid scroll", 1},
        {R"({"type":"click","stream":"$S","nodeId":1,"rx":1.5,"ry":0})", mine, "invalid click", 1},
        {R"({"type":"selection","stream":"$S","nodeId":9007199254740992,"selection":{"start":0,"end":0,"direction":"none"}})",
         mine, "invalid selection node", 1},
        {R"({"type":"selection","stream":"$S","nodeId":1,"selection":{"start":5,"end":3,"direction":"none"}})", mine,
         "invalid control selection", 1},
        {R"({"type":"selection","stream":"$S","nodeId":1,"selection":{"anchor":{"nodeId":1,"offset":1000001},"focus":{"nodeId":1,"offset":0}}})",
         mine, "invalid DOM selection", 1},
        // A replaced page wins over bad members.
        {R"({"type":"hover","stream":"$S","x":2,"y":0})", other, "page capture replaced", 1},
        {R"({"type":"text","stream":"$S","text":"a"})", "null", "page capture replaced", 1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command);
      co_await eval(page.session, "reads = 0, answer = " + c.answer + ", true");
      auto sent = co_await send(page, input(c.command));
      EXPECT_FALSE(sent.ok());
      if (!sent) {
        EXPECT_EQ(sent.error().message(), c.error);
      }
      EXPECT_EQ(co_await eval(page.session, "reads"), c.reads);
    }

    // A sequence below the last one still passes; the valid ones go through.
    co_await eval(page.session, "reads = 0, answer = " + mine + ", true");
    must(co_await send(page, input(R"({"type":"text","stream":"$S","text":"a","sequence":9007199254740991})")), "max");
    must(co_await send(page, input(R"({"type":"text","stream":"$S","text":"a","sequence":1})")), "lower");
    EXPECT_EQ(co_await eval(page.session, "reads"), 2);

    // A click reads the marker once before its point and once before each of its three events.
    co_await eval(page.session, "reads = 0, true");
    must(co_await send(page, input(click_on(ids.at("counter")))), "click");
    EXPECT_EQ(co_await eval(page.session, "[reads, clicks]"), json(R"([4, 1])"));

    // Replaced between the press and the release of a key: no keyUp.
    co_await eval(page.session,
                  "(() => { window.keyups = 0; document.addEventListener('keyup', () => keyups++);"
                  " document.addEventListener('keydown', () => { answer = null; }, {once: true}); return true; })()");
    auto key = co_await send(page, input(R"({"type":"key","stream":"$S","key":"Tab","modifiers":0})"));
    EXPECT_EQ(key.ok() ? "" : key.error().message(), "page capture replaced during key");
    EXPECT_EQ(co_await eval(page.session, "keyups"), 0);

    // Replaced during a click, after its move: no press follows.
    co_await eval(page.session,
                  "(() => { window.downs = 0; document.addEventListener('mousedown', () => downs++);"
                  " reads = 0; answer = " + mine + "; const real = answer; Object.defineProperty(window, '__ovStream',"
                  " { configurable: true, get() { return ++reads > 2 ? null : real; } }); return true; })()");
    auto clicked = co_await send(page, input(click_on(ids.at("counter"))));
    EXPECT_EQ(clicked.ok() ? "" : clicked.error().message(), "page capture replaced during click");
    EXPECT_EQ(co_await eval(page.session, "[downs, clicks]"), json(R"([0, 1])"));
    EXPECT_FALSE(page.session.failed());
  });
}

// Points the page gives are checked before any pointer command is sent:
// a value Chromium would refuse must not fail the session.
TEST_F(PageTest, PagePointsThatAreNotCoordinatesAreRefused) {
  run([&]() -> awaitable<void> {
    Attached a = co_await attach_with_ids(attached());
    PageState& page = a.page;
    const auto& ids = a.ids;
    const std::string node = std::to_string(ids.at("counter"));
    const std::vector<std::pair<std::string, std::string>> points = {
        {"'text'", "text"}, {"({x: -1, y: 0})", "negative"}, {"({x: 1})", "no y"}, {"({x: '1', y: 1})", "text x"}};
    for (const auto& [point, name] : points) {
      SCOPED_TRACE(name);
      co_await eval(page.session, "window.__ovBridge.point = () => " + point + ", true");
      for (const std::string& command :
           {click_on(ids.at("counter")), click_on(ids.at("counter"), "contextmenu"),
            R"({"type":"scroll","stream":"$S","nodeId":)" + node + R"(,"rx":0,"ry":0,"dx":0,"dy":10})"}) {
        auto sent = co_await send(page, input(command));
        EXPECT_EQ(sent.ok() ? "" : sent.error().message(), "invalid point") << command;
      }
    }
    // The hover point comes from the page's own viewport size.
    co_await eval(page.session, "window.innerWidth = 'wide', true");
    auto hovered = co_await send(page, input(R"({"type":"hover","stream":"$S","x":0.5,"y":0.5})"));
    EXPECT_EQ(hovered.ok() ? "" : hovered.error().message(), "invalid point");
    EXPECT_FALSE(page.session.failed());
    EXPECT_EQ(co_await eval(page.session, "clicks"), 0);
  });
}

TEST_F(PageTest, RefusesInputWhileInactive) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    page.active = false;
    auto sent = co_await send(page, input(R"({"type":"text","stream":"$S","text":"a"})"));
    EXPECT_EQ(sent.ok() ? "" : sent.error().message(), "page capture inactive");
  });
}

}  // namespace
}  // namespace page_input_cases
}  // namespace page_rig
