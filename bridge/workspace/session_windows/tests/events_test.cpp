// The session's event queue and the message builders its tasks share.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

#include "bridge/workspace/session_windows/events.hpp"
#include "common/json/json.hpp"
#include "tests/support/run.hpp"

namespace bridge::session::windows {
namespace {

namespace j = common::json;
const Uuid stream = *Uuid::parse("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7");
const std::string astral = "\xF0\x9F\x98\x80";  // one character, four bytes, two UTF-16 units

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SessionEvents, BuildersWriteTheirMembersInByteOrder) {
  struct Case {
    Value value;
    const char* text;
  } cases[] = {
      {application_ready("stream:abc", false, true),
       R"({"applicationId":"stream:abc","dom":true,"mode":"stream","type":"application-ready"})"},
      {application_ready("stream:abc", true, false),
       R"({"applicationId":"stream:abc","dom":false,"mode":"dom","type":"application-ready"})"},
      {state_event(common::Error("画面程序启动超时")),
       R"({"message":"画面程序启动超时","state":"offline","type":"state"})"},
      {state_event(std::string("owned")), R"({"message":"owned","state":"offline","type":"state"})"},
      {state_event("borrowed"), R"({"message":"borrowed","state":"offline","type":"state"})"},
      {formats::application_message(stream, Value{{"type", "state"}, {"state", "connecting"}}),
       R"({"id":"6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7","message":{"state":"connecting","type":"state"},"type":"application-message"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(j::write(c.value), c.text);
}

TEST(SessionEvents, StateTextsAreCutByCharacters) {
  EXPECT_EQ(state_event(repeat("a", 501))["message"].get<std::string>(), repeat("a", 500));
  EXPECT_EQ(state_event(repeat(astral, 501))["message"].get<std::string>(), repeat(astral, 500));
  common::Error error(repeat("é", 700));
  EXPECT_EQ(state_event(std::move(error))["message"].get<std::string>(), repeat("é", 500));
}

TEST(SessionEvents, PageMessagesAreTheFifteenInputKinds) {
  const auto is_page_message = [](const Value& v) {
    auto page = dom::formats::PageCommand::from_json_value(v);
    return page.ok() && formats::is_page_message(*page);
  };
  EXPECT_TRUE(is_page_message(Value{{"type", "resize-window"}}));
  EXPECT_FALSE(is_page_message(Value{{"type", "application-open"}}));
  EXPECT_FALSE(is_page_message(Value{{"type", 5}}));
  EXPECT_FALSE(is_page_message(Value{{"x", "key"}}));
}

TEST(SessionEvents, SendingWaitsForRoomAndFailsOnceTheSessionEnded) {
  boost::asio::io_context io;
  test_support::run(io, [&]() -> common::async::awaitable<void> {
    auto queue = event_queue();
    auto& sender = queue.sender;
    auto& receiver = queue.receiver;
    for (std::size_t i = 0; i < event_queue_capacity; ++i) {
      Event e = Event::Reply{Value(i)};
      EXPECT_TRUE((co_await send_event(sender, std::move(e))).ok());
    }
    // The queue is full: the next send waits until the session takes one.
    EXPECT_EQ(sender.try_send(Event::Reply{Value("over")}), common::async::TrySend::full);
    bool sent = false;
    auto late = [&sender, &sent]() -> common::async::awaitable<void> {
      Event e = Event::Binary{stream, std::vector<std::uint8_t>{1, 2, 3}};
      auto r = co_await send_event(sender, std::move(e));
      EXPECT_TRUE(r.ok());
      sent = true;
    };
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, late(), boost::asio::detached);
    co_await test_support::yield();
    EXPECT_FALSE(sent);
    auto first = co_await receiver.recv();
    EXPECT_TRUE(first);
    if (!first) co_return;
    EXPECT_EQ(std::get<Event::Reply>(first->value).message, Value(0));
    co_await test_support::yield();
    EXPECT_TRUE(sent);
    for (std::size_t i = 1; i < event_queue_capacity; ++i) (void)co_await receiver.recv();
    auto binary = co_await receiver.recv();
    EXPECT_TRUE(binary);
    if (!binary) co_return;
    const auto& b = std::get<Event::Binary>(binary->value);
    EXPECT_EQ(b.stream, stream);
    EXPECT_EQ(b.bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    receiver.close();
    Event last = Event::Message{stream, Value::object()};
    auto closed = co_await send_event(sender, std::move(last));
    EXPECT_FALSE(closed.ok());
  });
}

}  // namespace
}  // namespace bridge::session::windows
