// The whole capture loop against the stock GStreamer pipeline, for VP9 and H.264, on
// an X display of 1920x1080 (run it through media/bench/run-loop-bench, which starts
// one and pins the process to two cores). Prints figures and the ratios of one run,
// each with the machine's load average at the time.
//   media_loop_bench [FRAMES]          the whole comparison
//   media_loop_bench --table [FRAMES]  only the loop flat out, both codecs, one line
//                                      (the size and core table of run-loop-bench)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/process/process.hpp"
#include "common/x11/capture.hpp"
#include "media/convert.hpp"
#include "media/encoder_pipeline.hpp"
#include "media/openh264_encoder.hpp"
#include "media/rtp_packetizer.hpp"
#include "media/vp9_encoder.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_ms(int who) {
  rusage u{};
  getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The one-minute load average, printed beside every figure: the machine is shared.
std::string load_text() {
  double one = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = -1;
    std::fclose(f);
  }
  char text[32];
  std::snprintf(text, sizeof text, "[load %.1f]", one);
  return text;
}

enum class Codec { Vp9, H264 };
const char* codec_name(Codec c) { return c == Codec::Vp9 ? "VP9" : "H.264"; }
std::uint8_t codec_byte(Codec c) {
  return static_cast<std::uint8_t>(c == Codec::Vp9 ? media::VideoCodec::Vp9 : media::VideoCodec::H264);
}

// A child process: the painter covering the screen with one still colour. It
// says when it has painted, and ends when its input closes.
struct Painter {
  std::optional<common::process::Child> child;
  common::UniqueFd in;
  explicit Painter(const char* program) {
    common::process::Command cmd;
    cmd.program = program;
    cmd.args = {"kind=menu;geometry=1920x1080+0+0;color=204080"};
    cmd.stdin_mode = common::process::Stdio::pipe;
    cmd.stdout_mode = common::process::Stdio::pipe;
    cmd.stderr_mode = common::process::Stdio::inherit;
    auto started = common::process::spawn(cmd);
    if (!started) std::exit(2);
    child.emplace(std::move(*started));
    in = child->take_stdin();
    const auto out = child->take_stdout();
    char c;
    while (read(out.get(), &c, 1) == 1 && c != '\n') {
    }
  }
  ~Painter() {
    in.reset();
    (void)child->wait();
  }
};

// The moving test pattern, drawn by the benchmark itself on a full-screen
// override-redirect window of its own connection: a flat background, a white bar
// that moves 8 pixels per step and a 480x270 block of text-like strokes that
// moves diagonally. `step` draws the next position and waits until the server
// has drawn it, so every capture after a step sees a new picture; `start_thread`
// steps every few milliseconds for a capturer that cannot be interleaved with
// (the stock pipeline in a child process).
class Mover {
public:
  Mover() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) std::exit(2);
    const int s = DefaultScreen(dpy_);
    w_ = DisplayWidth(dpy_, s);
    h_ = DisplayHeight(dpy_, s);
    XSetWindowAttributes attrs{};
    attrs.background_pixel = kBackground;
    attrs.override_redirect = True;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, s), 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_), 0,
                         CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attrs);
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    // The block: dark strokes of varying length on a light ground, like lines of text.
    block_.resize(std::size_t{kBlockW} * kBlockH);
    std::uint32_t seed = 12345;
    for (int y = 0; y < kBlockH; ++y)
      for (int x = 0; x < kBlockW; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const bool stroke = (y % 18) < 11 && ((x / 7 + y / 18 * 3) % 9) < 7 && (seed >> 28) < 12;
        block_[static_cast<std::size_t>(y) * kBlockW + static_cast<std::size_t>(x)] = stroke ? 0x202020u : 0xf0f0e8u;
      }
    image_ = XCreateImage(dpy_, DefaultVisual(dpy_, s), static_cast<unsigned>(DefaultDepth(dpy_, s)), ZPixmap, 0,
                          reinterpret_cast<char*>(block_.data()), kBlockW, kBlockH, 32, kBlockW * 4);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    usleep(100000);
  }
  ~Mover() {
    stop_thread();
    image_->data = nullptr;
    XDestroyImage(image_);
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }

  void step() {
    std::lock_guard lock(mutex_);
    // Erase the last bar and block, then draw both at their next place.
    XSetForeground(dpy_, gc_, kBackground);
    XFillRectangle(dpy_, win_, gc_, bar_x_, 0, 16, static_cast<unsigned>(h_));
    XFillRectangle(dpy_, win_, gc_, block_x_, block_y_, kBlockW, kBlockH);
    ++phase_;
    bar_x_ = (phase_ * 8) % (w_ - 16);
    block_x_ = (phase_ * 6) % (w_ - kBlockW);
    block_y_ = (phase_ * 4) % (h_ - kBlockH);
    XSetForeground(dpy_, gc_, 0xffffff);
    XFillRectangle(dpy_, win_, gc_, bar_x_, 0, 16, static_cast<unsigned>(h_));
    XPutImage(dpy_, win_, gc_, image_, 0, 0, block_x_, block_y_, kBlockW, kBlockH);
    XSync(dpy_, False);
  }

  void start_thread(std::chrono::milliseconds period) {
    running_ = true;
    thread_ = std::thread([this, period] {
      while (running_) {
        step();
        std::this_thread::sleep_for(period);
      }
    });
  }
  void stop_thread() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  int steps() const { return phase_; }

private:
  static constexpr unsigned long kBackground = 0x204080;
  static constexpr int kBlockW = 480, kBlockH = 270;
  ::Display* dpy_ = nullptr;
  Window win_ = 0;
  GC gc_{};
  XImage* image_ = nullptr;
  std::vector<std::uint32_t> block_;
  int w_ = 0, h_ = 0, phase_ = 0, bar_x_ = 0, block_x_ = 0, block_y_ = 0;
  std::mutex mutex_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

struct LoopFigures {
  int frames = 0;
  std::uint32_t new_pictures = 0;  // frames whose picture was converted (it had changed)
  int one_byte = 0;                // show-existing packets
  double mover_ms = 0, mover_cpu_ms = 0;  // spent drawing the pattern, taken off the figures
  double wall_ms = 0, cpu_ms = 0;
  std::size_t bytes = 0;
};

LoopFigures run_loop(int frames, double seconds, std::uint32_t fps, Mover* mover, Codec codec) {
  media::StreamProfile profile;
  profile.resolution = 1.0;  // the screen's own size
  profile.max_framerate = fps;
  profile.max_bitrate = 6000;
  media::MediaController controller(profile, std::make_shared<media::ActivityLease>(false, 1000));
  controller.set_codec(codec_byte(codec));
  controller.set_capture_target(media::VideoTarget::screen());
  media::EncoderPipeline pipeline(media::make_x11_backend());
  media::Vp9RtpState vp9_rtp;
  media::H264RtpState h264_rtp;
  LoopFigures f;
  // One warm-up frame builds the encoder and the capture session.
  if (mover) mover->step();
  (void)pipeline.capture_next(controller);
  const std::uint32_t conversions0 = pipeline.conversions();
  const auto start = Clock::now();
  const double cpu0 = cpu_ms(RUSAGE_SELF);
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
  while ((frames > 0 && f.frames < frames) || (seconds > 0 && ms_since(start) < seconds * 1000)) {
    const auto t = Clock::now();
    if (mover) {
      // The drawing is the X server's and the pattern's work, not the loop's: left out of the figures.
      const double c = cpu_ms(RUSAGE_THREAD);
      mover->step();
      f.mover_ms += ms_since(t);
      f.mover_cpu_ms += cpu_ms(RUSAGE_THREAD) - c;
    }
    auto out = pipeline.capture_next(controller);
    if (out.frame) {
      if (out.frame->data->size() == 1) ++f.one_byte;
      const auto packets =
          codec == Codec::Vp9
              ? media::packetize_vp9(vp9_rtp, *out.frame->data, {0, 33'333'333}, out.frame->is_keyframe)
              : media::packetize_h264(h264_rtp, *out.frame->data, {0, 33'333'333});
      f.bytes += out.frame->data->size();
      ++f.frames;
    }
    if (seconds > 0) {
      const auto spent = Clock::now() - t;
      if (spent < interval) std::this_thread::sleep_for(interval - spent);
    }
  }
  f.wall_ms = ms_since(start) - f.mover_ms;
  f.cpu_ms = cpu_ms(RUSAGE_SELF) - cpu0 - f.mover_cpu_ms;
  f.new_pictures = pipeline.conversions() - conversions0;
  return f;
}

// Where a flat-out frame's wall time goes: each stage of the step alone, over the
// same moving pattern (a new picture before every capture).
void stage_breakdown(Mover& mover, int frames, Codec codec) {
  media::FrameCapture capture(media::make_x11_backend());
  media::StreamProfile profile;
  profile.resolution = 1.0;
  const auto target = media::VideoTarget::screen();
  mover.step();
  auto first = capture.capture(target, profile);
  if (!first) {
    std::printf("breakdown: %s\n", first.error().message().c_str());
    return;
  }
  const std::uint32_t w = first->encode_width, h = first->encode_height;
  const std::uint32_t bps = media::area_bitrate(6'000'000, w, h);
  std::optional<vp9_encoder::Vp9Encoder> vp9;
  std::optional<media::OpenH264Encoder> h264;
  std::uint32_t threads = 0;
  if (codec == Codec::Vp9) {
    auto built = vp9_encoder::create(w, h, 120, bps);
    if (!built) return;
    threads = built->settings().threads;
    vp9.emplace(std::move(*built));
  } else {
    auto built = media::openh264_create(w, h, 120, bps);
    if (!built) return;
    threads = built->settings().threads;
    h264.emplace(std::move(*built));
  }
  std::vector<std::uint8_t> i420, scratch;
  media::Vp9RtpState vp9_rtp;
  media::H264RtpState h264_rtp;
  double cap = 0, conv = 0, enc = 0, pack = 0;
  for (int i = 0; i < frames; ++i) {
    mover.step();
    auto t = Clock::now();
    auto frame = capture.capture(target, profile);
    cap += ms_since(t);
    if (!frame) continue;
    t = Clock::now();
    (void)media::bgra_to_i420_buffer(frame->pixels, frame->width, frame->height, frame->encode_width,
                                     frame->encode_height, i420, scratch);
    conv += ms_since(t);
    t = Clock::now();
    std::vector<std::uint8_t> data;
    bool key = false;
    if (vp9) {
      auto out = vp9_encoder::encode(*vp9, i420, 0, i == 0);
      if (!out) continue;
      data = std::move(out->data);
      key = out->is_keyframe;
    } else {
      auto out = media::openh264_encode(*h264, i420, 33u * static_cast<std::uint32_t>(i), i == 0);
      if (!out) continue;
      data = std::move(out->data);
    }
    enc += ms_since(t);
    t = Clock::now();
    const auto packets = vp9 ? media::packetize_vp9(vp9_rtp, data, {0, 33'333'333}, key)
                             : media::packetize_h264(h264_rtp, data, {0, 33'333'333});
    pack += ms_since(t);
  }
  std::printf("%s breakdown per frame (wall): capture %.2f ms, convert %.2f ms, encode %.2f ms (%u threads), "
              "packetise %.2f ms %s\n", codec_name(codec), cap / frames, conv / frames, enc / frames, threads,
              pack / frames, load_text().c_str());
}

double stock_cpu_per_frame(int frames, Codec codec) {
  const std::string n = std::to_string(frames);
  const double before = cpu_ms(RUSAGE_CHILDREN);
  common::process::Command cmd;
  cmd.program = "gst-launch-1.0";
  cmd.args = {"-q", "ximagesrc", "use-damage=false", "num-buffers=" + n, "!", "video/x-raw,framerate=120/1", "!",
              "videoconvert", "!"};
  // The encoder set as ours is (speed, threads, rate control), so the difference is the loop around it.
  if (codec == Codec::Vp9)
    cmd.args.insert(cmd.args.end(), {"vp9enc", "deadline=1", "cpu-used=8", "threads=2", "end-usage=cbr",
                                     "target-bitrate=6000000"});
  else
    cmd.args.insert(cmd.args.end(), {"openh264enc", "usage-type=screen", "complexity=low", "rate-control=bitrate",
                                     "bitrate=6000000", "multi-thread=2", "slice-mode=n-slices", "num-slices=2",
                                     "enable-frame-skip=false"});
  cmd.args.insert(cmd.args.end(), {"!", "fakesink"});
  cmd.stdout_mode = common::process::Stdio::inherit;
  cmd.stderr_mode = common::process::Stdio::inherit;
  {
    // Dropped (and so reaped) before the children's time is read.
    auto child = common::process::spawn(cmd);
    if (!child) return -1;
    auto status = child->wait();
    if (!status || !status->success()) return -1;
  }
  return (cpu_ms(RUSAGE_CHILDREN) - before) / frames;
}

// A bare XShmGetImage of the root, the floor for screen capture.
double bare_shm_ms(int reads) {
  // Another run's X server starting or stopping on this machine can refuse a
  // connection for a moment: try again a few times.
  Display* dpy = nullptr;
  for (int i = 0; i < 40 && !dpy; ++i)
    if (!(dpy = XOpenDisplay(nullptr))) usleep(50000);
  if (!dpy) {
    std::printf("bare screen read: cannot open the display\n");
    return -1;
  }
  const int s = DefaultScreen(dpy);
  const unsigned w = DisplayWidth(dpy, s), h = DisplayHeight(dpy, s);
  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, s), DefaultDepth(dpy, s), ZPixmap, nullptr, &shm, w, h);
  shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shmctl(shm.shmid, IPC_RMID, nullptr);
  XShmAttach(dpy, &shm);
  XSync(dpy, False);
  // One read first, as ours has: the first fills fresh pages.
  XShmGetImage(dpy, RootWindow(dpy, s), img, 0, 0, AllPlanes);
  const auto t = Clock::now();
  for (int i = 0; i < reads; ++i) XShmGetImage(dpy, RootWindow(dpy, s), img, 0, 0, AllPlanes);
  const double per = ms_since(t) / reads;
  XShmDetach(dpy, &shm);
  img->data = nullptr;
  XDestroyImage(img);
  shmdt(shm.shmaddr);
  XCloseDisplay(dpy);
  return per;
}

// What the screen session does per changed frame: take the damage, read the root
// into the shared image and hand out a view of it (no copy).
double our_screen_read_ms(int reads, bool copy) {
  auto display = common::x11::Display::open();
  for (int i = 0; i < 40 && !display; ++i) {
    usleep(50000);
    display = common::x11::Display::open();
  }
  if (!display) {
    std::printf("screen read: %s\n", display.error().message().c_str());
    return -1;
  }
  common::x11::ShmReader reader(*display);
  auto watch = common::x11::DamageWatch::open(*display, display->root());
  if (!watch) return -1;
  const auto [w, h] = display->screen_size();
  std::size_t sum = 0;
  (void)reader.view(display->root(), 0, 0, w, h);
  const auto t = Clock::now();
  std::vector<std::uint8_t> copied;
  for (int i = 0; i < reads; ++i) {
    (void)watch->take();
    if (copy) {
      // The earlier path: a packed copy with the alpha byte set.
      if (reader.read(display->root(), 0, 0, w, h, copied)) sum += copied[static_cast<std::size_t>(i) % copied.size()];
      continue;
    }
    auto view = reader.view(display->root(), 0, 0, w, h);
    if (view) sum += (*view)[static_cast<std::size_t>(i) % view->size()];
  }
  const double per = ms_since(t) / reads;
  if (sum == 1) std::printf(" ");
  return per;
}

std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 + i / 4099);
  return px;
}

// Ours and libyuv alternating, so both see the same load; the sums of each.
void scaling(std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh, int reps) {
  const auto src = picture(sw, sh);
  std::vector<std::uint8_t> i420, scratch, scaled(std::size_t{dw} * dh * 4), y(std::size_t{dw} * dh),
      u(std::size_t{dw} * dh / 4), v(std::size_t{dw} * dh / 4);
  (void)media::bgra_to_i420_buffer(src, sw, sh, dw, dh, i420, scratch);
  double ours = 0, theirs = 0;
  for (int i = 0; i < reps; ++i) {
    auto t = Clock::now();
    (void)media::bgra_to_i420_buffer(src, sw, sh, dw, dh, i420, scratch);
    ours += ms_since(t) / reps;
    t = Clock::now();
    libyuv::ARGBScale(src.data(), static_cast<int>(sw * 4), static_cast<int>(sw), static_cast<int>(sh),
                      scaled.data(), static_cast<int>(dw * 4), static_cast<int>(dw), static_cast<int>(dh),
                      libyuv::kFilterBilinear);
    libyuv::ARGBToI420(scaled.data(), static_cast<int>(dw * 4), y.data(), static_cast<int>(dw), u.data(),
                       static_cast<int>(dw / 2), v.data(), static_cast<int>(dw / 2), static_cast<int>(dw),
                       static_cast<int>(dh));
    theirs += ms_since(t) / reps;
  }
  std::printf("scale %ux%u -> %ux%u to I420: ours %.2f ms, libyuv %.2f ms, ratio ours/libyuv %.2f %s\n", sw, sh,
              dw, dh, ours, theirs, ours / theirs, load_text().c_str());
}

// One loop flat out and its figures.
struct FlatOut {
  double fps = 0, cpu_ms = 0;
};
FlatOut flat_out(Mover& mover, int frames, Codec codec) {
  const auto f = run_loop(frames, 0, 120, &mover, codec);
  const FlatOut out{f.frames * 1000.0 / f.wall_ms, f.cpu_ms / f.frames};
  std::printf("%s loop, moving, flat out: %d frames (%u with a new picture, %d one-byte), %.1f fps, %.2f ms CPU "
              "per frame (pattern drawing, %.2f ms per frame, left out) %s\n",
              codec_name(codec), f.frames, f.new_pictures, f.one_byte, out.fps, out.cpu_ms, f.mover_ms / f.frames,
              load_text().c_str());
  if (f.new_pictures < static_cast<std::uint32_t>(f.frames) * 9 / 10)
    std::printf("WARNING: the pattern did not change for every frame; the figures above measure too little\n");
  return out;
}

// The size and core table's line: both codecs flat out on this screen and this affinity mask.
int table_line(int frames) {
  Mover mover;
  ::Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 2;
  const int w = DisplayWidth(dpy, DefaultScreen(dpy)), h = DisplayHeight(dpy, DefaultScreen(dpy));
  XCloseDisplay(dpy);
  const unsigned cores = media::available_parallelism();
  const std::uint32_t threads = media::encoder_threads(static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h));
  FlatOut fig[2];
  for (const Codec c : {Codec::Vp9, Codec::H264}) fig[c == Codec::Vp9 ? 0 : 1] = flat_out(mover, frames, c);
  std::printf("table %dx%d on %u cores (%u encoder threads): VP9 %.1f fps %.2f ms CPU per frame; H.264 %.1f fps "
              "%.2f ms CPU per frame %s\n", w, h, cores, threads, fig[0].fps, fig[0].cpu_ms, fig[1].fps,
              fig[1].cpu_ms, load_text().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool table = argc > 1 && std::string(argv[1]) == "--table";
  const int frame_arg = table ? 2 : 1;
  const int frames = argc > frame_arg ? std::atoi(argv[frame_arg]) : 300;
  media::set_log_sink([](media::LogLevel, std::string_view, std::string_view) {});
  if (table) return table_line(frames);
  {
    Mover mover;
    for (const Codec codec : {Codec::Vp9, Codec::H264}) {
      const FlatOut ours = flat_out(mover, frames, codec);
      stage_breakdown(mover, std::min(frames, 100), codec);
      mover.start_thread(std::chrono::milliseconds(4));
      const double stock = stock_cpu_per_frame(frames, codec);
      mover.stop_thread();
      const char* element = codec == Codec::Vp9 ? "vp9enc" : "openh264enc";
      if (stock > 0)
        std::printf("stock ximagesrc ! videoconvert ! %s: %.2f ms CPU per frame; ratio ours/stock %.2f "
                    "(target <= 0.6) %s\n", element, stock, ours.cpu_ms / stock, load_text().c_str());
      else
        std::printf("stock pipeline with %s did not run\n", element);
      const double target = codec == Codec::Vp9 ? 45 : 30;
      std::printf("%s flat-out target >= %.0f fps: %s\n", codec_name(codec), target,
                  ours.fps >= target ? "met" : "missed");
    }
  }
  {
    Painter still(ORVELLA_PAINTER);
    usleep(200000);
    const auto s = run_loop(0, 10.0, 30, nullptr, Codec::Vp9);
    const double bps = s.bytes * 1000.0 / s.wall_ms;
    std::printf("loop, still screen, 30 fps for 10 s: %d frames, %.0f bytes/s (target < 5000), %.2f ms CPU per "
                "frame (target < 6) %s\n", s.frames, bps, s.cpu_ms / std::max(s.frames, 1), load_text().c_str());
  }
  // Alternated, best of three each, so both see the same load.
  double bare = 1e9, mine = 1e9, copying = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double b = bare_shm_ms(100), m = our_screen_read_ms(100, false), c = our_screen_read_ms(100, true);
    if (b > 0) bare = std::min(bare, b);
    if (m > 0) mine = std::min(mine, m);
    if (c > 0) copying = std::min(copying, c);
  }
  std::printf("screen read: bare XShmGetImage %.2f ms, ours %.2f ms, ratio %.2f (target <= 1.5); a copying read "
              "%.2f ms, ratio %.2f %s\n", bare, mine, mine / bare, copying, copying / bare, load_text().c_str());
  scaling(1920, 1080, 1280, 720, 30);
  scaling(2560, 1440, 1920, 1080, 20);
  scaling(3840, 2160, 1920, 1080, 15);
  return 0;
}
