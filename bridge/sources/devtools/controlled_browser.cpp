#include "bridge/sources/devtools/controlled_browser.hpp"

namespace bridge::browser {

namespace asio = boost::asio;
using common::Error;
using common::Result;

applications::CatalogEntry catalog_entry(const Installation&, std::string) { return {}; }
asio::awaitable<Result<Tab>> handle_operation(std::string, ControlledBrowser&) { co_return Error("not built yet"); }
asio::awaitable<Result<std::vector<Target>>> list_tabs(ControlledBrowser&) { co_return Error("not built yet"); }
asio::awaitable<Result<cdp::CdpSession>> verify_endpoint(const ControlledBrowser&) {
  co_return Error("not built yet");
}
asio::awaitable<Result<void>> check_window_owner(ControlledBrowser&, const Tab&) { co_return Error("not built yet"); }
Result<std::vector<Tab>> collect_page_tabs(const ControlledBrowser&, std::vector<Target>) {
  return Error("not built yet");
}

}  // namespace bridge::browser
