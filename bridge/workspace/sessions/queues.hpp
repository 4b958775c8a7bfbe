// The queues of a session and of its application tasks, with their entries:
// the capture's queue type (capture/pending_input.hpp), folding the viewer
// inputs of one stream as the capture folds its page inputs.
//   - a session's queue (SessionQueue): the viewer's commands, read where they
//     arrived as JSON or built typed by the gateway, an input's page command
//     read once as it is queued, and the answers of viewer messages that did
//     not read, kept in their turn;
//   - an application task's queue (TaskQueue): the session's openings,
//     detaches and viewer inputs for that application.
#pragma once

#include <optional>
#include <variant>

#include "bridge/formats/dom/page_command.hpp"
#include "bridge/formats/session.hpp"
#include "bridge/workspace/capture/pending_input.hpp"

namespace bridge::session {

using common::json::Uuid;

// A viewer input for one stream as the session queues it: its page command,
// or nothing when it did not read (answered in its turn).
struct ViewerInput {
  Uuid id;
  std::optional<dom::formats::PageCommand> command;
  friend bool operator==(const ViewerInput&, const ViewerInput&) = default;
};
// Reads the page command of `input`.
ViewerInput read_input(formats::ApplicationInput input);

// The answer to a viewer message that did not read as a Command
// (formats::unreadable_answer), queued in its turn.
struct Unreadable {
  formats::UnreadableAnswer answer;
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};

// What the session takes from its owner; an input comes as a ViewerInput.
using SessionEntry = std::variant<formats::Command, ViewerInput, Unreadable>;

// A viewer input for an application task: its stream and its page command.
struct TaskInput {
  Uuid id;
  dom::formats::PageCommand command;
  friend bool operator==(const TaskInput&, const TaskInput&) = default;
};
// What a session hands one of its application tasks.
using TaskEntry = std::variant<formats::ApplicationOpen, TaskInput, formats::ApplicationDetach>;

// The newest entry takes a later viewer input of the same stream whose page
// input folds into its own (pending_input::fold_input); nothing else folds.
bool fold_session_entry(SessionEntry& earlier, const SessionEntry& later);
bool fold_task_entry(TaskEntry& earlier, const TaskEntry& later);

using SessionQueue = pending_input::Queue<SessionEntry, fold_session_entry>;
using TaskQueue = pending_input::Queue<TaskEntry, fold_task_entry>;

}  // namespace bridge::session
