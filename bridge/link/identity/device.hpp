// The device identity kept in <data directory>/identity: loaded or created
// under an exclusive lock that lives as long as the identity is in use.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/link/identity/records.hpp"
#include "common/core/error.hpp"
#include "common/core/files.hpp"

namespace bridge::identity {

inline constexpr std::string_view kCannotCreateFolder = "无法创建设备身份目录";
inline constexpr std::string_view kLockError = "该目录的 Bridge 已在运行或无法取得独占锁";
inline constexpr std::string_view kCannotRead = "无法读取设备身份";
inline constexpr std::string_view kCorrupt = "设备身份文件损坏，请保留文件并检查配置";
inline constexpr std::string_view kOtherServer = "该数据目录已绑定其他 OV 地址，请用 --data-dir 指定独立目录";
inline constexpr std::string_view kInvalidContent = "设备身份内容无效";

// The held lock of identity/running.lock; dropping it releases the lock.
class IdentityLock {
public:
  explicit IdentityLock(common::files::LockFile file) : file_(std::move(file)) {}
  const std::filesystem::path& path() const noexcept { return file_.path(); }

private:
  common::files::LockFile file_;
};

struct LoadedIdentity {
  Identity identity;
  IdentityLock lock;
};

// Reads identity/device.json for `server` (a canonical service address), or
// creates it on the first start. Blocks on the file system.
common::Result<LoadedIdentity> load_device_identity(const std::filesystem::path& data_dir, std::string_view server);

// 2n lower-case hexadecimal characters from n random bytes.
std::string random_hex(std::size_t n);

// Exactly 64 characters of 0-9 and a-f.
bool is_device_secret(std::string_view text);

}  // namespace bridge::identity
