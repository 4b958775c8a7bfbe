#include "bridge/sources/verified_application.hpp"

#include "bridge/sources/query_runner.hpp"

namespace bridge::applications {

boost::asio::awaitable<void> verify_installation(VerifiedApplication& application, const Verifier& verify) {
  common::Result<platform::Observation> seen = common::Error("unchecked");
  if (verify)
    seen = co_await verify(application.entry);
  else
    seen = co_await platform::verify_application(application.entry);
  if (!seen.ok()) {
    application.process.reset();
    application.installed = false;
    application.reason = std::string(verification_failed);
    co_return;
  }
  application.reason = std::move(seen->reason);
  application.process = std::move(seen->process);
  application.installed = seen->installed;
}

}  // namespace bridge::applications
