// Host mode's signalling side: the supervisor and the event loop over peer sessions. Until WebRTC
// sessions are linked in, every grant is refused (and logged by the event loop).
#include "host/signaling_entry.hpp"

#include <boost/asio/thread_pool.hpp>

#include "host/signaling_runtime.hpp"
#include "host/signaling_supervisor.hpp"

namespace host_signaling {

boost::asio::awaitable<common::Result<void>> run(const config::HostConfig& config, std::string desk_user_uuid,
                                                 std::string desk_user_password) {
  // The signalling threads live as long as the process; nothing joins them at exit.
  static auto* const workers = new boost::asio::thread_pool(2);
  static RefusingSessions sessions;
  static NoHeldInput input;
  co_return co_await run_host_mode(workers->get_executor(),
                                   host_main::signaling_base(config.signaling.ws_base_url,
                                                             config.signaling.api_base_url),
                                   std::move(desk_user_uuid), std::move(desk_user_password), sessions, input);
}

}  // namespace host_signaling
