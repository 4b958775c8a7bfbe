#include "bridge/link/identity/device.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "common/core/random.hpp"
#include "common/core/text.hpp"

namespace bridge::identity {

namespace {

// A larger file is no identity this program wrote.
constexpr std::size_t kMaxFile = 1 << 20;

common::Result<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return common::os_error(errno);
  std::string name = common::text::decode_utf8_lossy(buf);
  return std::string(common::text::cut_to_scalars(name, 50));
}

bool valid_name(std::string_view name) {
  return !common::text::trim(name).empty() && common::text::scalar_count(name) <= 100;
}

common::Error fs_error(const std::error_code& ec) { return common::os_error(ec.value()); }

}  // namespace

std::string random_hex(std::size_t n) { return common::random::hex(n); }

bool is_device_secret(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

common::Result<LoadedIdentity> load_device_identity(const std::filesystem::path& data_dir, std::string_view server) {
  const auto folder = data_dir / "identity";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fs_error(ec).context(std::string(kCannotCreateFolder));
  ORVELLA_TRY(common::files::restrict_to_current_user(folder, true));

  auto locked = common::files::LockFile::try_lock(folder / "running.lock");
  if (!locked.ok()) return std::move(locked).error();
  if (!locked->has_value()) return common::fail(std::string(kLockError));
  IdentityLock lock(std::move(**locked));

  const auto file = folder / "device.json";
  const bool exists = std::filesystem::exists(file, ec);
  if (ec) return fs_error(ec);
  if (exists) ORVELLA_TRY(common::files::restrict_to_current_user(file, false));

  auto bytes = common::files::read_capped(file, kMaxFile);
  if (!bytes.ok()) return std::move(bytes).error().context(std::string(kCannotRead));
  if (bytes->has_value()) {
    auto read = Identity::from_json(**bytes);
    if (!read.ok()) return common::fail(std::string(kCorrupt));
    if (read->server != server) return common::fail(std::string(kOtherServer));
    if (!is_device_secret(read->secret.reveal()) || !valid_name(read->name))
      return common::fail(std::string(kInvalidContent));
    return LoadedIdentity{std::move(*read), std::move(lock)};
  }

  auto name = host_name();
  if (!name.ok()) return std::move(name).error();
  auto id = common::json::Uuid::parse(common::random::uuid_v4());
  if (!id.ok()) return std::move(id).error();
  Identity created{*id, members::Secret(random_hex(32)), std::string(server), std::move(*name)};
  // The temporary file is made 0600 in the 0700 folder and removed on failure.
  ORVELLA_TRY(common::files::write_atomic(file, created.serialize()));
  return LoadedIdentity{std::move(created), std::move(lock)};
}

}  // namespace bridge::identity
