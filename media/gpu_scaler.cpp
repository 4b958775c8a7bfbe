#include "media/gpu_scaler.hpp"

#include <cstring>

namespace media::gpu {

void copy_rows(const std::uint8_t* data, std::size_t pitch, std::uint32_t width,
               std::uint32_t height, std::vector<std::uint8_t>& out) {
  const std::size_t row = std::size_t{width} * 4;
  out.resize(row * height);
  if (pitch == row) {
    std::memcpy(out.data(), data, row * height);
    return;
  }
  for (std::uint32_t r = 0; r < height; ++r) std::memcpy(out.data() + r * row, data + r * pitch, row);
}

common::Result<void> VideoScaler::read_back(Device& device, const Texture& source, std::uint32_t width,
                                            std::uint32_t height, std::vector<std::uint8_t>& out) {
  auto mapped = device.map_region(source, width, height, staging_);
  if (!mapped) return mapped.error();
  copy_rows(mapped->data, mapped->pitch, width, height, out);
  device.unmap(staging_);
  return {};
}

common::Result<std::pair<std::uint32_t, std::uint32_t>> VideoScaler::scale(
    Device& device, const Texture& source, std::uint32_t rw, std::uint32_t rh, std::uint32_t tw,
    std::uint32_t th, bool bypass, std::vector<std::uint8_t>& out) {
  auto unscaled = [&]() -> common::Result<std::pair<std::uint32_t, std::uint32_t>> {
    if (auto ok = read_back(device, source, rw, rh, out); !ok) return ok.error();
    return std::pair{rw, rh};
  };
  if (bypass || (rw == tw && rh == th)) return unscaled();
  if (!processor_ || in_w_ != rw || in_h_ != rh || out_w_ != tw || out_h_ != th) {
    auto built = device.create_processor(rw, rh, tw, th);
    // A failed build keeps the old set; this frame goes unscaled.
    if (!built) return unscaled();
    processor_ = std::move(*built);
    in_w_ = rw;
    in_h_ = rh;
    out_w_ = tw;
    out_h_ = th;
    ++builds_;
  }
  auto scaled = processor_->blt(source);
  if (!scaled) return unscaled();
  if (auto ok = read_back(device, *scaled, tw, th, out); !ok) return ok.error();
  return std::pair{tw, th};
}

}  // namespace media::gpu
