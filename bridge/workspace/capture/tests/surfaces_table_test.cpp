// Publishing a finished preparation, without a browser: the state is replaced
// whether or not a packet goes out, and the period and wait follow the pacing
// rule.
#include <gtest/gtest.h>

#include "bridge/workspace/capture/surfaces.hpp"
#include "common/json/json.hpp"

namespace {

namespace media = bridge::media;
using common::json::Uuid;
using common::json::Value;
using std::chrono::milliseconds;

const Uuid stream = *Uuid::parse("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7");

media::PreparedFrames prepared(std::string signature, std::vector<std::string> attachments = {}) {
  media::PreparedFrames p;
  p.frames = Value::array({Value{{"nodeId", 4}, {"imageId", "ab"}}});
  p.attachments = std::move(attachments);
  p.images = {{4, {"ab", 10}}};
  p.signature = std::move(signature);
  return p;
}

TEST(capture_surfaces, PublishingReplacesTheStateAndSendsOnlyAChange) {
  media::capture::SurfaceState state;
  state.images = {{1, {"old", 3}}};

  // The first cycle always differs from the empty start.
  auto first = media::capture::publish_surfaces(state, stream, prepared("[1]", {"PNG"}), milliseconds(20));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  const auto& packet = **first;
  const std::string json = R"({"frames":[{"imageId":"ab","nodeId":4}],"stream":")" + stream.to_string() +
                           R"(","type":"surfaces"})";
  ASSERT_EQ(packet.size(), 4 + json.size() + 3);
  EXPECT_EQ(packet[3], json.size());
  EXPECT_EQ(std::string(packet.begin() + 4, packet.end()), json + "PNG");
  EXPECT_EQ(state.signature, "[1]");
  EXPECT_EQ(state.images, (media::ImageMap{{4, {"ab", 10}}}));
  EXPECT_EQ(state.period, milliseconds(100));
  EXPECT_EQ(state.wait, milliseconds(80));

  // The same signature: nothing sent, but the images are still replaced and
  // the period doubles; the wait is the period less the cycle's time.
  media::PreparedFrames same = prepared("[1]");
  same.images = {{4, {"ab", 11}}};
  auto second = media::capture::publish_surfaces(state, stream, std::move(same), milliseconds(30));
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(state.images.at(4).length, 11u);
  EXPECT_EQ(state.period, milliseconds(200));
  EXPECT_EQ(state.wait, milliseconds(170));
  // A retry's short wait in between leaves the period alone.
  state.wait = media::moved_wait;
  auto third = media::capture::publish_surfaces(state, stream, prepared("[1]"), milliseconds(30));
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(third->has_value());
  EXPECT_EQ(state.period, milliseconds(400));
  EXPECT_EQ(state.wait, milliseconds(370));

  // A packet over 32 MiB fails after the state was replaced.
  auto big = media::capture::publish_surfaces(state, stream, prepared("[2]", {std::string(media::max_packet_bytes, 'x')}),
                                     milliseconds(0));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "媒体消息超过上限。");
  EXPECT_EQ(state.signature, "[2]");
  EXPECT_EQ(state.period, milliseconds(100));
  EXPECT_EQ(state.wait, milliseconds(100));

  media::capture::reset_surfaces(state);
  EXPECT_EQ(state.signature, "");
  EXPECT_TRUE(state.images.empty());
  EXPECT_EQ(state.wait, media::capture::initial_wait);
  EXPECT_EQ(state.period, milliseconds(100));
}

}  // namespace
