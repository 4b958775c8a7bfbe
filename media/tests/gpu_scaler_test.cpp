#include "media/gpu_scaler.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace {

using media::gpu::Texture;

// A device whose textures are byte pictures; every call is recorded.
struct FakeDevice final : media::gpu::Device {
  bool can_scale = true;
  int processors = 0;
  std::map<std::uint64_t, std::vector<std::uint8_t>> pictures;  // handle -> BGRA, width from the Texture
  std::vector<std::uint8_t> mapped;
  std::size_t pitch_extra = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;

  struct FakeProcessor final : media::gpu::Processor {
    std::uint32_t tw, th;
    FakeDevice* device;
    common::Result<Texture> blt(const Texture&) override {
      device->pictures[99] = std::vector<std::uint8_t>(std::size_t{tw} * th * 4, 0x55);
      return Texture{tw, th, 99};
    }
  };
  common::Result<std::unique_ptr<media::gpu::Processor>> create_processor(std::uint32_t, std::uint32_t,
                                                                           std::uint32_t tw,
                                                                           std::uint32_t th) override {
    if (!can_scale) return common::Error("no video processing");
    ++processors;
    auto p = std::make_unique<FakeProcessor>();
    p->tw = tw;
    p->th = th;
    p->device = this;
    return std::unique_ptr<media::gpu::Processor>(std::move(p));
  }
  common::Result<media::gpu::Mapped> map_region(const Texture& source, std::uint32_t w, std::uint32_t h,
                                                std::uint64_t& staging) override {
    reads.emplace_back(w, h);
    staging = 7;
    const auto& pic = pictures[source.handle];
    const std::size_t pitch = std::size_t{w} * 4 + pitch_extra;
    mapped.assign(pitch * h, 0);
    for (std::uint32_t r = 0; r < h; ++r)
      std::memcpy(mapped.data() + r * pitch, pic.data() + std::size_t{r} * source.width * 4, std::size_t{w} * 4);
    return media::gpu::Mapped{mapped.data(), pitch};
  }
  void unmap(std::uint64_t) override {}
};

Texture source_1080(FakeDevice& d) {
  std::vector<std::uint8_t> pic(1920u * 1080 * 4);
  for (std::size_t i = 0; i < pic.size(); i += 4) pic[i] = static_cast<std::uint8_t>((i / 4) % 1920);
  d.pictures[1] = std::move(pic);
  return {1920, 1080, 1};
}

TEST(GpuScaler, SameSizeIsReadBackWithoutAProcessor) {
  FakeDevice d;
  media::gpu::VideoScaler s;
  std::vector<std::uint8_t> out;
  auto size = s.scale(d, source_1080(d), 1920, 1080, 1920, 1080, false, out);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  EXPECT_EQ(d.processors, 0);
}

TEST(GpuScaler, ProcessorIsCachedPerSizePair) {
  FakeDevice d;
  media::gpu::VideoScaler s;
  std::vector<std::uint8_t> out;
  const auto src = source_1080(d);
  ASSERT_TRUE(s.scale(d, src, 1920, 1080, 1280, 720, false, out));
  ASSERT_TRUE(s.scale(d, src, 1920, 1080, 1280, 720, false, out));
  EXPECT_EQ(s.processor_builds(), 1u);
  EXPECT_EQ(out.size(), 1280u * 720 * 4);
  EXPECT_EQ(out[0], 0x55);
  ASSERT_TRUE(s.scale(d, src, 1920, 1080, 960, 540, false, out));
  EXPECT_EQ(s.processor_builds(), 2u);
  ASSERT_TRUE(s.scale(d, src, 1918, 1080, 960, 540, false, out));
  EXPECT_EQ(s.processor_builds(), 3u);
}

TEST(GpuScaler, NoVideoProcessingDeliversTheRegionUnscaled) {
  FakeDevice d;
  d.can_scale = false;
  media::gpu::VideoScaler s;
  std::vector<std::uint8_t> out;
  auto size = s.scale(d, source_1080(d), 1280, 720, 640, 360, false, out);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  // The top-left region: the first row's pixels keep their column values.
  EXPECT_EQ(out[4 * 200], 200);
  EXPECT_EQ(out.size(), 1280u * 720 * 4);
}

TEST(GpuScaler, RowsAreCopiedByPitch) {
  std::vector<std::uint8_t> src(7680 * 2, 1);
  for (std::size_t i = 7664; i < 7680; ++i) src[i] = 9;  // padding past the row
  std::vector<std::uint8_t> out;
  media::gpu::copy_rows(src.data(), 7680, 1916, 2, out);
  EXPECT_EQ(out.size(), 7664u * 2);
  EXPECT_EQ(out[7664], 1);  // the second row starts at the pitch, not after the padding
}

}  // namespace
