#include "tests/support/chromium.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

bool chromium_installed() { return ::access(kChromium, X_OK) == 0; }

std::vector<std::string> chromium_flags(bool headless) {
  // As tests/rig/chromium.mjs has them.
  std::vector<std::string> flags{"--disable-gpu",
                                 "--disable-quic",
                                 "--no-first-run",
                                 "--disable-background-networking",
                                 "--disable-component-update",
                                 "--disable-sync",
                                 "--disable-features=WebRtcHideLocalIpsWithMdns"};
  if (headless) flags.insert(flags.begin(), "--headless=new");
  if (::geteuid() == 0) flags.push_back("--no-sandbox");
  return flags;
}

std::uint16_t free_loopback_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    if (s >= 0) ::close(s);
    throw std::runtime_error("no free loopback port");
  }
  ::close(s);
  return ntohs(a.sin_port);
}

common::process::Child start_chromium(const std::filesystem::path& profile, std::uint16_t port,
                                      const std::vector<std::string>& extra) {
  common::process::Command c;
  c.program = kChromium;
  c.args = chromium_flags();
  c.args.push_back("--remote-debugging-port=" + std::to_string(port));
  c.args.push_back("--user-data-dir=" + profile.string());
  c.args.insert(c.args.end(), extra.begin(), extra.end());
  c.args.push_back("about:blank");
  auto child = common::process::spawn(c);
  if (!child.ok()) throw std::runtime_error("chromium did not start: " + child.error().chain());
  return std::move(*child);
}

}  // namespace test_support
