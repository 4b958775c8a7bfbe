#include "bridge/workspace/sessions/queues.hpp"

#include <utility>

namespace bridge::session {

ViewerInput read_input(formats::ApplicationInput input) {
  auto page = dom::formats::PageCommand::from_json_value(std::move(input.command));
  if (!page) return ViewerInput{input.id, std::nullopt};
  return ViewerInput{input.id, std::move(*page)};
}

bool fold_session_entry(SessionEntry& earlier, const SessionEntry& later) {
  auto* last = std::get_if<ViewerInput>(&earlier);
  const auto* next = std::get_if<ViewerInput>(&later);
  return last && next && last->id == next->id && last->command && next->command &&
         pending_input::fold_command(*last->command, *next->command);
}

bool fold_task_entry(TaskEntry& earlier, const TaskEntry& later) {
  auto* last = std::get_if<TaskInput>(&earlier);
  const auto* next = std::get_if<TaskInput>(&later);
  return last && next && last->id == next->id && pending_input::fold_command(last->command, next->command);
}

}  // namespace bridge::session
