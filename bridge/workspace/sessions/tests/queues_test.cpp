// The queues of a session and of its application tasks: the viewer inputs of
// one stream fold in both alike, and nothing else does.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "bridge/workspace/sessions/queues.hpp"
#include "tests/support/run.hpp"

namespace queues_cases {
namespace {

namespace asio = boost::asio;
namespace session = bridge::session;
using common::json::Uuid;
using common::json::Value;

Value hover(const char* stream, int x) { return {{"type", "hover"}, {"stream", stream}, {"x", x}, {"y", 1}}; }
Value scroll(Value dx, Value dy, double rx = 0.5) {
  return {{"type", "scroll"}, {"stream", "s"}, {"nodeId", 7}, {"rx", rx}, {"ry", 0.25}, {"dx", dx}, {"dy", dy}};
}
const Uuid kU1 = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
const Uuid kU2 = Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7").value();

template <class Queue>
auto drain(asio::io_context& io, const Queue& q) {
  std::vector<decltype(test_support::run(io, q.next()))> out;
  while (q.size() > 0) out.push_back(test_support::run(io, q.next()));
  return out;
}

// The viewer inputs of one stream fold in a session's queue and in an
// application task's queue alike; nothing else does.
template <class Queue>
void check_viewer_inputs_fold() {
  using Entry = typename Queue::entry_type;
  struct TypedCase {
    const char* name;
    std::vector<Entry> pushed;
    std::vector<Entry> queued;
  };
  const auto in = [](const Uuid& id, Value command) {
    // Both queues take inputs read: the session reads them as it queues them.
    if constexpr (std::is_same_v<Entry, session::TaskEntry>)
      return Entry(session::TaskInput{id, *bridge::dom::formats::PageCommand::from_json_value(std::move(command))});
    else
      return Entry(session::read_input({id, std::move(command)}));
  };
  const auto detach = Entry(session::formats::ApplicationDetach{kU1});
  const std::vector<TypedCase> cases = {
      {"inputs of one id", {in(kU1, hover("a", 1)), in(kU1, hover("a", 9))}, {in(kU1, hover("a", 9))}},
      {"wheel steps of one id", {in(kU1, scroll(10, 0)), in(kU1, scroll(5, -3))}, {in(kU1, scroll(15.0, -3.0))}},
      {"inputs of two ids", {in(kU1, hover("a", 1)), in(kU2, hover("a", 9))}, {in(kU1, hover("a", 1)), in(kU2, hover("a", 9))}},
      {"inputs that do not fold", {in(kU1, hover("a", 1)), in(kU1, hover("b", 9))},
       {in(kU1, hover("a", 1)), in(kU1, hover("b", 9))}},
      {"only the newest entry folds", {in(kU1, hover("a", 1)), detach, in(kU1, hover("a", 3))},
       {in(kU1, hover("a", 1)), detach, in(kU1, hover("a", 3))}},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    Queue q;
    for (const auto& e : c.pushed) EXPECT_TRUE(q.push(e)) << c.name;
    const auto left = drain(io, q);
    EXPECT_EQ(left, c.queued) << c.name;
  }
}

TEST(pending_input, ViewerInputsFoldInTheSessionAndTaskQueues) {
  check_viewer_inputs_fold<session::SessionQueue>();
  check_viewer_inputs_fold<session::TaskQueue>();
}

}  // namespace
}  // namespace queues_cases
