// The Chromium peer of the WebRTC tests (driven through common/rtc/tests/browser/driver.mjs, inside
// the test network namespace) and the steps the browser tests share. Needs RTC_BROWSER_DIR.
#pragma once

#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <cstdlib>

#include "common/rtc/gst.hpp"
#include "common/rtc/tests/support.hpp"
#include "tests/support/child_service.hpp"

namespace rtc_test {

using json = nlohmann::json;

inline const char* netns_address() { return std::getenv("ORVELLA_NETNS_ADDR"); }

#define RTC_REQUIRE_NETNS()                                                                     \
  do {                                                                                          \
    RTC_SKIP_WITHOUT_PLUGINS();                                                                 \
    if (!netns_address())                                                                       \
      ORVELLA_SKIP_UNLESS_REQUIRED("needs the test network namespace: run under tests/rig/with-netns"); \
  } while (0)

inline rtc::Configuration netns_config() {
  rtc::Configuration c;
  c.local_addresses = {"127.0.0.1", netns_address()};
  c.description_limit = description_limit();
  return c;
}

// The Chromium peer, driven through common/rtc/tests/browser/driver.mjs.
class Browser {
public:
  explicit Browser(asio::io_context& io) : io_(io), sig(io.get_executor()) {}

  // Starts Chromium as the peer of `pc`, once the handlers of `pc` are set.
  bool start(std::shared_ptr<rtc::PeerConnection> pc) {
    pc_ = std::move(pc);
    auto child = test_support::ChildService::start(
        {.argv = {"node", RTC_BROWSER_DIR "/driver.mjs"}, .await_first_line = false});
    if (!child.ok()) {
      ADD_FAILURE() << child.error().chain();
      return false;
    }
    child_.emplace(std::move(*child));
    asio::co_spawn(io_, child_->read_lines([this](std::string line) { on_line(std::move(line)); }), asio::detached);
    pc_->on_local_candidate([this](const rtc::IceCandidate& c) {
      json m = {{"type", "candidate"}, {"candidate", c.candidate}};
      if (c.sdp_mid) m["sdpMid"] = *c.sdp_mid;
      if (c.sdp_mline_index) m["sdpMLineIndex"] = *c.sdp_mline_index;
      if (c.username_fragment) m["usernameFragment"] = *c.username_fragment;
      local_candidates.push_back(c);
      send(m);
    });
    return true;
  }
  ~Browser() {
    if (!closed_) send({{"type", "close"}});
  }

  // Chromium is killed where it stands: a peer that goes without a word. The driver ends after it.
  void vanish() {
    send({{"type", "vanish"}});
    closed_ = true;
  }

  void send(const json& m) {
    if (std::getenv("RTC_TEST_VERBOSE")) std::fprintf(stderr, "[to browser] %s\n", m.dump().c_str());
    if (child_) {
      EXPECT_TRUE(child_->write_line(m.dump()).ok());
    }
  }

  // After the remote description: candidates that came early.
  void flush_candidates() {
    for (const auto& c : pending_) EXPECT_TRUE(pc_->add_ice_candidate(c).ok());
    pending_.clear();
  }

  // Waits for the first message of `type` (from `from` on) matching `pred`.
  asio::awaitable<std::optional<json>> next(std::string type, std::function<bool(const json&)> pred = {},
                                            std::chrono::milliseconds timeout = 30s) {
    std::optional<json> found;
    co_await sig.wait([&] {
      for (const auto& m : messages)
        if (m.value("type", "") == type && (!pred || pred(m))) {
          found = m;
          return true;
        }
      return eof;
    }, timeout);
    if (!found) ADD_FAILURE() << "no \"" << type << "\" message from the browser";
    co_return found;
  }

  std::vector<json> messages;
  std::vector<rtc::IceCandidate> local_candidates;
  bool eof = false;

private:
  void on_line(std::string line) {
    if (std::getenv("RTC_TEST_VERBOSE")) std::fprintf(stderr, "[browser] %s\n", line.c_str());
    if (line.empty()) {
      eof = true;
      sig.notify();
      return;
    }
    auto m = json::parse(line, nullptr, false);
    if (m.is_discarded()) return;
    if (m.value("type", "") == "error") ADD_FAILURE() << "browser: " << m.value("message", "");
    if (m.value("type", "") == "candidate") {
      rtc::IceCandidate c;
      c.candidate = m.value("candidate", "");
      if (m.contains("sdpMid") && m["sdpMid"].is_string()) c.sdp_mid = m["sdpMid"].get<std::string>();
      if (m.contains("sdpMLineIndex") && m["sdpMLineIndex"].is_number()) c.sdp_mline_index = m["sdpMLineIndex"].get<unsigned>();
      if (pc_->remote_description()) {
        EXPECT_TRUE(pc_->add_ice_candidate(c).ok()) << c.candidate;
      } else {
        pending_.push_back(c);
      }
    }
    messages.push_back(std::move(m));
    sig.notify();
  }

  asio::io_context& io_;
  std::optional<test_support::ChildService> child_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::vector<rtc::IceCandidate> pending_;
  bool closed_ = false;

public:
  Signal sig;
};

// We offer; Chromium answers, with `ice_servers` and `policy` for its own connection, and with
// `max_message_size` (when given) as the a=max-message-size of its answer.
inline asio::awaitable<bool> offer_to(rtc::PeerConnection& pc, Browser& browser, json ice_servers = json::array(),
                                      std::string policy = "all", std::optional<std::size_t> max_message_size = {}) {
  if (!co_await browser.next("ready", {}, 60s)) co_return false;  // Chromium is slow to start under load
  browser.send({{"type", "start"}, {"role", "answerer"}, {"iceServers", ice_servers}, {"iceTransportPolicy", policy}});
  auto offer = co_await pc.create_offer();
  if (!succeeded(offer) || !succeeded(co_await pc.set_local_description(*offer))) co_return false;
  json sent = {{"type", "offer"}, {"sdp", offer->sdp}};
  if (max_message_size) sent["maxMessageSize"] = *max_message_size;
  browser.send(sent);
  auto answer = co_await browser.next("answer");
  if (!answer) co_return false;
  rtc::SessionDescription remote{rtc::SdpType::answer, (*answer)["sdp"].get<std::string>()};
  if (!succeeded(co_await pc.set_remote_description(remote))) co_return false;
  browser.flush_candidates();
  co_return true;
}

// A live VP9 RTP stream from GStreamer's encoder and payloader, delivered on the executor.
class Vp9Source {
public:
  bool start(asio::any_io_executor ex, std::function<void(std::vector<std::uint8_t>)> on_packet) {
    ex_ = ex;
    on_packet_ = std::move(on_packet);
    GError* raw_error = nullptr;
    pipeline_ = rtc::gst::sink(gst_parse_launch(
        "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! "
        "vp9enc deadline=1 cpu-used=8 keyframe-max-dist=100000 target-bitrate=400000 ! "
        "rtpvp9pay pt=98 mtu=1200 ! appsink name=sink emit-signals=true sync=false",
        &raw_error));
    rtc::gst::ErrorPtr err(raw_error);
    if (!pipeline_) {
      ADD_FAILURE() << rtc::gst::error_text(err.get(), "gst_parse_launch failed");
      return false;
    }
    sink_ = rtc::gst::adopt(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "sink"));
    g_signal_connect(sink_.get(), "new-sample", G_CALLBACK(&Vp9Source::on_sample), this);
    return gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }
  void request_keyframe() {
    auto pad = rtc::gst::adopt(gst_element_get_static_pad(sink_.get(), "sink"));
    gst_pad_push_event(pad.get(), gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                 gst_structure_new("GstForceKeyUnit", "all-headers",
                                                                   G_TYPE_BOOLEAN, TRUE, nullptr)));
  }
  // Stops the streaming threads before the members let go of the elements.
  ~Vp9Source() {
    if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }

private:
  static GstFlowReturn on_sample(GstElement* sink, gpointer d) {
    auto* self = static_cast<Vp9Source*>(d);
    rtc::gst::SamplePtr sample(gst_app_sink_pull_sample(GST_APP_SINK(sink)));
    if (!sample) return GST_FLOW_OK;
    rtc::gst::BufferMap map(gst_sample_get_buffer(sample.get()));
    if (map) {
      std::vector<std::uint8_t> p(map.data(), map.data() + map.size());
      asio::post(self->ex_, [self, p = std::move(p)]() mutable { self->on_packet_(std::move(p)); });
    }
    return GST_FLOW_OK;
  }

  asio::any_io_executor ex_;
  std::function<void(std::vector<std::uint8_t>)> on_packet_;
  rtc::gst::Ptr<GstElement> pipeline_;
  rtc::gst::Ptr<GstElement> sink_;
};

inline const std::vector<std::string> kFeedback = {"goog-remb", "ccm fir", "nack", "nack pli"};

// Chromium offers a data channel labelled `label`, with `ice_servers` and `policy` for its own
// connection; we answer.
inline asio::awaitable<bool> answer_offer_from(rtc::PeerConnection& pc, Browser& browser, const std::string& label,
                                        json ice_servers = json::array(), std::string policy = "all") {
  if (!co_await browser.next("ready", {}, 60s)) co_return false;  // Chromium is slow to start under load
  browser.send({{"type", "start"}, {"role", "offerer"}, {"label", label}, {"iceServers", ice_servers},
                {"iceTransportPolicy", policy}});
  auto offer = co_await browser.next("offer");
  if (!offer) co_return false;
  rtc::SessionDescription remote{rtc::SdpType::offer, (*offer)["sdp"].get<std::string>()};
  if (!succeeded(co_await pc.set_remote_description(remote))) co_return false;
  browser.flush_candidates();
  auto answer = co_await pc.create_answer();
  if (!succeeded(answer)) co_return false;
  EXPECT_NE(answer->sdp.find("a=max-message-size:65536\r\n"), std::string::npos);
  if (!succeeded(co_await pc.set_local_description(*answer))) co_return false;
  browser.send({{"type", "answer"}, {"sdp", answer->sdp}});
  co_return true;
}

// What a browser test runs on: an io_context, the signal its handlers notify, our peer connection
// (create()) and the Chromium peer (start_browser()); with take_their_channel(), the one channel
// Chromium opens, with create_our_channels(), the two the host offers.
class BrowserTest : public ::testing::Test {
protected:
  // Creates `pc` with `config`; false (the test has failed) when it cannot be.
  bool create(const rtc::Configuration& config = netns_config()) {
    auto created = rtc::PeerConnection::create(io.get_executor(), config);
    if (!succeeded(created)) return false;
    pc = *created;
    return true;
  }
  // The channel Chromium opens on `pc` is kept in `channel` and logged in `log`.
  void take_their_channel() {
    pc->on_data_channel([this](std::shared_ptr<rtc::DataChannel> ch) {
      channel = ch;
      log_channel(ch, log, sig);
    });
  }
  // The two channels the host offers, created on `pc` before the offer and logged: `message`
  // (MessageChannel) and `image` (ImageTransfer).
  bool create_our_channels() {
    auto made_message = pc->create_data_channel("MessageChannel");
    auto made_image = pc->create_data_channel("ImageTransfer");
    if (!succeeded(made_message) || !succeeded(made_image)) return false;
    message = *made_message;
    image = *made_image;
    log_channel(message, message_log, sig);
    log_channel(image, image_log, sig);
    return true;
  }
  // Chromium, as the peer of `pc`: once the handlers of `pc` are set.
  bool start_browser() { return browser.start(pc); }

  asio::io_context io;
  Signal sig{io.get_executor()};
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> channel;
  ChannelLog log;
  std::shared_ptr<rtc::DataChannel> message, image;
  ChannelLog message_log, image_log;
  Browser browser{io};  // declared last: Chromium is told to close first
};

inline std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 7 + 3) & 0xff);
  return s;
}

}  // namespace rtc_test
