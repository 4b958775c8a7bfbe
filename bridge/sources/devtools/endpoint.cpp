#include "bridge/sources/devtools/endpoint.hpp"

namespace bridge::devtools {

namespace asio = boost::asio;
using common::Error;
using common::Result;

asio::awaitable<Result<std::string>> get(std::uint16_t, std::string_view, std::size_t, std::string_view,
                                         std::chrono::milliseconds) {
  co_return Error("not built yet");
}

template <Listing L>
asio::awaitable<Result<std::vector<Target<L>>>> read_list(std::uint16_t, const Cap&, std::chrono::milliseconds) {
  co_return Error("not built yet");
}
template asio::awaitable<Result<std::vector<BrowserTarget>>> read_list<Listing::browser>(std::uint16_t, const Cap&,
                                                                                          std::chrono::milliseconds);
template asio::awaitable<Result<std::vector<ApplicationTarget>>> read_list<Listing::application>(
    std::uint16_t, const Cap&, std::chrono::milliseconds);
template asio::awaitable<Result<std::vector<InspectorTarget>>> read_list<Listing::inspector>(
    std::uint16_t, const Cap&, std::chrono::milliseconds);

asio::awaitable<Result<browser::Version>> read_version(std::uint16_t, std::chrono::milliseconds) {
  co_return Error("not built yet");
}

}  // namespace bridge::devtools
