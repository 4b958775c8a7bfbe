// Conversion, scaling and encoder speed. Run: build-*/bench/media_bench
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

#include <chrono>
#include <random>
#include <vector>

#include "media/convert.hpp"
#include "media/openh264_encoder.hpp"
#include "media/stream_settings.hpp"
#include "media/tests/test_screen.hpp"
#include "media/vp9_encoder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A desktop-like picture: gradient, a text-ish panel and a box placed by `phase`.
Bytes screen(std::uint32_t w, std::uint32_t h, int phase) {
  const auto panel = [](std::uint32_t x, std::uint32_t y) -> std::uint8_t {
    return (y % 14 < 9 && (x / 7 + y / 14) % 5 != 0 && y % 14 > 2) ? 30 : 245;
  };
  return media_test::screen(w, h, panel, {40 + static_cast<std::uint32_t>(phase) * (w / 64), w / 10, h / 10});
}

constexpr std::uint32_t kW = 1920, kH = 1080;

void BM_BgraToI420(benchmark::State& state, media::Kernel kernel) {
  const Bytes px = screen(kW, kH, 0);
  Bytes out, scratch;
  for (auto _ : state) {
    auto r = media::bgra_to_i420_buffer(px, kW, kH, kW, kH, out, scratch, kernel);
    benchmark::DoNotOptimize(out.data());
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}
BENCHMARK_CAPTURE(BM_BgraToI420, ours_1080p, media::Kernel::Auto);
BENCHMARK_CAPTURE(BM_BgraToI420, scalar_1080p, media::Kernel::Scalar);

void BM_BgraToI420Libyuv(benchmark::State& state) {
  const Bytes px = screen(kW, kH, 0);
  Bytes out(media::i420_size(kW, kH));
  for (auto _ : state) {
    libyuv::ARGBToI420(px.data(), kW * 4, out.data(), kW, out.data() + kW * kH, kW / 2,
                       out.data() + kW * kH * 5 / 4, kW / 2, kW, kH);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_BgraToI420Libyuv)->Name("BM_BgraToI420/libyuv_1080p");

// Runs `ours` and then `libyuv` once an iteration, alternating in one run so
// that the ratio sees the same machine state, and sets the counters ours_ms,
// libyuv_ms and ratio (ours / libyuv). `ours` gives a result whose failure
// skips the benchmark.
template <class Ours, class Libyuv>
void time_against_libyuv(benchmark::State& state, Ours ours, Libyuv libyuv) {
  using Clock = std::chrono::steady_clock;
  Clock::duration ours_time{}, libyuv_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = ours();
    const auto t1 = Clock::now();
    libyuv();
    const auto t2 = Clock::now();
    ours_time += t1 - t0;
    libyuv_time += t2 - t1;
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
  }
  const double n = static_cast<double>(state.iterations());
  const double ours_ms = std::chrono::duration<double, std::milli>(ours_time).count() / n;
  const double libyuv_ms = std::chrono::duration<double, std::milli>(libyuv_time).count() / n;
  state.counters["ours_ms"] = ours_ms;
  state.counters["libyuv_ms"] = libyuv_ms;
  state.counters["ratio"] = ours_ms / libyuv_ms;
}

// Both converters in one run, alternating, so the ratio sees the same machine state.
void BM_BgraToI420Ratio(benchmark::State& state) {
  const Bytes px = screen(kW, kH, 0);
  Bytes ours, scratch, theirs(media::i420_size(kW, kH));
  time_against_libyuv(
      state,
      [&] {
        auto r = media::bgra_to_i420_buffer(px, kW, kH, kW, kH, ours, scratch);
        benchmark::DoNotOptimize(ours.data());
        return r;
      },
      [&] {
        libyuv::ARGBToI420(px.data(), kW * 4, theirs.data(), kW, theirs.data() + kW * kH, kW / 2,
                           theirs.data() + kW * kH * 5 / 4, kW / 2, kW, kH);
        benchmark::DoNotOptimize(theirs.data());
      });
}
BENCHMARK(BM_BgraToI420Ratio)->Name("BM_BgraToI420/ratio_ours_over_libyuv_1080p");

void BM_Scale(benchmark::State& state, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
              std::uint32_t dh) {
  const Bytes px = screen(sw, sh, 0);
  Bytes out, scratch;
  for (auto _ : state) {
    auto r = media::bgra_to_i420_buffer(px, sw, sh, dw, dh, out, scratch);
    benchmark::DoNotOptimize(out.data());
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK_CAPTURE(BM_Scale, 2160p_to_1080p_half, 3840, 2160, 1920, 1080)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scale, 1080p_to_720p_bilinear, 1920, 1080, 1280, 720)->Unit(benchmark::kMillisecond);

// Scaling to I420, ours (the given kernel) against libyuv's ARGBScale (bilinear) then
// ARGBToI420, alternating in one run; `ratio` = ours / libyuv.
void BM_ScaleRatio(benchmark::State& state, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
                   std::uint32_t dh, media::Kernel kernel) {
  const Bytes px = screen(sw, sh, 0);
  Bytes ours, scratch, scaled(std::size_t{dw} * dh * 4), theirs(media::i420_size(dw, dh));
  const auto w = static_cast<int>(dw), h = static_cast<int>(dh);
  time_against_libyuv(
      state,
      [&] {
        auto r = media::bgra_to_i420_buffer(px, sw, sh, dw, dh, ours, scratch, kernel);
        benchmark::DoNotOptimize(ours.data());
        return r;
      },
      [&] {
        libyuv::ARGBScale(px.data(), static_cast<int>(sw * 4), static_cast<int>(sw), static_cast<int>(sh),
                          scaled.data(), w * 4, w, h, libyuv::kFilterBilinear);
        libyuv::ARGBToI420(scaled.data(), w * 4, theirs.data(), w, theirs.data() + dw * dh, w / 2,
                           theirs.data() + dw * dh * 5 / 4, w / 2, w, h);
        benchmark::DoNotOptimize(theirs.data());
      });
}
BENCHMARK_CAPTURE(BM_ScaleRatio, 1080p_to_720p_ours, 1920, 1080, 1280, 720, media::Kernel::Auto)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScaleRatio, 1080p_to_720p_plain, 1920, 1080, 1280, 720, media::Kernel::Scalar)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScaleRatio, 1440p_to_1080p_ours, 2560, 1440, 1920, 1080, media::Kernel::Auto)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScaleRatio, 2160p_to_1080p_ours, 3840, 2160, 1920, 1080, media::Kernel::Auto)
    ->Unit(benchmark::kMillisecond);

// Screen frames with a moving box, converted once up front.
std::vector<Bytes> i420_frames(std::uint32_t w, std::uint32_t h, int count) {
  std::vector<Bytes> frames;
  Bytes scratch;
  for (int i = 0; i < count; ++i) {
    Bytes f;
    (void)media::bgra_to_i420_buffer(screen(w, h, i), w, h, w, h, f, scratch);
    frames.push_back(std::move(f));
  }
  return frames;
}

// The Balanced quality level: 6000 kbps, 30 fps.
const media::StreamProfile kProfile{"text", "music", 6000, 1440, 30};

void BM_Vp9Encode(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto frames = i420_frames(w, h, 16);
  auto enc = vp9_encoder::create(w, h, media::profile_framerate(kProfile),
                                 media::profile_bitrate_bps(kProfile));
  if (!enc.ok()) {
    state.SkipWithError(enc.error().message().c_str());
    return;
  }
  (void)vp9_encoder::encode(*enc, frames[0], 0, true);
  std::size_t i = 1, bytes = 0;
  for (auto _ : state) {
    auto out = vp9_encoder::encode(*enc, frames[i++ % frames.size()], 0, false);
    if (out.ok()) bytes += out->data.size();
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.counters["threads"] = enc->settings().threads;
}
BENCHMARK(BM_Vp9Encode)->Args({1280, 720})->Args({1920, 1080})->Args({2560, 1440})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_OpenH264Encode(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto frames = i420_frames(w, h, 16);
  auto enc = media::openh264_create(w, h, media::profile_framerate(kProfile),
                                    media::profile_bitrate_bps(kProfile));
  if (!enc.ok()) {
    state.SkipWithError(enc.error().message().c_str());
    return;
  }
  (void)media::openh264_encode(*enc, frames[0], 0, true);
  std::size_t i = 1, bytes = 0;
  for (auto _ : state) {
    auto out = media::openh264_encode(*enc, frames[i % frames.size()], 33 * i, false);
    ++i;
    if (out.ok()) bytes += out->data.size();
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.counters["threads"] = enc->settings().threads;
}
BENCHMARK(BM_OpenH264Encode)->Args({1280, 720})->Args({1920, 1080})->Args({2560, 1440})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
