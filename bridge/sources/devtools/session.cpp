#include "bridge/sources/devtools/cdp.hpp"

namespace bridge::cdp {

namespace asio = boost::asio;
using common::Error;
using common::Result;

struct CdpSession::State {};

CdpSession::CdpSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
CdpSession::CdpSession(CdpSession&&) noexcept = default;
CdpSession& CdpSession::operator=(CdpSession&&) noexcept = default;
CdpSession::~CdpSession() = default;

bool CdpSession::dialog_open() const noexcept { return false; }
bool CdpSession::failed() const noexcept { return true; }
std::uint64_t CdpSession::last_id() const noexcept { return 0; }
std::size_t CdpSession::queued_events() const noexcept { return 0; }
std::uint64_t CdpSession::queued_bytes() const noexcept { return 0; }
std::vector<Event> CdpSession::take_events() { return {}; }

namespace {
Error not_built() { return Error("not built yet"); }
}  // namespace

Result<void> check_address(std::string_view, EndpointKind) { return not_built(); }
asio::awaitable<Result<CdpSession>> connect(std::string, EndpointKind, Limits) { co_return not_built(); }
asio::awaitable<Result<CdpSession>> connect_page(std::string address, Limits limits) {
  co_return co_await connect(std::move(address), EndpointKind::page, limits);
}
asio::awaitable<Result<Reply>> await_response(CdpSession&, std::string, Value, bool, bool) { co_return not_built(); }
asio::awaitable<Result<Value>> command(CdpSession&, std::string, Value) { co_return not_built(); }
asio::awaitable<Result<Value>> optional_command(CdpSession&, std::string, Value) { co_return not_built(); }
asio::awaitable<Result<bool>> dispatch_input(CdpSession&, std::string, Value) { co_return not_built(); }
asio::awaitable<Result<Value>> optional_resource(CdpSession&, std::string, Value) { co_return not_built(); }
asio::awaitable<Result<Value>> evaluate(CdpSession&, std::string) { co_return not_built(); }
asio::awaitable<Result<Event>> next_event(CdpSession&) { co_return not_built(); }
asio::awaitable<void> close(CdpSession) { co_return; }

}  // namespace bridge::cdp
