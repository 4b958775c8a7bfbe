// The suite's scripted DevTools endpoint (tests/rig/devtools-peer.mjs): /json/*
// documents and page WebSockets answered from a JSON script, with a log of
// what it saw. The script format is described at the top of the peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_service.hpp"

namespace test_support {

class DevToolsPeer {
public:
  using Entry = nlohmann::json;

  // Starts the peer with `script` (a JSON value); on `port` when given (needed
  // for a script that listens late), else on one the system picks.
  explicit DevToolsPeer(const Entry& script, std::optional<std::uint16_t> port = std::nullopt);
  ~DevToolsPeer();
  DevToolsPeer(const DevToolsPeer&) = delete;
  DevToolsPeer& operator=(const DevToolsPeer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "ws://127.0.0.1:<port>" followed by `path`.
  std::string ws(std::string_view path) const;

  // Replaces the script; returns once the peer has read it.
  void set_script(const Entry& script);
  // Starts listening (a script with "listen": false); returns once it listens.
  void listen();
  // Closes every WebSocket with a close frame.
  void close_sockets();
  // Sends the answers a relay held back so far ("hold" in its rule); returns once they are sent.
  void release();

  // The log so far, and the entries of one kind ("open", "closed", "command", "pong", "http").
  std::vector<Entry> log() const;
  std::vector<Entry> entries(std::string_view kind) const;
  // Waits (bounded) until `count` entries of `kind` were logged.
  bool wait_for(std::string_view kind, std::size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
  std::size_t marker_count(std::string_view kind) const;
  std::filesystem::path write_script(const Entry& script);

  std::filesystem::path dir_;
  int scripts_ = 0;
  std::optional<ChildService> child_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Entry> log_;
  std::thread reader_;
};

}  // namespace test_support
