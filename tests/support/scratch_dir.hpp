// A scratch folder of this process for code that writes files at speed (fuzz targets): under
// /dev/shm when there is one, else the temporary folder; removed with its contents when dropped.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

class ScratchDir {
public:
  // <base>/<name>-<pid>; nothing is created until the caller writes there.
  explicit ScratchDir(std::string_view name)
      : path_(base() / (std::string(name) + "-" + std::to_string(::getpid()))) {}
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

private:
  static std::filesystem::path base() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
    return std::filesystem::temp_directory_path();
  }

  std::filesystem::path path_;
};

}  // namespace test_support
