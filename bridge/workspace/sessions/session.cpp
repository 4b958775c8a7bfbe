#include "bridge/workspace/sessions/session.hpp"

#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include "bridge/formats/dom/page_command.hpp"
#include "bridge/workspace/sessions/application_task.hpp"
#include "common/async/select.hpp"
#include "common/async/timer.hpp"

namespace bridge::session {

namespace async = common::async;

namespace {

class LocalSession : public SessionHandle {
public:
  LocalSession(SessionQueue input, async::Receiver<Outbound> outputs, async::Service service,
               std::chrono::milliseconds stop_limit)
      : input_(std::move(input)), outputs_(std::move(outputs)), stop_limit_(stop_limit), service_(std::move(service)) {}

  // An input's page command is read here, once, so that the queue folds it by its kind.
  bool push(formats::Command command) override {
    if (auto* input = std::get_if<formats::ApplicationInput>(&command)) return input_.push(read_input(std::move(*input)));
    return input_.push(std::move(command));
  }
  bool push_input(const Uuid& stream, dom::formats::PageCommand command) override {
    return input_.push(ViewerInput{stream, std::move(command)});
  }
  bool push_unreadable(formats::UnreadableAnswer answer) override { return input_.push(Unreadable{std::move(answer)}); }

  awaitable<std::optional<Outbound>> next_output() override { return outputs_.recv(); }

  awaitable<void> shutdown() override { (void)co_await service_.shutdown(stop_limit_); }

private:
  SessionQueue input_;
  async::Receiver<Outbound> outputs_;
  std::chrono::milliseconds stop_limit_;
  // Last, so that it goes first: dropping the session signals and aborts its task.
  async::Service service_;
};

// A message of one stream as it goes out: wrapped in its "application-message",
// finishing the request the stream waits on when the message says so.
StreamMessage stream_message(const Uuid& stream, Value message) {
  const bool finishes = formats::finishes_request(message);
  return StreamMessage{stream, formats::application_message(stream, std::move(message)), finishes};
}

// One discovery: the listing sends its own answer; a failure gets the session's sentence.
awaitable<void> run_discover_apps(Catalog catalog, std::shared_ptr<windows::AppListCache> cache, windows::EventSender events,
                                  bool refresh, std::optional<Uuid> catalog_id,
                                  std::shared_ptr<const SessionSettings> settings) {
  windows::DiscoveryContext context{*cache, catalog, events, settings->queries};
  auto listing = windows::discover_apps(context, refresh, catalog_id);
  auto listed = co_await std::move(listing);
  if (listed.ok()) co_return;
  auto sending = windows::send_event(events, windows::Event::Reply{formats::error_message(text::discovery_failed)});
  (void)co_await std::move(sending);
}

// The end of a task, or never when there is none.
awaitable<common::Result<void>> end_of(std::optional<async::JoinHandle<void>>& task) {
  if (!task) return async::never<common::Result<void>>();
  return task->join();
}

tandry::HostLink host_link(const std::filesystem::path& data_dir, const SessionSettings& settings) {
  auto link = tandry::make_host_link(data_dir, true);
  if (!settings.host_program.empty()) link.host_program = settings.host_program;
  return link;
}

class Session {
public:
  Session(Catalog catalog, std::filesystem::path data_dir, std::string stun_url, SessionQueue input,
          async::BoundedSender<Outbound> outputs, std::shared_ptr<const SessionSettings> settings,
          boost::asio::any_io_executor ex)
      : events_(windows::event_queue()),
        context_{ex,
                 std::move(catalog),
                 data_dir,
                 std::move(stun_url),
                 std::make_shared<SharedHostLink>(host_link(data_dir, *settings)),
                 std::make_shared<windows::AppListCache>(),
                 events_.sender,
                 std::move(settings)},
        input_(std::move(input)),
        outputs_(std::move(outputs)),
        ex_(ex) {}

  awaitable<void> run(async::OneshotReceiver<std::monostate> stop) {
    enum Branch { stop_branch, discovery_branch, input_branch, event_branch };
    for (;;) {
      std::optional<Branch> won;
      std::optional<SessionEntry> entry;
      std::optional<windows::Event> event;
      {
        auto stopped = stop.recv();
        auto joined = end_of(discovery_);
        auto next = input_.next();
        auto received = events_.receiver.recv();
        auto r = co_await async::select(async::Order::random, std::move(stopped), std::move(joined), std::move(next),
                                        std::move(received));
        switch (r.index()) {
          case 0: won = stop_branch; break;
          case 1: won = discovery_branch; break;
          case 2: won = input_branch; entry = std::move(std::get<2>(r)); break;
          default: won = event_branch; event = std::move(std::get<3>(r)); break;
        }
      }
      if (*won == stop_branch) break;
      bool delivered = true;
      if (*won == discovery_branch) {
        discovery_.reset();
      } else if (*won == input_branch) {
        delivered = co_await handle_input(std::move(*entry));
      } else if (event) {
        delivered = co_await handle_event(std::move(*event));
      }
      if (!delivered) break;
    }
    co_await end();
  }

private:
  // False once the owner has dropped the outputs.
  awaitable<bool> send(Outbound output) {
    auto sending = outputs_.send(std::move(output));
    co_return (co_await std::move(sending)).ok();
  }

  // The refusal of an opening is its stream's "state" "offline"; of anything else an "error".
  awaitable<bool> reject(const Uuid& stream, bool opening, std::string_view text) {
    Value answer = opening ? formats::state_event(text) : formats::error_message(text);
    Outbound output(stream_message(stream, std::move(answer)));
    auto sending = send(std::move(output));
    co_return co_await std::move(sending);
  }

  awaitable<bool> handle_input(SessionEntry entry) {
    auto handling = std::visit([this](auto& e) { return handle(e); }, entry);
    co_return co_await std::move(handling);
  }

  awaitable<bool> handle(Unreadable& unreadable) {
    auto& answer = unreadable.answer;
    Outbound output = answer.stream ? Outbound(StreamMessage{*answer.stream, std::move(answer.message), answer.finishes})
                                    : Outbound(OtherMessage{std::move(answer.message)});
    auto sending = send(std::move(output));
    co_return co_await std::move(sending);
  }

  awaitable<bool> handle(formats::Command& command) {
    auto handling = std::visit([this](auto& c) { return handle(c); }, static_cast<formats::Command::variant&>(command));
    co_return co_await std::move(handling);
  }

  awaitable<bool> handle(formats::DiscoverApps& discover) {
    if (discovery_) discovery_->abort();
    discovery_.reset();
    auto body = run_discover_apps(context_.catalog, context_.app_list_cache, events_.sender, discover.refresh,
                                  discover.catalog, context_.settings);
    discovery_.emplace(async::spawn(ex_, std::move(body), "discovery"));
    co_return true;
  }

  awaitable<bool> handle(formats::ApplicationOpen& open) {
    auto it = applications_.find(open.application_id);
    if (it == applications_.end())
      it = applications_.emplace(open.application_id, spawn_application(open.application_id, context_)).first;
    auto registered = windows::register_stream(streams_, open.application_id, open.id);
    if (!registered.ok()) co_return co_await reject(open.id, true, registered.error().message());
    it->second.input.replace(std::move(open));
    co_return true;
  }

  // An input queued unread (LocalSession reads it as it queues it).
  awaitable<bool> handle(formats::ApplicationInput& input) {
    ViewerInput read = read_input(std::move(input));
    auto handling = handle(read);
    co_return co_await std::move(handling);
  }

  awaitable<bool> handle(ViewerInput& input) {
    if (!input.command || !formats::is_page_message(*input.command))
      co_return co_await reject(input.id, false, text::unsupported_input);
    const std::string* owner = nullptr;
    for (const auto& [application, stream] : streams_)
      if (stream == input.id) owner = &application;
    if (!owner) co_return true;
    auto task = applications_.find(*owner);
    if (task == applications_.end()) co_return true;
    const Uuid stream = input.id;
    if (!task->second.input.push(TaskInput{stream, std::move(*input.command)}))
      co_return co_await reject(stream, false, text::busy);
    co_return true;
  }

  awaitable<bool> handle(formats::ApplicationDetach& detach) {
    auto owner = windows::stream_application(streams_, detach.id);
    if (!owner) co_return true;
    auto task = applications_.find(*owner);
    if (task != applications_.end()) task->second.input.replace(detach);
    co_return true;
  }

  bool registered(const Uuid& stream) const {
    for (const auto& [application, s] : streams_)
      if (s == stream) return true;
    return false;
  }

  awaitable<bool> handle_event(windows::Event event) {
    if (auto* reply = std::get_if<windows::Event::Reply>(&event.value)) {
      Outbound output(ListingAnswer{std::move(reply->message)});
      auto sending = send(std::move(output));
      co_return co_await std::move(sending);
    }
    if (auto* message = std::get_if<windows::Event::Message>(&event.value)) {
      if (!registered(message->stream)) co_return true;
      Outbound output(stream_message(message->stream, std::move(message->message)));
      auto sending = send(std::move(output));
      co_return co_await std::move(sending);
    }
    auto& binary = std::get<windows::Event::Binary>(event.value);
    if (!registered(binary.stream)) co_return true;
    Outbound output(Binary{std::move(binary.bytes)});
    auto sending = send(std::move(output));
    co_return co_await std::move(sending);
  }

  awaitable<void> end() {
    if (discovery_) discovery_->abort();
    discovery_.reset();
    std::vector<async::JoinHandle<void>> stopping;
    for (auto& [id, task] : applications_)
      stopping.push_back(async::spawn(ex_, stop_subtask(std::move(task), context_.settings->subtask_stop), "stop"));
    applications_.clear();
    for (auto& s : stopping) (void)co_await s.join();
    {
      auto guard = co_await context_.host_link->mutex.lock();
      co_await tandry::stop_sidecar(context_.host_link->link);
    }
  }

  async::Bounded<windows::Event> events_;
  OpeningContext context_;
  SessionQueue input_;
  async::BoundedSender<Outbound> outputs_;
  boost::asio::any_io_executor ex_;
  std::map<std::string, ApplicationTask> applications_;
  windows::StreamRegistry streams_;
  std::optional<async::JoinHandle<void>> discovery_;
};

}  // namespace

const Value* json_of(const Outbound& output) {
  return std::visit(
      [](const auto& o) -> const Value* {
        if constexpr (std::is_same_v<std::decay_t<decltype(o)>, Binary>) return nullptr;
        else return &o.message;
      },
      output);
}

Value* json_of(Outbound& output) { return const_cast<Value*>(json_of(std::as_const(output))); }

void push_viewer_message(SessionHandle& session, const Value& message) {
  auto command = formats::Command::from_json_value(message);
  if (command.ok()) (void)session.push(std::move(*command));
  else (void)session.push_unreadable(formats::unreadable_answer(message, command.error()));
}

awaitable<void> run_session(Catalog catalog, std::filesystem::path data_dir, std::string stun_url,
                            SessionQueue input, async::BoundedSender<Outbound> outputs,
                            async::OneshotReceiver<std::monostate> stop,
                            std::shared_ptr<const SessionSettings> settings) {
  auto ex = co_await boost::asio::this_coro::executor;
  Session session(std::move(catalog), std::move(data_dir), std::move(stun_url), std::move(input), std::move(outputs),
                  std::move(settings), ex);
  co_await session.run(std::move(stop));
}

std::unique_ptr<SessionHandle> spawn_session(boost::asio::any_io_executor ex, const Catalog& catalog,
                                             const std::filesystem::path& data_dir, const std::string& stun_url,
                                             std::shared_ptr<const SessionSettings> settings) {
  SessionQueue input;
  auto outputs = async::bounded_channel<Outbound>(output_capacity);
  const auto limit = settings->session_stop;
  auto service = async::spawn_service(
      ex,
      [&](async::StopSignal stop) {
        return run_session(catalog, data_dir, stun_url, input, std::move(outputs.sender), std::move(stop),
                           std::move(settings));
      },
      "session");
  return std::make_unique<LocalSession>(std::move(input), std::move(outputs.receiver), std::move(service), limit);
}

Starter::Starter(boost::asio::any_io_executor ex, std::shared_ptr<const SessionSettings> settings)
    : ex_(std::move(ex)), settings_(std::move(settings)) {}

std::unique_ptr<SessionHandle> Starter::spawn_session(const Catalog& catalog, const std::filesystem::path& data_dir,
                                                      const std::string& stun_url) {
  return session::spawn_session(ex_, catalog, data_dir, stun_url, settings_);
}

}  // namespace bridge::session
