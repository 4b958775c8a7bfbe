#include "tests/support/devtools_peer.hpp"

#include <unistd.h>

#include <fstream>

#include "common/core/random.hpp"
#include "tests/support/eventually.hpp"

namespace test_support {

namespace fs = std::filesystem;

DevToolsPeer::DevToolsPeer(const Entry& script, std::optional<std::uint16_t> port) {
  dir_ = fs::temp_directory_path() / ("orvella-devtools-peer-" + common::random::hex(8));
  fs::create_directories(dir_);
  ServiceCommand command;
  command.argv = {"node", std::string(ORVELLA_RIG_DIR) + "/devtools-peer.mjs", write_script(script).string()};
  if (port) {
    command.argv.push_back("--port");
    command.argv.push_back(std::to_string(*port));
  }
  child_.emplace(start_service(std::move(command)));
  port_ = child_->port("ready").value_or(0);
  if (port_ == 0) throw std::runtime_error("devtools peer gave no port: " + child_->first_line());
  reader_ = std::thread([this, fd = child_->take_stdout()] {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        auto entry = Entry::parse(pending.substr(0, end), nullptr, false);
        pending.erase(0, end + 1);
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(entry));
      }
    }
  });
}

DevToolsPeer::~DevToolsPeer() {
  child_.reset();  // ends the peer, which ends its stdout
  if (reader_.joinable()) reader_.join();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string DevToolsPeer::ws(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

fs::path DevToolsPeer::write_script(const Entry& script) {
  const fs::path path = dir_ / ("script-" + std::to_string(scripts_++) + ".json");
  std::ofstream(path) << script.dump();
  return path;
}

std::size_t DevToolsPeer::marker_count(std::string_view kind) const { return entries(kind).size(); }

void DevToolsPeer::set_script(const Entry& script) {
  const auto seen = marker_count("script");
  (void)child_->write_line("script " + write_script(script).string());
  if (!wait_for("script", seen + 1)) throw std::runtime_error("devtools peer did not take the script");
}

void DevToolsPeer::listen() {
  (void)child_->write_line("listen");
  if (!wait_for("listening")) throw std::runtime_error("devtools peer did not listen");
}

void DevToolsPeer::close_sockets() { (void)child_->write_line("close"); }

void DevToolsPeer::release() {
  const auto seen = marker_count("released");
  (void)child_->write_line("release");
  if (!wait_for("released", seen + 1)) throw std::runtime_error("devtools peer did not release");
}

std::vector<DevToolsPeer::Entry> DevToolsPeer::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<DevToolsPeer::Entry> DevToolsPeer::entries(std::string_view kind) const {
  std::vector<Entry> out;
  std::lock_guard lock(mutex_);
  for (const auto& e : log_)
    if (e.is_object() && e.value("log", "") == kind) out.push_back(e);
  return out;
}

bool DevToolsPeer::wait_for(std::string_view kind, std::size_t count, std::chrono::milliseconds limit) const {
  return eventually([&] { return marker_count(kind) >= count; }, limit);
}

}  // namespace test_support
