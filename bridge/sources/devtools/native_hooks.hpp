// The hooks a captured Electron application gets in its page worlds and main
// process, so that its native file, folder and menu pickers and its external
// links reach the remote viewer: the request state they feed, their
// installation, and the completion of their requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/formats/members.hpp"

namespace bridge::cdp {
class CdpSession;
}

namespace bridge::native {

using boost::asio::awaitable;
using common::json::Uuid;
using common::json::Value;

enum class NativeRequestKind { file, directory, menu };

// A request a hook made and the context it is finished in.
struct PendingRequest {
  NativeRequestKind kind = NativeRequestKind::file;
  std::uint64_t context = 0;
};

inline constexpr std::size_t max_pending = 32;
inline constexpr std::size_t max_seen = 4096;
inline constexpr std::size_t max_externals = 32;

// The trusted contexts and the requests of one captured page, or of one
// application's main process.
struct NativeRequests {
  std::optional<std::uint64_t> hook_context;
  std::optional<std::uint64_t> main_context;
  std::string main_frame_id;
  std::string target_id;
  std::map<Uuid, PendingRequest> pending;
  std::set<Uuid> seen;
  std::set<std::uint64_t> externals;
  bool hooks_enabled = false;
  bool attachment_hook_active = false;

  // A newly attached page; only the application "chatgpt" gets hooks.
  static NativeRequests for_page(std::string_view application_id, std::string main_frame_id,
                                 std::string target_id);
  // An attached main-process inspector whose main context is `context`.
  static NativeRequests for_main_process(std::string target_id, std::uint64_t context);
  // Forgets contexts and requests; the page's texts and `hooks_enabled` stay.
  static void clear(NativeRequests& requests);
};

// The hook global of a kind, named by its finish expression.
std::string_view hook_global(NativeRequestKind kind);

// Installs the hooks that suit the context a "Runtime.executionContextCreated"
// event announces (its `params`), or does nothing.
awaitable<common::Result<void>> install_hooks(NativeRequests& requests, cdp::CdpSession& session,
                                              const Value& params);
// The main-world file, directory and attachment hooks in `context`; sets
// `attachment_hook_active`.
awaitable<common::Result<void>> install_files_hook(NativeRequests& requests, cdp::CdpSession& session,
                                                   std::uint64_t context);
// Evaluates `expression` in one execution context: its value (null when none),
// or "native preload evaluation failed" when it threw.
awaitable<common::Result<Value>> evaluate_preload(cdp::CdpSession& session, std::uint64_t context,
                                                  std::string_view expression);
// Finishes a pending request with `result` in the context it came from.
awaitable<common::Result<void>> finish_request(cdp::CdpSession& session, NativeRequests& requests, const Uuid& id,
                                               NativeRequestKind kind, const Value& result);

}  // namespace bridge::native
