#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/input.hpp"
#include "platform/key_names.hpp"
#include "platform/recording_input.hpp"

namespace {

using namespace tandry_platform;
using nlohmann::json;
using testing::ElementsAre;
using testing::ElementsAreArray;
using V = std::vector<std::string>;

TEST(KeyCode, Table) {
  struct Case {
    json item;
    std::optional<std::uint16_t> code;
  };
  const std::vector<Case> cases = {
      {" Enter ", 13}, {"ENTER", 13}, {"return", 13}, {"KeyA", 65}, {"Digit5", 53}, {"F5", 116},
      {"ArrowLeft", 37}, {"NumpadSubtract", 109}, {"IntlBackslash", 226}, {"65", std::nullopt},
      {65, 65}, {65601, 65}, {-1, std::nullopt}, {1.5, std::nullopt}, {true, std::nullopt},
      {nullptr, std::nullopt}, {json::array(), std::nullopt}, {"f0", std::nullopt}, {"f25", std::nullopt},
      {"f-1", std::nullopt}, {"f1a", std::nullopt}, {"f+", std::nullopt}, {"f+1", 112}, {"f01", 112},
      {"f24", 135}, {"f05", 116}, {"digit10", std::nullopt}, {"digit-5", std::nullopt}, {"digit+7", 55},
      {"digit", std::nullopt}, {"digit007", 55}, {"key1", std::nullopt}, {"keyab", std::nullopt},
      {"rightshift", 16}, {"rightwin", 91}, {"ShiftRight", 16}, {"ControlRight", 17}, {"AltRight", 18},
      {"MetaRight", 91}, {" ", std::nullopt}, {"space", 32}, {" !", 49}, {"forwardslash", 191},
      {"a", 65}, {"Z", 90}, {"0", 48}, {"@", 50}, {")", 48}, {"\"", 222}, {"_", 189}, {"|", 220},
      {"~", 192}, {"{", 219}, {"\xc3\xa9", std::nullopt}, {"cmd", 91}, {"option", 18}, {"super", 91},
      {"contextmenu", 93}, {"numpad9", 105}, {"scrolllock", 145}, {"oem102", 226}, {"escape", 27},
      {"printscreen", 44}, {"del", 46}, {"pagedown", 34}, {"greaterthan", 190}, {"doublequote", 222},
      {"unknownname", std::nullopt}, {"verylongkeyname123", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(key_code(c.item), c.code) << c.item.dump();
}

TEST(KeyCode, FunctionKeysAndLetters) {
  for (int i = 1; i <= 24; ++i) EXPECT_EQ(key_code("f" + std::to_string(i)), 111 + i);
  for (char c = 'a'; c <= 'z'; ++c) EXPECT_EQ(key_code(std::string("key") + c), 65 + (c - 'a'));
}

TEST(PointInTarget, Table) {
  struct Case {
    double x, y;
    WindowBounds rect;
    std::pair<std::int32_t, std::int32_t> point;
  };
  const std::vector<Case> cases = {
      {1000, 0, {100, 50, 800, 600}, {900, 50}},
      {500, 500, kDefaultTargetRect, {960, 540}},
      {-5, 0, {100, 50, 800, 600}, {100, 50}},
      {2000, 1000, {100, 50, 800, 600}, {900, 650}},
      {1000, 1000, {10, 10, 0, 0}, {11, 11}},
      {500, 500, {-2147483647, 2147483000, 4000000000u, 4000000000u}, {-147483647, 2147483647}},
  };
  for (const auto& c : cases) EXPECT_EQ(point_in_target(c.x, c.y, c.rect), c.point) << c.x << "," << c.y;
}

struct Fixture : testing::Test {
  RecordingInput rec;
  InputState state;
  InjectContext context;

  V run(InputEvent e, std::optional<WindowBounds> rect = std::nullopt) {
    inject_input(rec, state, e, rect, context);
    return rec.take();
  }
  static InputEvent keys(std::string type, std::vector<json> items) {
    InputEvent e;
    e.type = input_type(type);
    e.key = std::move(items);
    return e;
  }
};

const V kChordC = {"down 17", "up 91 ext", "up 92 ext", "up 16", "up 18", "pause 15",
                   "down 67", "pause 25", "up 67", "pause 20", "up 17", "pause 25"};

V concat(std::initializer_list<V> parts) {
  V out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(Fixture, ClicksAndButtons) {
  EXPECT_THAT(run({.type = InputType::leftClick}), ElementsAre("left down", "left up"));
  EXPECT_THAT(run({.type = InputType::leftClick, .x = 10}), ElementsAre("left down", "left up"));
  EXPECT_THAT(run({.type = InputType::leftClick, .x = 1000, .y = 0}, WindowBounds{100, 50, 800, 600}),
              ElementsAre("move 900 50", "left down", "left up"));
  EXPECT_THAT(run({.type = InputType::mouseDoubleClick}), ElementsAre("left down", "left up", "left down", "left up"));
  EXPECT_THAT(run({.type = InputType::rightClick}), ElementsAre("right down", "right up"));
  EXPECT_THAT(run({.type = InputType::mouseMove, .x = 500, .y = 500}), ElementsAre("move 960 540"));
  EXPECT_THAT(run({.type = InputType::mouseMove, .x = 500}), ElementsAre());
  rec.pointer = {10, 10};
  EXPECT_THAT(run({.type = InputType::mouseMoveRelative, .dx = 2.5, .dy = -3.4}), ElementsAre("move 13 7"));
  rec.cursor_readable = false;
  EXPECT_THAT(run({.type = InputType::mouseMoveRelative, .dx = 1}), ElementsAre());
  EXPECT_THAT(run({.type = InputType::text}), ElementsAre());
  EXPECT_THAT(run({.type = input_type("LeftClick")}), ElementsAre());
}

TEST_F(Fixture, HeldButtonsAreReleasedOnce) {
  EXPECT_THAT(run({.type = InputType::pressButtonLeft}), ElementsAre("left down"));
  EXPECT_TRUE(state.left_button_held);
  EXPECT_THAT(run({.type = InputType::releaseAll}), ElementsAre("left up"));
  EXPECT_THAT(run({.type = InputType::releaseAll}), ElementsAre());
  run({.type = InputType::mouseRightButtonPress});
  run({.type = InputType::rightClick});
  EXPECT_FALSE(state.right_button_held);
}

TEST_F(Fixture, Wheel) {
  struct Case {
    InputEvent e;
    std::string event;
  };
  const std::vector<Case> cases = {
      {{.type = InputType::scrollUp}, "wheel 120"},
      {{.type = InputType::scrollUp, .amount = 0}, "wheel 120"},
      {{.type = InputType::scrollUp, .amount = -3}, "wheel 120"},
      {{.type = InputType::scrollUp, .amount = 3}, "wheel 360"},
      {{.type = InputType::scrollDown, .amount = 2}, "wheel -240"},
      {{.type = InputType::scrollLeft}, "hwheel -120"},
      {{.type = InputType::scrollRight, .amount = 4}, "hwheel 480"},
      {{.type = InputType::mouseScroll, .amount = -2}, "wheel -240"},
      {{.type = InputType::mouseScroll, .dy = 1.5}, "wheel 240"},
      {{.type = InputType::mouseScroll}, "wheel 0"},
      // Products beyond 32 bits saturate.
      {{.type = InputType::scrollUp, .amount = 2147483647}, "wheel 2147483647"},
      {{.type = InputType::scrollDown, .amount = 2147483647}, "wheel -2147483647"},
      {{.type = InputType::mouseScroll, .amount = -2147483647 - 1}, "wheel -2147483648"},
      {{.type = InputType::mouseScroll, .dy = 1e300}, "wheel 2147483647"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_THAT(run(cases[i].e), ElementsAre(cases[i].event)) << "case " << i;
}

TEST_F(Fixture, TypingReleasesShiftFirst) {
  EXPECT_THAT(run({.type = InputType::keyboardType, .text = "a\xf0\x9f\x98\x80\n"}),
              ElementsAre("up 16", "up 160", "up 161", "char U+0061", "char U+D83D", "char U+DE00", "char U+000A"));
  EXPECT_THAT(run({.type = InputType::keyboardType, .text = ""}), ElementsAre("up 16", "up 160", "up 161"));
  EXPECT_THAT(run({.type = InputType::keyboardType}), ElementsAre());
}

TEST_F(Fixture, CtrlChords) {
  EXPECT_THAT(run(keys("keyboardPress", {"ctrl"})), ElementsAre("down 17"));
  EXPECT_THAT(run(keys("keyboardPress", {"c"})), ElementsAreArray(concat({kChordC, {"down 17"}})));
  EXPECT_TRUE(state.take_copy_shortcut());
  EXPECT_FALSE(state.copy_shortcut_sent);
  release_all(rec, state);
  rec.take();
  EXPECT_THAT(run(keys("keyboardPress", {"ctrl", "c"})), ElementsAreArray(concat({{"down 17"}, kChordC})));
  EXPECT_TRUE(state.copy_shortcut_sent);
}

TEST_F(Fixture, WinCIsCtrlC) {
  run(keys("keyboardPress", {"meta"}));
  EXPECT_THAT(run(keys("keyboardPress", {"c"})), ElementsAreArray(kChordC));  // Ctrl not held: no Ctrl down after
  EXPECT_TRUE(state.copy_shortcut_sent);
}

TEST_F(Fixture, ShiftBlocksTheChord) {
  EXPECT_THAT(run(keys("keyboardPress", {"shift", "ctrl", "c"})), ElementsAre("down 16", "down 17", "down 67"));
  EXPECT_EQ(state.held_keys, (std::unordered_set<std::uint16_t>{16, 17, 67}));
  EXPECT_FALSE(state.copy_shortcut_sent);
}

TEST_F(Fixture, PunctuationAndSingleCharacters) {
  EXPECT_THAT(run(keys("keyboardPress", {"!"})), ElementsAre("up 16", "up 160", "up 161", "char U+0021"));
  EXPECT_THAT(run(keys("keyboardRelease", {"!"})), ElementsAre());
  EXPECT_THAT(run(keys("keyboardPress", {"\xc3\xa9"})), ElementsAre("char U+00E9"));
  EXPECT_THAT(run(keys("keyboardPress", {" "})), ElementsAre("char U+0020"));
  EXPECT_THAT(run(keys("keyboardPress", {"space"})), ElementsAre("down 32"));
  EXPECT_THAT(run(keys("keyboardPress", {"ab", 1.5, json::object()})), ElementsAre());
  EXPECT_EQ(state.held_keys, (std::unordered_set<std::uint16_t>{32}));
}

TEST_F(Fixture, EnterReleasesShift) {
  run(keys("keyboardPress", {"shift"}));
  EXPECT_THAT(run(keys("keyboardPress", {"enter"})), ElementsAre("up 16", "up 160", "up 161", "down 13"));
  EXPECT_TRUE(state.held_keys.count(16));  // still held as far as the record knows
}

TEST_F(Fixture, ReleasingWin) {
  EXPECT_THAT(run(keys("keyboardRelease", {"meta"})), ElementsAre("down 17", "up 91 ext", "up 17"));
  run(keys("keyboardPress", {"ctrl"}));
  EXPECT_THAT(run(keys("keyboardRelease", {92})), ElementsAre("up 92 ext"));
  EXPECT_THAT(run(keys("keyboardRelease", {"home"})), ElementsAre("up 36 ext"));
}

TEST_F(Fixture, ReleaseAllWrapsWinInCtrl) {
  run(keys("keyboardPress", {"meta"}));
  EXPECT_THAT(run({.type = InputType::releaseAll}), ElementsAre("down 17", "up 91 ext", "up 17"));
  EXPECT_TRUE(state.held_keys.empty());
  EXPECT_THAT(run({.type = InputType::releaseAll}), ElementsAre());
}

TEST_F(Fixture, ReplaceOutsideATerminal) {
  InputEvent e{.type = InputType::keyboardReplace, .text = "abc\r\n", .enter = true};
  const V chord_a = {"down 17", "up 91 ext", "up 92 ext", "up 16", "up 18", "pause 15",
                     "down 65", "pause 25", "up 65", "pause 20", "up 17", "pause 25"};
  EXPECT_THAT(run(e), ElementsAreArray(concat({chord_a,
                                               {"down 8", "pause 25", "up 8", "pause 20", "char U+0061",
                                                "char U+0062", "char U+0063"},
                                               {"up 16", "up 160", "up 161", "up 17", "up 162", "up 163 ext",
                                                "up 18", "up 91 ext", "pause 30", "down 13", "pause 25", "up 13"},
                                               {"up 17", "up 16", "up 18", "up 91 ext"}})));
  EXPECT_THAT(run({.type = InputType::keyboardReplace}),
              ElementsAreArray(concat({chord_a, {"down 8", "pause 25", "up 8"}, {"up 17", "up 16", "up 18", "up 91 ext"}})));
  EXPECT_TRUE(state.held_keys.empty());
}

TEST_F(Fixture, ReplaceInATerminal) {
  context.foreground_is_terminal = true;
  const V got = run({.type = InputType::keyboardReplace, .text = "ls\r\n"});
  V want = {"down 27", "pause 25", "up 27", "pause 15"};
  const V chord_u = {"down 17", "up 91 ext", "up 92 ext", "up 16", "up 18", "pause 15",
                     "down 85", "pause 25", "up 85", "pause 20", "up 17", "pause 25"};
  want = concat({want, chord_u, {"pause 15", "down 35 ext", "pause 25", "up 35 ext", "pause 15"}});
  for (int i = 0; i < 50; ++i) want = concat({want, {"down 8", "pause 25", "up 8"}});
  want = concat({want, {"pause 30", "char U+006C", "char U+0073", "pause 120", "up 17", "up 16", "up 18", "up 91 ext"}});
  EXPECT_THAT(got, ElementsAreArray(want));
}

TEST_F(Fixture, ReplaceIsBlockedWhenTheTargetIsNotInFront) {
  context.target_in_front = false;
  InputEvent e{.type = InputType::keyboardReplace, .text = "rm -rf x", .enter = true};
  EXPECT_TRUE(inject_input(rec, state, e, std::nullopt, context).blocked);
  EXPECT_THAT(rec.take(), ElementsAre());
}

TEST(Modifiers, Snapshot) {
  EXPECT_EQ(modifier_snapshot({}), ModifierSnapshot{});
  EXPECT_EQ(modifier_snapshot({163, 92, 160, 164}), (ModifierSnapshot{true, true, true, true}));
  EXPECT_EQ(modifier_snapshot({18}), (ModifierSnapshot{false, false, false, true}));
}

}  // namespace
