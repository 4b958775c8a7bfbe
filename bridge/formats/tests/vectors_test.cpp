// The workspace message readers, registered with the shared vector runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/formats/application_capture.hpp"
#include "bridge/formats/dialogs.hpp"
#include "bridge/formats/directories.hpp"
#include "bridge/formats/dom/focus.hpp"
#include "bridge/formats/dom/input.hpp"
#include "bridge/formats/files.hpp"
#include "bridge/formats/media/surfaces.hpp"
#include "bridge/formats/media/video.hpp"
#include "bridge/formats/menus.hpp"
#include "bridge/formats/native_dialogs.hpp"
#include "bridge/formats/session.hpp"
#include "bridge/formats/styles.hpp"
#include "bridge/formats/window_resize.hpp"
#include "common/core/files.hpp"
#include "common/core/text.hpp"
#include "common/json/tests/vector_runner.hpp"

namespace bridge {
namespace {

namespace j = common::json;
namespace v = common::json::vectors;
using common::Result;
using j::Value;

// The capture stream the vectors' page messages belong to.
const j::Uuid capture_stream = *j::Uuid::parse("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7");

// Parses the input as the session and the captures do, then hands the value on.
template <class Fn>
v::Reader from_value(Fn fn) {
  return [fn](std::string_view input) -> Result<std::string> {
    auto value = j::parse_json_value(input);
    if (!value) return std::move(value).error();
    return fn(*value);
  };
}

// Writes a read record in declaration order, or passes its error on.
template <class T>
Result<std::string> text_of(Result<T> r) {
  if (!r) return std::move(r).error();
  return j::to_text(*r);
}

Result<std::string> written(Result<Value> r) {
  if (!r) return std::move(r).error();
  return j::write(*r);
}

Result<std::string> session_command(const Value& value) {
  auto command = session::formats::Command::from_json_value(value);
  if (!command) return std::move(command).error();
  if (auto* input = std::get_if<session::formats::ApplicationInput>(&*command)) {
    auto page = dom::formats::PageCommand::from_json_value(input->command);
    if (!page || !session::formats::is_page_message(*page)) return common::fail("不支持的应用输入。");
  }
  return j::to_text(*command);
}

Result<std::string> page_input(const Value& value) {
  auto input = dom::formats::Input::from_json_value(value);
  if (!input) return std::move(input).error();
  ORVELLA_TRY(dom::formats::check_sequence(*input));
  ORVELLA_TRY(dom::formats::check_values(*input));
  return j::to_text(*input);
}

Result<std::string> focus(const Value& value) {
  auto f = dom::formats::Focus::deserialize(value);
  if (!f) return std::move(f).error();
  ORVELLA_TRY(dom::formats::check_focus(*f));
  return j::write(f->to_json_value());
}

Result<std::string> view(const Value& value) {
  auto checked = media::validate_view(value);
  if (!checked) return std::move(checked).error();
  Value surfaces = Value::array();
  for (const auto& s : checked->surfaces) surfaces.push_back(s.to_json_value());
  return j::write(Value{{"width", checked->width}, {"height", checked->height}, {"surfaces", std::move(surfaces)}});
}

v::Reader video(media::VideoDirection direction) {
  return from_value([direction](const Value& value) -> Result<std::string> {
    ORVELLA_TRY(media::validate_video_message(value, direction));
    return j::write(value);
  });
}

Result<std::string> resize(const Value& value) {
  auto request = window_resize::formats::read_command(value);
  if (!request) return std::move(request).error();
  ORVELLA_TRY(window_resize::formats::check_request(*request));
  return j::to_text(*request);
}

Result<std::string> menu(std::string_view payload) {
  auto m = menus::Menu::from_json(payload);
  if (!m) return std::move(m).error();
  ORVELLA_TRY(menus::check_menu(*m));
  return j::write(m->to_json_value());
}

Result<std::string> external(std::string_view payload) {
  auto e = native_dialogs::External::from_json(payload);
  if (!e) return std::move(e).error();
  ORVELLA_TRY(native_dialogs::check_external_id(*e));
  return j::to_text(*e);
}

Result<std::string> message_text(const Value& value, Value (*build)(std::string_view)) {
  const Value& text = members::member(value, "message");
  if (!text.is_string()) return common::fail("the vector gives no message text");
  return j::write(build(text.get_ref<const std::string&>()));
}

const bool registered =
    v::register_reader("session::Command", from_value(session_command)) &&
    v::register_reader("session::error_message",
                       from_value([](const Value& x) { return message_text(x, session::formats::error_message); })) &&
    v::register_reader("session::state_message",
                       from_value([](const Value& x) { return message_text(x, session::formats::state_event); })) &&
    v::register_reader("dom::Input", from_value(page_input)) &&
    v::register_reader("dom::Command", from_value([](const Value& x) { return text_of(dom::formats::Command::from_json_value(x)); })) &&
    v::register_reader("application_capture::Operation",
                       from_value([](const Value& x) { return text_of(application_capture::formats::Operation::from_json_value(x)); })) &&
    v::register_reader("dom::Focus", from_value(focus)) &&
    v::register_reader("dom::Selection", from_value([](const Value& x) -> Result<std::string> {
                         auto s = dom::formats::Selection::deserialize(x);
                         if (!s) return std::move(s).error();
                         return s->to_json();
                       })) &&
    v::register_reader("dom::Binding", from_value([](const Value& x) { return text_of(dom::formats::Binding::from_json_value(x)); })) &&
    v::register_reader("dom::clipboard_message", from_value([](const Value& x) { return written(dom::formats::clipboard_message(x)); })) &&
    v::register_reader("dom::event_message",
                       from_value([](const Value& x) { return written(dom::formats::event_message(x, capture_stream)); })) &&
    v::register_reader("dom::focus_message",
                       from_value([](const Value& x) { return written(dom::formats::focus_message(x, capture_stream, 0)); })) &&
    v::register_reader("files::Command", from_value([](const Value& x) { return text_of(files::read_command(x)); })) &&
    v::register_reader("directories::Command",
                       from_value([](const Value& x) { return text_of(directories::read_command(x)); })) &&
    v::register_reader("native_dialogs::Picker<files::Options>",
                       [](std::string_view in) { return text_of(native_dialogs::Picker<files::Options>::from_json(in)); }) &&
    v::register_reader("native_dialogs::Picker<directories::Options>", [](std::string_view in) {
      return text_of(native_dialogs::Picker<directories::Options>::from_json(in));
    }) &&
    v::register_reader("native_dialogs::External", external) &&
    v::register_reader("menus::Menu", menu) &&
    v::register_reader("menus::Command", from_value([](const Value& x) { return text_of(menus::read_command(x)); })) &&
    v::register_reader("dialogs::Reply", from_value([](const Value& x) { return text_of(dialogs::Reply::from_json_value(x)); })) &&
    v::register_reader("styles::parse_styles", from_value([](const Value& x) { return written(styles::parse_styles(x)); })) &&
    v::register_reader("styles::Header", from_value([](const Value& x) { return text_of(styles::Header::from_json_value(x)); })) &&
    v::register_reader("styles::Resource",
                       from_value([](const Value& x) { return text_of(styles::Resource::list_from_json_value(x)); })) &&
    v::register_reader("media::validate_view", from_value(view)) &&
    v::register_reader("media::validate_video_message/page", video(media::VideoDirection::page_to_viewer)) &&
    v::register_reader("media::validate_video_message/viewer", video(media::VideoDirection::viewer_to_page)) &&
    v::register_reader("window_resize::Request", from_value(resize));

// The part of a vector case that says whether the two sides agree.
struct Verdicts {
  std::string name;
  std::optional<std::string> output;
  std::optional<bool> zod;
  std::optional<std::string> differs;
};
constexpr auto describe(j::For<Verdicts>) {
  using namespace common::json;
  return record<Verdicts>("Verdicts", required("name", &Verdicts::name), optional("output", &Verdicts::output),
                          optional("zod", &Verdicts::zod), optional("differs", &Verdicts::differs))
      .skip_unknown();
}
struct VerdictFile {
  std::vector<Verdicts> cases;
};
constexpr auto describe(j::For<VerdictFile>) {
  using namespace common::json;
  return record<VerdictFile>("VerdictFile", required("cases", &VerdictFile::cases)).skip_unknown();
}

// A case the desktop reads (it has an output) and the protocol package refuses,
// or the reverse, says so with "differs" and the reason; the node runner holds
// the package to the same marks. The vector files are the one list of intended
// differences.
TEST(WorkspaceVectors, DifferencesAreMarkedWhereTheVerdictsDisagree) {
  ASSERT_TRUE(registered);
  std::vector<std::string> marked;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(ORVELLA_PROTOCOL_VECTORS_DIR))
    if (entry.path().extension() == ".json") paths.push_back(entry.path());
  ASSERT_FALSE(paths.empty());
  for (const auto& path : paths) {
    const auto text = common::files::read_capped(path, 1 << 24);
    ASSERT_TRUE(text.ok() && text->has_value()) << path;
    const auto file = j::from_text<VerdictFile>(**text);
    ASSERT_TRUE(file.ok()) << path << ": " << file.error().message();
    for (const auto& c : file->cases) {
      const std::string where = path.filename().string() + ": " + c.name;
      if (!c.zod) {
        EXPECT_FALSE(c.differs) << where << ": a difference needs the package's verdict";
        continue;
      }
      EXPECT_EQ(c.differs.has_value(), c.output.has_value() != *c.zod) << where;
      if (c.differs) {
        EXPECT_FALSE(common::text::trim(*c.differs).empty()) << where << ": a difference gives its reason";
        marked.push_back(where);
      }
    }
  }
  std::sort(marked.begin(), marked.end());
  EXPECT_EQ(marked, v::differing_cases());
}

}  // namespace
}  // namespace bridge
