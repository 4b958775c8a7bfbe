// The panel's thirteen commands: which arguments each takes, whether it runs in
// the dispatch call or as a task of its own, and what it replies. Replies are
// JSON text (members in the record's own order), or an error whose message is
// the one sentence the page shows.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/core/error.hpp"
#include "common/json/uuid.hpp"
#include "common/json/value.hpp"
#include "desktop/runtime/desktop.hpp"

namespace desktop::runtime {

// Delivered once, from whichever thread ended the command.
using Reply = std::function<void(common::Result<std::string>)>;

// True when `name` is one of the commands, which then replies through `reply`
// (later, for task commands); false for any other name, which is left to the
// shell to refuse. `args` is the page's argument object.
bool invoke_handler(const std::shared_ptr<Desktop>& desktop, const std::string& name, const common::json::Value& args,
                    Reply reply);

// The shell's texts for the two refusals of its own.
std::string unknown_command_text(const std::string& name);
std::string argument_error_text(const std::string& command, const std::string& key, const std::string& why);

// The bodies of the bridge commands.
awaitable<common::Result<std::string>> snapshot(std::shared_ptr<Desktop> desktop);
awaitable<common::Result<void>> unpair(std::shared_ptr<Desktop> desktop);
awaitable<common::Result<void>> disconnect(std::shared_ptr<Desktop> desktop, common::json::Uuid id);

}  // namespace desktop::runtime
