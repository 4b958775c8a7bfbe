#include "bridge/workspace/capture/dispatch.hpp"

#include <algorithm>
#include <utility>

#include "bridge/formats/dom/input.hpp"
#include "bridge/formats/dom/page_command.hpp"
#include "bridge/sources/devtools/page_control.hpp"
#include "bridge/sources/devtools/page_input.hpp"
#include "bridge/workspace/capture/attach.hpp"
#include "bridge/workspace/capture/launch.hpp"

namespace bridge::application_capture {

using boost::asio::awaitable;
using common::Result;

namespace {

awaitable<Result<void>> page_input(const dom::formats::PageInput& command, CaptureContext& context) {
  if (!context.page) co_return common::fail(std::string(not_connected));
  if (!command.input) co_return command.input.error();
  const dom::formats::Input& input = *command.input;
  dom::PageState& page = *context.page;
  auto dispatch = dom::dispatch_input(page, input);
  ORVELLA_CO_TRY(co_await std::move(dispatch));
  const std::optional<std::uint64_t> sequence = input.sequence();
  if (!sequence) co_return common::ok();
  // No focus is read while a dialog shows; the input counts as acknowledged.
  if (page.session.dialog_open()) {
    page.input_sequence = *sequence;
    co_return common::ok();
  }
  auto report = dom::report_focus(page, *sequence);
  co_return co_await std::move(report);
}

awaitable<Result<void>> page_control(const dom::formats::PageControl& control, CaptureContext& context) {
  if (!context.page) co_return common::fail(std::string(not_connected));
  auto handled = dom::handle_control(*context.page, control);
  co_return co_await std::move(handled);
}

awaitable<Result<void>> page_selection(const dom::formats::PageTab& command, CaptureContext& context,
                                       const ViewerSender& viewer) {
  if (!command.tab) co_return command.tab.error();
  if (const auto* select = std::get_if<dom::formats::SelectCommand>(&*command.tab)) {
    auto attached = attach_or_restore(context, select->id, viewer);
    co_return co_await std::move(attached);
  }
  if (std::holds_alternative<dom::formats::SyncCommand>(*command.tab)) {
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

// What a command that is no tab command answers in the tab commands' place:
// the error of reading it as one.
awaitable<Result<void>> no_tab_command(const Value& command) {
  auto read = dom::formats::Command::from_json_value(command);
  if (!read) co_return std::move(read).error();
  co_return common::fail("unknown page command");
}

// One route per kind of page command.
struct Route {
  CaptureContext& context;
  const ViewerSender& viewer;

  awaitable<Result<void>> operator()(const dom::formats::PageInput& c) const { return page_input(c, context); }
  awaitable<Result<void>> operator()(const dom::formats::PageControl& c) const { return page_control(c, context); }
  awaitable<Result<void>> operator()(const dom::formats::PageTab& c) const { return page_selection(c, context, viewer); }
  // A resize is the application task's, and an operation comes unwrapped: here
  // they answer as what is no tab command.
  awaitable<Result<void>> operator()(const dom::formats::PageResize& c) const { return no_tab_command(c.command); }
  awaitable<Result<void>> operator()(const dom::formats::PageOperation& c) const { return no_tab_command(c.command); }
};

}  // namespace

bool is_tab_command(const dom::formats::PageCommand& command) { return std::holds_alternative<dom::formats::PageTab>(command); }

awaitable<Result<void>> handle_command(const dom::formats::PageCommand& page, CaptureContext& context,
                                       const ViewerSender& viewer) {
  auto handled = std::visit(Route{context, viewer}, static_cast<const dom::formats::PageCommand::variant&>(page));
  co_return co_await std::move(handled);
}

}  // namespace bridge::application_capture
