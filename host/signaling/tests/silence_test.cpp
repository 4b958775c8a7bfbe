// The read limit at its real value: 45 s without any frame ends the connection.
#include "host/signaling/socketio_client.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "host/signaling/tests/support.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SignalingSilence, FortyFiveSecondsWithoutTrafficEndTheConnection) {
  sigtest::Service service;
  boost::asio::io_context io;
  auto [tx, rx] = common::async::unbounded_channel<socketio_client::HostEvent>();
  const auto t0 = sigtest::Clock::now();
  sigtest::run(io, [&]() -> boost::asio::awaitable<void> {
    const auto end = co_await socketio_client::run_connection(service.raw_base_url(), "u", "p", std::move(tx));
    EXPECT_EQ(end.message(), "WebSocket read timed out after 45s without traffic");
  }, 60s);
  const auto took = sigtest::Clock::now() - t0;
  EXPECT_GE(took, 45s);
  EXPECT_LT(took, 50s);
}

}  // namespace
