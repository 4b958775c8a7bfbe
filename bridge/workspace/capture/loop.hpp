// The working life of one capture: one task serving the renew timer, the
// surfaces timer, the window observer's updates, the viewer's commands and the
// page's events, in a fair order, until a failure ends it. A snapshot step
// runs beside it, on a DevTools connection of its own, and the loop sends its
// outcome when it ends: the page's events never wait on a screenshot.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/workspace/capture/context.hpp"
#include "bridge/workspace/capture/pending_input.hpp"
#include "common/core/error.hpp"

namespace bridge::application_capture {

inline constexpr std::string_view command_failed_text = "此操作未完成，请重试。";
inline constexpr std::string_view page_changed_text = "应用页面已变化，正在重新接入。";
inline constexpr std::string_view surfaces_paused_text = "局部画面采集已暂停，请重新同步。";
inline constexpr std::string_view page_inactive = "page capture inactive";

// Runs until a failure ends it; the result is that failure.
boost::asio::awaitable<common::Result<void>> operation_loop(CaptureContext& context,
                                                            const pending_input::PendingInput& input,
                                                            const ViewerSender& viewer, const MediaSender& media);

// What an observer update asks of the loop once merged into the context.
struct MergeOutcome {
  bool dropped = false;                  // stale generation: nothing changed
  std::optional<std::string> attach;     // the tab to attach
  bool detach = false;                   // the selected tab is gone and nothing replaces it
};
// Steps 2 to 8 of an observer update: `tabs` and `opened` are updated in
// place; attaching, detaching and publishing are the caller's. `attached`
// says whether a page is attached, `generation` is the context's.
MergeOutcome merge_update(std::vector<applications::TabEntry>& tabs, std::set<std::string>& opened,
                          const std::string& selected, bool attached, std::uint64_t generation,
                          const window_observer::ObserverUpdate& update);

}  // namespace bridge::application_capture
