// Stand-in for the signalling side until it is linked in: a weak definition
// that waits until the process is stopped.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "host/signaling_entry.hpp"

namespace host_signaling {

__attribute__((weak)) boost::asio::awaitable<common::Result<void>> run(const config::HostConfig&, std::string,
                                                                       std::string) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::hours(24));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace host_signaling
