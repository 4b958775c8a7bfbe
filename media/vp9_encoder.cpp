#include "media/vp9_encoder.hpp"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace vp9_encoder {

struct Vp9Encoder::Impl {
  vpx_codec_ctx_t ctx{};
  vpx_codec_enc_cfg_t cfg{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 30;
  std::uint32_t bitrate_bps = 0;
  std::int64_t next_pts = 0;
  std::uint8_t show_existing_index = 0;
  bool initialised = false;
  Settings settings;
  std::uint32_t reconfigurations = 0;

  ~Impl() {
    if (initialised) vpx_codec_destroy(&ctx);
  }
};

namespace {

std::string error_text(vpx_codec_err_t err, vpx_codec_ctx_t* ctx) {
  const char* text = vpx_codec_err_to_string(err);
  std::string out = text && *text ? std::string(text) : "code " + std::to_string(static_cast<int>(err));
  const char* detail = ctx ? vpx_codec_error_detail(ctx) : nullptr;
  if (detail && *detail) out += " (" + std::string(detail) + ")";
  return out;
}

std::uint32_t clamp_fps(std::uint32_t fps) { return std::clamp<std::uint32_t>(fps, 1, 120); }

std::string size_text(std::uint32_t w, std::uint32_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

}  // namespace

std::uint32_t max_quantizer(std::uint32_t width, std::uint32_t height, std::uint32_t kbps) {
  const double pixels = static_cast<double>(width) * height;
  const double scale = std::max(pixels / 2'073'600.0, 1.0);
  const double per1080 = std::round(static_cast<double>(kbps) / scale);
  if (per1080 >= 4000) return 42;
  if (per1080 >= 2000) return 48;
  if (per1080 >= 1000) return 50;
  return 52;
}

std::uint8_t next_show_existing_index(std::uint8_t current, std::span<const std::uint8_t> data,
                                      bool is_keyframe) {
  if (is_keyframe) return 0;
  if (data.size() >= 2 && data[0] == 0x87 && data[1] != 0)
    return static_cast<std::uint8_t>(__builtin_ctz(data[1]));
  return current;
}

Vp9Encoder::Vp9Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Vp9Encoder::Vp9Encoder(Vp9Encoder&&) noexcept = default;
Vp9Encoder& Vp9Encoder::operator=(Vp9Encoder&&) noexcept = default;
Vp9Encoder::~Vp9Encoder() = default;

std::uint32_t Vp9Encoder::width() const { return impl_->width; }
std::uint32_t Vp9Encoder::height() const { return impl_->height; }
std::uint32_t Vp9Encoder::fps() const { return impl_->fps; }
std::uint32_t Vp9Encoder::bitrate_bps() const { return impl_->bitrate_bps; }
std::int64_t Vp9Encoder::next_pts() const { return impl_->next_pts; }
std::uint8_t Vp9Encoder::show_existing_index() const { return impl_->show_existing_index; }
const Settings& Vp9Encoder::settings() const { return impl_->settings; }
std::uint32_t Vp9Encoder::reconfigurations() const { return impl_->reconfigurations; }

common::Result<Vp9Encoder> create(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                  std::uint32_t bitrate_bps) {
  width &= ~1u;
  height &= ~1u;
  if (width < 4) width = 2;
  if (height < 4) height = 2;
  fps = clamp_fps(fps);
  const std::uint32_t bitrate = std::clamp<std::uint32_t>(bitrate_bps, 300'000, 25'000'000);
  const std::uint32_t kbps = bitrate / 1000;

  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  Settings settings;
  settings.threads = media::encoder_threads(pixels);
  settings.tile_columns_log2 = settings.threads >= 4 ? 2 : settings.threads >= 2 ? 1 : 0;
  settings.speed = pixels <= 2'073'600 ? 7 : 8;
  settings.target_kbps = kbps;
  settings.max_quantizer = max_quantizer(width, height, kbps);

  vpx_codec_iface_t* iface = vpx_codec_vp9_cx();
  if (!iface) return common::fail("vpx_codec_vp9_cx returned null");

  auto impl = std::make_unique<Vp9Encoder::Impl>();
  vpx_codec_enc_cfg_t& cfg = impl->cfg;
  if (const vpx_codec_err_t err = vpx_codec_enc_config_default(iface, &cfg, 0); err != VPX_CODEC_OK)
    return common::fail("vpx_codec_enc_config_default failed: " + error_text(err, nullptr));

  cfg.g_threads = settings.threads;
  cfg.g_profile = 0;
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_bit_depth = VPX_BITS_8;
  cfg.g_input_bit_depth = 8;
  cfg.g_timebase = {1, 90000};
  cfg.g_error_resilient = 1;
  cfg.g_pass = VPX_RC_ONE_PASS;
  cfg.g_lag_in_frames = 0;
  cfg.rc_dropframe_thresh = 0;
  cfg.rc_resize_allowed = 0;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = kbps;
  cfg.rc_min_quantizer = 20;
  cfg.rc_max_quantizer = settings.max_quantizer;
  cfg.rc_undershoot_pct = 95;
  cfg.rc_overshoot_pct = 15;
  cfg.rc_buf_sz = 600;
  cfg.rc_buf_initial_sz = 400;
  cfg.rc_buf_optimal_sz = 500;
  cfg.kf_mode = VPX_KF_AUTO;
  cfg.kf_min_dist = 0;
  cfg.kf_max_dist = 3000;

  // The library we link against answers to the ABI of its own headers; older and newer
  // numbers are tried only while it reports a mismatch.
  const int versions[] = {VPX_ENCODER_ABI_VERSION, 39, 36, 38, 37, 35, 34, 33, 40, 41};
  vpx_codec_err_t err = VPX_CODEC_ABI_MISMATCH;
  for (const int version : versions) {
    impl->ctx = vpx_codec_ctx_t{};
    err = vpx_codec_enc_init_ver(&impl->ctx, iface, &cfg, 0, version);
    if (err != VPX_CODEC_ABI_MISMATCH) break;
  }
  if (err != VPX_CODEC_OK)
    return common::fail("vpx_codec_enc_init_ver failed for " + size_text(width, height) + ": " +
                        error_text(err, &impl->ctx));
  impl->initialised = true;

  vpx_codec_ctx_t* ctx = &impl->ctx;
  vpx_codec_control(ctx, VP8E_SET_CPUUSED, settings.speed);
  vpx_codec_control(ctx, VP9E_SET_TUNE_CONTENT, 1);
  vpx_codec_control(ctx, VP8E_SET_STATIC_THRESHOLD, 100);
  vpx_codec_control(ctx, VP9E_SET_AQ_MODE, 3);
  vpx_codec_control(ctx, VP9E_SET_TILE_COLUMNS, static_cast<int>(settings.tile_columns_log2));
  vpx_codec_control(ctx, VP9E_SET_TILE_ROWS, 0);
  vpx_codec_control(ctx, VP9E_SET_ROW_MT, 1);
  vpx_codec_control(ctx, VP9E_SET_FRAME_PARALLEL_DECODING, 1);
  vpx_codec_control(ctx, VP8E_SET_ENABLEAUTOALTREF, 0);
  vpx_codec_control(ctx, VP9E_SET_NOISE_SENSITIVITY, 0);
  vpx_codec_control(ctx, VP9E_SET_GF_CBR_BOOST_PCT, 0);
  vpx_codec_control(ctx, VP8E_SET_MAX_INTRA_BITRATE_PCT, 300);
  vpx_codec_control(ctx, VP9E_SET_COLOR_SPACE, 1);
  vpx_codec_control(ctx, VP9E_SET_COLOR_RANGE, 0);

  impl->width = width;
  impl->height = height;
  impl->fps = fps;
  impl->bitrate_bps = bitrate;
  impl->settings = settings;
  return Vp9Encoder(std::move(impl));
}

common::Result<media::EncodedData> encode(Vp9Encoder& encoder, std::span<const std::uint8_t> i420,
                                          std::uint64_t /*timestamp_ms*/, bool force_keyframe) {
  Vp9Encoder::Impl& e = *encoder.impl_;
  const std::uint32_t w = e.width, h = e.height;
  const std::size_t luma = static_cast<std::size_t>(w) * h;
  if (i420.size() < media::i420_size(w, h))
    return common::fail("I420 buffer too small for " + size_text(w, h));

  vpx_image_t image{};
  auto* base = const_cast<unsigned char*>(i420.data());
  if (!vpx_img_wrap(&image, VPX_IMG_FMT_I420, w, h, 1, base))
    return common::fail("vpx_img_wrap failed for " + size_text(w, h));
  image.planes[VPX_PLANE_Y] = base;
  image.planes[VPX_PLANE_U] = base + luma;
  image.planes[VPX_PLANE_V] = base + luma + luma / 4;
  image.stride[VPX_PLANE_Y] = static_cast<int>(w);
  image.stride[VPX_PLANE_U] = static_cast<int>(w / 2);
  image.stride[VPX_PLANE_V] = static_cast<int>(w / 2);

  const std::int64_t step = std::max<std::int64_t>(90000 / e.fps, 1);
  const std::int64_t pts = e.next_pts;
  e.next_pts = pts > std::numeric_limits<std::int64_t>::max() - step
                   ? std::numeric_limits<std::int64_t>::max()
                   : pts + step;

  const vpx_codec_err_t err =
      vpx_codec_encode(&e.ctx, &image, pts, static_cast<unsigned long>(step),
                       force_keyframe ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
  if (err != VPX_CODEC_OK) return common::fail("vpx_codec_encode failed: " + error_text(err, &e.ctx));

  media::EncodedData out;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&e.ctx, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const auto* bytes = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
    if (bytes && pkt->data.frame.sz > 0) out.data.insert(out.data.end(), bytes, bytes + pkt->data.frame.sz);
    if (pkt->data.frame.flags & VPX_FRAME_IS_KEY) out.is_keyframe = true;
  }
  e.show_existing_index = next_show_existing_index(e.show_existing_index, out.data, out.is_keyframe);
  return out;
}

void set_rates(Vp9Encoder& encoder, std::uint32_t fps, std::uint32_t bitrate_bps) {
  Vp9Encoder::Impl& e = *encoder.impl_;
  e.fps = clamp_fps(fps);
  e.bitrate_bps = std::clamp<std::uint32_t>(bitrate_bps, 300'000, 50'000'000);
  const std::uint32_t kbps = e.bitrate_bps / 1000;
  const std::uint32_t current = e.cfg.rc_target_bitrate;
  if ((kbps > current ? kbps - current : current - kbps) < 50) return;
  e.cfg.rc_target_bitrate = kbps;
  e.cfg.rc_max_quantizer = max_quantizer(e.width, e.height, kbps);
  e.settings.target_kbps = kbps;
  e.settings.max_quantizer = e.cfg.rc_max_quantizer;
  ++e.reconfigurations;
  vpx_codec_enc_config_set(&e.ctx, &e.cfg);
}

media::EncodedData show_existing_frame(const Vp9Encoder& encoder) {
  return {{static_cast<std::uint8_t>(0x88 | (encoder.impl_->show_existing_index & 7))}, false};
}

}  // namespace vp9_encoder
