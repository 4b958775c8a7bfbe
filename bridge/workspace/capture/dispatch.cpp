#include "bridge/workspace/capture/dispatch.hpp"

#include <algorithm>
#include <utility>

#include "bridge/formats/dom/input.hpp"
#include "bridge/formats/dom/page_command.hpp"
#include "bridge/formats/members.hpp"
#include "bridge/sources/devtools/page_control.hpp"
#include "bridge/sources/devtools/page_input.hpp"
#include "bridge/workspace/capture/attach.hpp"
#include "bridge/workspace/capture/launch.hpp"

namespace bridge::application_capture {

using boost::asio::awaitable;
using common::Result;

namespace {

awaitable<Result<void>> page_input(const Value& command, dom::PageState& page) {
  auto input = dom::formats::Input::from_json_value(command);
  if (!input) co_return std::move(input).error();
  auto dispatch = dom::dispatch_input(page, *input);
  ORVELLA_CO_TRY(co_await std::move(dispatch));
  const std::optional<std::uint64_t> sequence = input->sequence();
  if (!sequence) co_return common::ok();
  // No focus is read while a dialog shows; the input counts as acknowledged.
  if (page.session.dialog_open()) {
    page.input_sequence = *sequence;
    co_return common::ok();
  }
  auto report = dom::report_focus(page, *sequence);
  co_return co_await std::move(report);
}

awaitable<Result<void>> page_selection(const Value& command, CaptureContext& context, const ViewerSender& viewer) {
  auto parsed = dom::formats::Command::from_json_value(command);
  if (!parsed) co_return std::move(parsed).error();
  if (const auto* select = std::get_if<dom::formats::SelectCommand>(&*parsed)) {
    auto attached = attach_or_restore(context, select->id, viewer);
    co_return co_await std::move(attached);
  }
  if (std::holds_alternative<dom::formats::SyncCommand>(*parsed)) {
    const std::string selected = context.selected;
    const bool listed = std::any_of(context.tabs.begin(), context.tabs.end(),
                                    [&](const applications::TabEntry& t) { return t.id == selected; });
    if (listed) {
      auto attached = attach_or_restore(context, selected, viewer);
      co_return co_await std::move(attached);
    }
  }
  auto launched = launch_and_attach(context, viewer);
  co_return co_await std::move(launched);
}

}  // namespace

bool is_tab_command(const dom::formats::PageCommand& command) { return std::holds_alternative<dom::formats::PageTab>(command); }

awaitable<Result<void>> handle_command(const dom::formats::PageCommand& page, CaptureContext& context,
                                       const ViewerSender& viewer) {
  const Value& command = page.json();
  if (const auto* control = std::get_if<dom::formats::PageControl>(&page)) {
    if (!context.page) co_return common::fail(std::string(not_connected));
    auto handled = dom::handle_control(*context.page, *control);
    co_return co_await std::move(handled);
  }
  if (std::holds_alternative<dom::formats::PageInput>(page)) {
    if (!context.page) co_return common::fail(std::string(not_connected));
    auto handled = page_input(command, *context.page);
    co_return co_await std::move(handled);
  }
  // A resize is the application task's and an operation is unwrapped once, by
  // the loop; here they read as tab commands, which they are not.
  auto selected = page_selection(command, context, viewer);
  co_return co_await std::move(selected);
}

}  // namespace bridge::application_capture
