// The session behind one viewer: it takes the viewer's commands from its
// pending-input queue, lists the streamable applications, keeps one
// application task per application, routes opening, input and detaching to
// them, relays what they produce to its owner, and at its end stops every task
// and the host sidecar they started.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bridge/workspace/sessions/context.hpp"
#include "bridge/workspace/sessions/handle.hpp"
#include "bridge/workspace/sessions/queues.hpp"

namespace bridge::session {

inline constexpr std::size_t output_capacity = 16;

namespace text {
inline constexpr std::string_view unsupported_input = "不支持的应用输入。";
inline constexpr std::string_view discovery_failed = "无法查询已安装应用，请重试。";
}  // namespace text

// Starts a session task on `ex`; never fails.
std::unique_ptr<SessionHandle> spawn_session(boost::asio::any_io_executor ex, const Catalog& catalog,
                                             const std::filesystem::path& data_dir, const std::string& stun_url,
                                             std::shared_ptr<const SessionSettings> settings);

// The session task's body: runs until the stop signal (or its sender's drop)
// or until the owner drops the outputs.
boost::asio::awaitable<void> run_session(Catalog catalog, std::filesystem::path data_dir, std::string stun_url,
                                         SessionQueue input,
                                         common::async::BoundedSender<Outbound> outputs,
                                         common::async::OneshotReceiver<std::monostate> stop,
                                         std::shared_ptr<const SessionSettings> settings);

// The starter the service link and the DOM connections get their sessions from.
class Starter : public SessionStarter {
public:
  explicit Starter(boost::asio::any_io_executor ex,
                   std::shared_ptr<const SessionSettings> settings = std::make_shared<SessionSettings>());
  std::unique_ptr<SessionHandle> spawn_session(const Catalog& catalog, const std::filesystem::path& data_dir,
                                               const std::string& stun_url) override;

private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<const SessionSettings> settings_;
};

}  // namespace bridge::session
