// host_signaling::run over the start-up configuration, against the npm socket.io server.
#include "host/signaling/host_mode.hpp"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "host/signaling/tests/support.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SignalingEntry, HostModeRegistersThroughTheApiBaseWhenTheWebSocketBaseIsBlank) {
  auto& logs = sigtest::LogCapture::install();
  sigtest::Service service;
  config::HostConfig config;
  config.signaling.ws_base_url = "  ";
  config.signaling.api_base_url = service.base_url();
  boost::asio::io_context io;
  auto host = common::async::spawn_scoped(io.get_executor(), host_signaling::run(config, "uuid-9", "pw-9"), "host");
  std::thread driver([&] {
    auto lines = logs.wait_for(
        [](const sigtest::LogLine& l) {
          return l.text.starts_with("Host registered online with signaling server device=uuid-9 socket_id=");
        },
        1, 10s);
    EXPECT_EQ(lines.size(), 1u);
    auto joins = service.wait_sio(1, "qvTandryJoin");
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0]["args"][0]["data"]["deskUserUuid"], "uuid-9");
    boost::asio::post(io, [&] { host.abort(); });
  });
  io.run_for(20s);
  driver.join();
  EXPECT_TRUE(host.is_finished());
}

}  // namespace
