// Scaling a captured picture on a graphics device before it is read back, with
// the unscaled read-back as the fallback (the CPU converter then scales it).
// This build has no graphics device interface: capture delivers full-size
// pictures and the converter scales them. The interface below is what a device
// backend provides; the tests drive it with a recording device.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/core/error.hpp"

namespace media::gpu {

// A picture held by the device.
struct Texture {
  std::uint32_t width = 0, height = 0;
  std::uint64_t handle = 0;
};

// A scaler set built for one (region, target) size pair.
class Processor {
public:
  virtual ~Processor() = default;
  // Scales the top-left region of `source` into the processor's output texture.
  virtual common::Result<Texture> blt(const Texture& source) = 0;
};

// A mapped read-back: rows `pitch` bytes apart.
struct Mapped {
  const std::uint8_t* data = nullptr;
  std::size_t pitch = 0;
};

class Device {
public:
  virtual ~Device() = default;
  virtual common::Result<std::unique_ptr<Processor>> create_processor(std::uint32_t region_width,
                                                                       std::uint32_t region_height,
                                                                       std::uint32_t target_width,
                                                                       std::uint32_t target_height) = 0;
  // Copies the top-left width x height of `source` into a staging picture of that
  // size (created when `staging` is 0 or of another size) and maps it.
  virtual common::Result<Mapped> map_region(const Texture& source, std::uint32_t width,
                                            std::uint32_t height, std::uint64_t& staging) = 0;
  virtual void unmap(std::uint64_t staging) = 0;
};

// Copies height rows of width * 4 bytes, row r from offset r * pitch; one block
// copy when the pitch is the row length. `out` is sized to width * height * 4.
void copy_rows(const std::uint8_t* data, std::size_t pitch, std::uint32_t width,
               std::uint32_t height, std::vector<std::uint8_t>& out);

// One session's scaler: the processor is cached per (region, target) size, the
// staging picture per read-back size.
class VideoScaler {
public:
  // Fills `out` with the scaled picture, or with the unscaled region when
  // `bypass` is set, the sizes match, or the device cannot scale. Returns the
  // size of `out`; only read-back failures are errors.
  common::Result<std::pair<std::uint32_t, std::uint32_t>> scale(
      Device& device, const Texture& source, std::uint32_t region_width, std::uint32_t region_height,
      std::uint32_t target_width, std::uint32_t target_height, bool bypass,
      std::vector<std::uint8_t>& out);

  std::uint32_t processor_builds() const { return builds_; }
  bool has_processor() const { return processor_ != nullptr; }

private:
  common::Result<void> read_back(Device& device, const Texture& source, std::uint32_t width,
                                 std::uint32_t height, std::vector<std::uint8_t>& out);

  std::unique_ptr<Processor> processor_;
  std::uint32_t in_w_ = 0, in_h_ = 0, out_w_ = 0, out_h_ = 0;
  std::uint64_t staging_ = 0;
  std::uint32_t builds_ = 0;
};

}  // namespace media::gpu
