#include "media/openh264_encoder.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace media {

struct OpenH264Encoder::Impl {
  ISVCEncoder* encoder = nullptr;
  bool initialised = false;
  SFrameBSInfo info{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 30;
  std::uint32_t bitrate_bps = 0;
  OpenH264Settings settings;
  std::uint32_t forced_intra = 0;

  ~Impl() {
    if (!encoder) return;
    if (initialised) encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
  }
};

std::uint32_t openh264_max_bitrate(std::uint32_t bitrate_bps) {
  const double max = std::round(static_cast<double>(bitrate_bps) * 1.3);
  return static_cast<std::uint32_t>(std::clamp(max, 400'000.0, 50'000'000.0));
}

OpenH264Encoder::OpenH264Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpenH264Encoder::OpenH264Encoder(OpenH264Encoder&&) noexcept = default;
OpenH264Encoder& OpenH264Encoder::operator=(OpenH264Encoder&&) noexcept = default;
OpenH264Encoder::~OpenH264Encoder() = default;

std::uint32_t OpenH264Encoder::width() const { return impl_->width; }
std::uint32_t OpenH264Encoder::fps() const { return impl_->fps; }
std::uint32_t OpenH264Encoder::bitrate_bps() const { return impl_->bitrate_bps; }
const OpenH264Settings& OpenH264Encoder::settings() const { return impl_->settings; }
std::uint32_t OpenH264Encoder::forced_intra_requests() const { return impl_->forced_intra; }

common::Result<OpenH264Encoder> openh264_create(std::uint32_t width, std::uint32_t height,
                                                std::uint32_t fps, std::uint32_t bitrate_bps) {
  const std::uint32_t bitrate = std::clamp<std::uint32_t>(bitrate_bps, 300'000, 25'000'000);
  width &= ~1u;
  height &= ~1u;
  if (width < 4) width = 2;
  if (height < 4) height = 2;
  fps = std::clamp<std::uint32_t>(fps, 1, 120);
  const std::uint32_t threads = encoder_threads(static_cast<std::uint64_t>(width) * height);

  auto impl = std::make_unique<OpenH264Encoder::Impl>();
  if (WelsCreateSVCEncoder(&impl->encoder) != 0 || !impl->encoder) {
    impl->encoder = nullptr;
    return common::fail("WelsCreateSVCEncoder failed");
  }
  ISVCEncoder* enc = impl->encoder;

  SEncParamExt param;
  std::memset(&param, 0, sizeof(param));
  if (enc->GetDefaultParams(&param) != 0) return common::fail("OpenH264 GetDefaultParams failed");

  const std::uint32_t max = openh264_max_bitrate(bitrate);
  param.iUsageType = SCREEN_CONTENT_REAL_TIME;
  param.iPicWidth = static_cast<int>(width);
  param.iPicHeight = static_cast<int>(height);
  param.iTargetBitrate = static_cast<int>(bitrate);
  param.iRCMode = RC_BITRATE_MODE;
  param.fMaxFrameRate = static_cast<float>(fps);
  param.iTemporalLayerNum = 1;
  param.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = param.sSpatialLayers[0];
  layer.iVideoWidth = static_cast<int>(width);
  layer.iVideoHeight = static_cast<int>(height);
  layer.fFrameRate = static_cast<float>(fps);
  layer.iSpatialBitrate = static_cast<int>(bitrate);
  layer.iMaxSpatialBitrate = static_cast<int>(max);
  layer.sSliceArgument.uiSliceMode = threads >= 2 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = threads;
  param.iComplexityMode = LOW_COMPLEXITY;
  param.bEnableFrameSkip = false;
  param.iMaxBitrate = static_cast<int>(max);
  param.iMaxQp = 36;
  param.iMinQp = 12;
  param.iMultipleThreadIdc = static_cast<unsigned short>(threads);
  param.bUseLoadBalancing = threads >= 2;
  param.bEnableDenoise = false;
  param.bEnableBackgroundDetection = false;
  param.bEnableAdaptiveQuant = false;
  param.bEnableSceneChangeDetect = true;

  int trace = WELS_LOG_QUIET;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);

  OpenH264Settings settings{threads, threads >= 2, threads, max, false};
  if (enc->InitializeExt(&param) != 0) {
    param.iMultipleThreadIdc = 1;
    param.bUseLoadBalancing = false;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    settings = {1, false, 1, max, true};
    if (enc->InitializeExt(&param) != 0)
      return common::fail("OpenH264 InitializeExt failed for " + std::to_string(width) + "x" +
                          std::to_string(height) + " @ " + std::to_string(fps) + "fps");
  }
  impl->initialised = true;
  int format = videoFormatI420;
  enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

  impl->width = width;
  impl->height = height;
  impl->fps = fps;
  impl->bitrate_bps = bitrate;
  impl->settings = settings;
  return OpenH264Encoder(std::move(impl));
}

common::Result<EncodedData> openh264_encode(OpenH264Encoder& encoder,
                                            std::span<const std::uint8_t> i420,
                                            std::uint64_t timestamp_ms, bool force_keyframe) {
  OpenH264Encoder::Impl& e = *encoder.impl_;
  const std::uint32_t w = e.width, h = e.height;
  if (i420.size() < i420_size(w, h))
    return common::fail("I420 buffer too small for " + std::to_string(w) + "x" + std::to_string(h));

  if (force_keyframe && timestamp_ms != 0) {
    e.encoder->ForceIntraFrame(true);
    ++e.forced_intra;
  }

  const std::size_t luma = static_cast<std::size_t>(w) * h;
  auto* base = const_cast<unsigned char*>(i420.data());
  SSourcePicture pic;
  std::memset(&pic, 0, sizeof(pic));
  pic.iColorFormat = videoFormatI420;
  pic.iStride[0] = static_cast<int>(w);
  pic.iStride[1] = static_cast<int>(w / 2);
  pic.iStride[2] = static_cast<int>(w / 2);
  pic.pData[0] = base;
  pic.pData[1] = base + luma;
  pic.pData[2] = base + luma + luma / 4;
  pic.iPicWidth = static_cast<int>(w);
  pic.iPicHeight = static_cast<int>(h);
  pic.uiTimeStamp = static_cast<long long>(timestamp_ms);

  std::memset(&e.info, 0, sizeof(e.info));
  if (const int rc = e.encoder->EncodeFrame(&pic, &e.info); rc != 0)
    return common::fail("OpenH264 EncodeFrame failed with code " + std::to_string(rc));

  EncodedData out;
  if (e.info.eFrameType == videoFrameTypeInvalid || e.info.eFrameType == videoFrameTypeSkip)
    return out;
  out.data.reserve(static_cast<std::size_t>(std::max(e.info.iFrameSizeInBytes, 256)));
  const int layers = std::min(e.info.iLayerNum, MAX_LAYER_NUM_OF_FRAME);
  for (int i = 0; i < layers; ++i) {
    const SLayerBSInfo& layer = e.info.sLayerInfo[i];
    if (layer.iNalCount <= 0 || !layer.pNalLengthInByte || !layer.pBsBuf) continue;
    std::size_t bytes = 0;
    for (int n = 0; n < layer.iNalCount; ++n)
      if (layer.pNalLengthInByte[n] > 0) bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + bytes);
  }
  out.is_keyframe =
      e.info.eFrameType == videoFrameTypeIDR || e.info.eFrameType == videoFrameTypeI;
  return out;
}

void openh264_set_rates(OpenH264Encoder& encoder, std::uint32_t fps, std::uint32_t bitrate_bps) {
  OpenH264Encoder::Impl& e = *encoder.impl_;
  fps = std::clamp<std::uint32_t>(fps, 1, 120);
  if (fps != e.fps) {
    float rate = static_cast<float>(fps);
    e.encoder->SetOption(ENCODER_OPTION_FRAME_RATE, &rate);
    e.fps = fps;
  }
  const std::uint32_t bitrate = std::clamp<std::uint32_t>(bitrate_bps, 300'000, 50'000'000);
  if (bitrate != e.bitrate_bps) {
    SBitrateInfo all{SPATIAL_LAYER_ALL, static_cast<int>(bitrate)};
    e.encoder->SetOption(ENCODER_OPTION_BITRATE, &all);
    SBitrateInfo first{SPATIAL_LAYER_0, static_cast<int>(bitrate)};
    e.encoder->SetOption(ENCODER_OPTION_BITRATE, &first);
    SBitrateInfo max{SPATIAL_LAYER_ALL, static_cast<int>(openh264_max_bitrate(bitrate))};
    e.encoder->SetOption(ENCODER_OPTION_MAX_BITRATE, &max);
    e.bitrate_bps = bitrate;
    e.settings.max_bitrate_bps = openh264_max_bitrate(bitrate);
  }
}

}  // namespace media
