#include "desktop/runtime/desktop.hpp"

#include <system_error>

#include "bridge/link/service_api/address.hpp"
#include "common/core/digest.hpp"
#include "common/core/files.hpp"
#include "desktop/runtime/event_log.hpp"
#include "desktop/runtime/product.hpp"
#include "desktop/runtime/records.hpp"

namespace desktop::runtime {

namespace async = common::async;
using bridge::agent::ServiceState;

namespace {

std::optional<bridge::identity::Identity> read_identity(const std::filesystem::path& data_dir) {
  auto text = common::files::read_capped(data_dir / "identity" / "device.json", 64 * 1024);
  if (!text.ok() || !*text) return std::nullopt;
  auto id = bridge::identity::Identity::from_json(**text);
  if (!id.ok()) return std::nullopt;
  return std::move(*id);
}

BridgeStatus stopped_status(std::optional<std::string> error) {
  BridgeStatus s;
  s.service = ServiceState::stopped;
  s.error = std::move(error);
  return s;
}

// A name for the bad file beside `settings` that no earlier one holds.
std::filesystem::path aside_name(const std::filesystem::path& settings) {
  std::filesystem::path bad = settings;
  bad += ".bad";
  std::error_code ec;
  for (int n = 1; std::filesystem::exists(bad, ec) && n < 1000; ++n) {
    bad = settings;
    bad += "." + std::to_string(n) + ".bad";
  }
  return bad;
}

// `folder` with its last element the folder itself ("a/b/" and "a/./b" are "a/b").
std::filesystem::path normal_folder(const std::filesystem::path& folder) {
  auto normal = folder.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// The folder that holds the folder `folder` ("a/b/" and "a/b" are both in "a").
std::filesystem::path holder(const std::filesystem::path& folder) { return normal_folder(folder).parent_path(); }

// A data folder given on the command line, read against the working folder once, so that
// every later use (the host sidecar's working folder among them) means the same folder.
common::Result<std::filesystem::path> named_data_folder(const std::filesystem::path& given) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(given, ec);
  if (ec) return common::fail("cannot find the data folder " + given.string() + ": " + common::os_error_text(ec.value()));
  return normal_folder(absolute);
}

}  // namespace

async::WatchReceiver<BridgeStatus> closed_status(BridgeStatus value) {
  auto w = async::watch(std::move(value));
  return std::move(w.receiver);
}

std::string server_hash(const std::string& server) {
  return common::sha256_hex(server);
}

std::optional<std::string> settings_save_error(const common::Result<void>& result) {
  if (result.ok()) return std::nullopt;
  return std::string(texts::kSettingsSaveFailed);
}

common::Result<std::shared_ptr<Desktop>> Desktop::load(LoadInputs in) {
  std::shared_ptr<Desktop> d(new Desktop());
  if (in.options.data_dir) {
    auto named = named_data_folder(*in.options.data_dir);
    if (!named.ok()) return std::move(named).error();
    d->data_dir_ = std::move(*named);
    d->settings_ = d->data_dir_ / kSettingsInDataDir;
    // The user's folder: made private when the program creates it, else left as it is
    // (it may be the home folder); only the program's folders inside it are restricted.
    d->data_base_ = d->settings_base_ = d->data_dir_;
  } else {
    auto base = bridge::service_api::default_data_dir();
    if (!base.ok()) return std::move(base).error();
    d->data_dir_ = *base;
    // <XDG data folder>/Orvella/bridge: the product's folder is the program's too.
    d->data_base_ = holder(holder(d->data_dir_));
    if (!in.config_dir) return common::fail("no configuration folder");
    auto config = in.config_dir();
    if (!config.ok()) return std::move(config).error();
    d->settings_ = *config / kSettingsInConfigDir;
    d->settings_base_ = holder(*config);
  }
  d->log_ = d->data_dir_ / "bridge.log";

  std::optional<Preferences> prefs;
  std::optional<std::string> fault;
  auto bytes = common::files::read_capped(d->settings_, kSettingsLimit);
  if (!bytes.ok()) {
    if (bytes.error().kind() != common::ErrorKind::too_large) return std::move(bytes).error();
    fault = std::string(texts::kSettingsTooLarge);
  } else if (*bytes) {
    auto parsed = Preferences::deserialize(**bytes);
    if (parsed.ok()) prefs = std::move(*parsed);
    else fault = "桌面应用设置文件无效：" + parsed.error().message();
  }

  const auto base_identity = read_identity(d->data_dir_);
  const bool bound_to_default = base_identity && base_identity->server == kDefaultServer;
  std::string chosen;
  if (in.options.server) chosen = *in.options.server;
  else if (prefs) chosen = prefs->server;
  else chosen = std::string(kDefaultServer);
  d->configured_ = in.options.server.has_value() || prefs.has_value() || bound_to_default;

  auto normalized = bridge::service_api::normalize_server_url(chosen);
  if (!normalized.ok()) return std::move(normalized).error();
  d->server_ = *normalized;

  if (fault) {
    // Kept for the user to look at; the next start writes a fresh file.
    const auto bad = aside_name(d->settings_);
    std::error_code ec;
    std::filesystem::rename(d->settings_, bad, ec);
    std::string line = d->settings_.string() + ": " + *fault;
    line += ec ? "（无法另存：" + ec.message() + "）\n" : "；已另存为 " + bad.string() + "\n";
    if (in.console_err) in.console_err(line);
  }

  append_event(d->log_, start_event(d->server_), d->data_base_);
  if (fault) append_event(d->log_, startup_failed_event(*fault), d->data_base_);

  d->shell_ = std::move(in.shell);
  d->launch_at_login_ = std::move(in.launch_at_login);
  d->launcher_ = std::move(in.launcher);
  d->executor_ = std::move(in.executor);
  d->tasks_.emplace(d->executor_);
  d->limits_ = in.limits;
  d->state_.server = d->server_;
  d->state_.name = bound_to_default ? base_identity->name : std::string(kDefaultName);
  d->state_.status = closed_status(stopped_status(fault));
  return d;
}

std::filesystem::path Desktop::data_dir_for_server(const std::string& server) const {
  const auto id = read_identity(data_dir_);
  if (!id || id->server == server) return data_dir_;
  return data_dir_ / "environments" / server_hash(server);
}

common::Result<void> Desktop::create_data_folder(const std::filesystem::path& dir) const {
  return common::files::create_private_dir(dir, data_base_);
}

common::Result<void> Desktop::save_settings(const std::string& server) const {
  const auto dir = settings_.parent_path();
  if (dir.empty()) return common::fail(std::string(texts::kSettingsSaveFailed));
  if (!common::files::create_private_dir(dir, settings_base_).ok())
    return common::fail(std::string(texts::kSettingsSaveFailed));
  // Written to a temporary file, flushed to disk, then renamed over the old one.
  if (auto e = settings_save_error(common::files::write_atomic(settings_, Preferences{server}.serialize())))
    return common::fail(*e);
  return common::ok();
}

awaitable<common::Result<void>> Desktop::start(std::string server) {
  auto normalized = bridge::service_api::normalize_server_url(server);
  if (!normalized.ok()) co_return common::fail(normalized.error().message());
  const std::string address = *normalized;

  auto guard = co_await inner_.lock();
  if (exiting.load()) co_return common::fail(std::string(texts::kExiting));
  if (state_.running) {
    if (state_.status.get().service != ServiceState::stopped) co_return common::fail(std::string(texts::kStopFirst));
    co_await stop_running(state_);
  }
  const auto dir = data_dir_for_server(address);
  if (auto made = create_data_folder(dir); !made.ok())
    co_return std::move(made).error().context(std::string(bridge::identity::kCannotCreateFolder));
  auto loaded = bridge::identity::load_device_identity(dir, address);
  if (!loaded.ok()) co_return common::fail(loaded.error().message());
  if (auto saved = save_settings(address); !saved.ok()) co_return saved;

  BridgeStatus first;
  first.service = ServiceState::starting;
  auto status = async::watch(first);
  auto commands = async::bounded_channel<DisconnectRequest>(bridge::agent::kCommandQueueCapacity);
  auto stop = async::oneshot<std::monostate>();

  state_.name = loaded->identity.name;
  state_.server = address;
  state_.status = status.receiver;

  auto logger = async::spawn(executor_, log_status_changes(log_, data_base_, address, status.receiver), "status-log");
  AgentStart agent_start{shell_, std::move(*loaded), dir, std::move(status.sender), std::move(commands.receiver),
                         std::move(stop.receiver)};
  auto agent_body = launcher_(std::move(agent_start));
  auto agent = async::spawn(executor_, std::move(agent_body), "agent");
  state_.running = RunningBridge{std::move(commands.sender), std::move(agent), std::move(logger),
                                 std::move(stop.sender)};
  co_return common::ok();
}

awaitable<void> Desktop::finish(async::JoinHandle<void>& task) {
  auto ended = co_await task.join_for(limits_.stop);
  if (ended) co_return;
  task.abort();
  auto aborted = co_await task.join_for(limits_.abort_grace);
  // A task that does not even end when aborted is not waited for here: it is
  // left to the exit, which waits for it once more.
  if (!aborted) tasks_->adopt(std::move(task));
}

awaitable<void> Desktop::stop_running(DesktopState& state) {
  auto running = std::exchange(state.running, std::nullopt);
  if (!running) co_return;
  (void)running->stop.send(std::monostate{});
  co_await finish(running->agent);
  co_await finish(running->logger);
}

awaitable<void> Desktop::stop() {
  auto guard = co_await inner_.lock();
  co_await stop_running(state_);
}

awaitable<void> Desktop::start_at_launch(std::string server) {
  auto started = co_await start(std::move(server));
  if (started.ok()) co_return;
  const std::string error = started.error().message();
  append_event(log_, startup_failed_event(error), data_base_);
  auto guard = co_await inner_.lock();
  state_.status = closed_status(stopped_status(error));
  if (shell_) shell_->show_panel();
}

bool Desktop::on_exit_requested() {
  if (exited.load()) return true;
  if (exiting.exchange(true)) return false;
  exit_ = async::spawn_scoped(executor_, exit_after_stop(), "exit");
  return false;
}

void Desktop::spawn_task(awaitable<void> body, std::string name) { tasks_->spawn(std::move(body), std::move(name)); }

awaitable<void> Desktop::exit_after_stop() {
  auto self = shared_from_this();
  co_await stop();
  (void)co_await tasks_->shutdown(limits_.abort_grace);
  exited.exchange(true);
  if (shell_) shell_->request_exit(0);
}

}  // namespace desktop::runtime
