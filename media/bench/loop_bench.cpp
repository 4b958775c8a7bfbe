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
#include <poll.h>
#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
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

// CPU milliseconds of each live thread of this process, by thread id (user and system
// time from /proc/self/task/*/stat, in clock ticks).
std::map<long, double> thread_cpu_ms() {
  std::map<long, double> out;
  static const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name (field 2) is in parentheses and may hold spaces: fields are counted after it.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::atof(field.c_str());
      if (i == 15) stime = std::atof(field.c_str());
    }
    out[std::atol(entry.path().filename().c_str())] = (utime + stime) * tick_ms;
  }
  return out;
}

long this_thread_id() { return static_cast<long>(syscall(SYS_gettid)); }

// Where a run's CPU went: the thread that ran the loop (capture, conversion, the
// encoder's own share, packetisation), the threads the encoder started, and everything
// else (other threads of the process, and threads that ended during the run).
struct ThreadSplit {
  double capture_ms = 0, workers_ms = 0, rest_ms = 0;
  std::size_t workers = 0;
};

// Threads alive before the encoder was built (`before`), at the start of the run and at its end.
ThreadSplit split_threads(const std::map<long, double>& before, const std::map<long, double>& start,
                          const std::map<long, double>& end, long capture_tid, double total_ms) {
  ThreadSplit s;
  auto at = [](const std::map<long, double>& m, long tid) {
    const auto it = m.find(tid);
    return it == m.end() ? 0.0 : it->second;
  };
  s.capture_ms = at(end, capture_tid) - at(start, capture_tid);
  for (const auto& [tid, ms] : end) {
    if (tid == capture_tid || before.count(tid)) continue;
    s.workers_ms += ms - at(start, tid);
    ++s.workers;
  }
  s.rest_ms = std::max(0.0, total_ms - s.capture_ms - s.workers_ms);
  return s;
}

// How long the bench gives each step that waits on another process: an X connection and
// what is done on it, a child's start and its end. A healthy step takes milliseconds to
// seconds even on a loaded machine; one that takes longer has hung. The X limit is
// ORVELLA_LOOP_BENCH_X_LIMIT seconds when that is set (its test shortens it).
std::chrono::seconds x_limit() {
  static const std::chrono::seconds limit = [] {
    const char* text = std::getenv("ORVELLA_LOOP_BENCH_X_LIMIT");
    const long n = text ? std::atol(text) : 0;
    return std::chrono::seconds(n > 0 ? n : 60);
  }();
  return limit;
}
constexpr std::chrono::seconds kPainterLimit{30};
std::chrono::seconds stock_limit(int frames) { return std::chrono::seconds(120 + frames / 2); }

// Ends the bench with one line when what it guards (an X connection's handshake, drawing on
// the server, a read of the screen: Xlib calls that cannot be cancelled) outlasts its limit.
class Watchdog {
public:
  Watchdog(std::string what, std::chrono::seconds limit)
      : thread_([this, what = std::move(what), limit] {
          std::unique_lock lock(mutex_);
          if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
          std::fprintf(stderr, "media_loop_bench: %s did not finish within %lld s; stopping\n", what.c_str(),
                       static_cast<long long>(limit.count()));
          std::fflush(nullptr);
          ::_exit(3);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// A connection to the bench's display. The server may refuse one for a moment (another X
// server starting or stopping on this machine): tried again until the limit, which also
// covers a handshake that never ends.
::Display* open_display(const char* what) {
  Watchdog watchdog(std::string("opening the X display for ") + what, x_limit());
  const auto end = Clock::now() + x_limit();
  while (Clock::now() < end) {
    if (::Display* dpy = XOpenDisplay(nullptr)) return dpy;
    usleep(50000);
  }
  std::fprintf(stderr, "media_loop_bench: the X display refused the connection for %s\n", what);
  std::exit(2);
}

// Waits for a child's end until `limit`; a child still running then is killed (with its
// process group, when it is dropped), and the wait says so in one line.
bool wait_within(common::process::Child& child, std::chrono::seconds limit, const char* what) {
  const auto end = Clock::now() + limit;
  for (;;) {
    auto status = child.try_wait();
    if (!status) return false;
    if (*status) return (*status)->success();
    if (Clock::now() >= end) {
      std::printf("%s did not end within %lld s and was stopped\n", what, static_cast<long long>(limit.count()));
      (void)child.kill();
      return false;
    }
    usleep(20000);
  }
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
    const auto end = Clock::now() + kPainterLimit;
    for (char c = 0; c != '\n';) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{out.get(), POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
        std::fprintf(stderr, "media_loop_bench: the painter did not paint within %lld s\n",
                     static_cast<long long>(kPainterLimit.count()));
        std::exit(2);  // the child is killed when it is dropped
      }
      if (read(out.get(), &c, 1) != 1) {
        std::fprintf(stderr, "media_loop_bench: the painter ended before it painted\n");
        std::exit(2);
      }
    }
  }
  ~Painter() {
    in.reset();
    (void)wait_within(*child, kPainterLimit, "the painter");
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
    dpy_ = open_display("the moving pattern");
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
  std::uint32_t width() const { return static_cast<std::uint32_t>(w_); }
  std::uint32_t height() const { return static_cast<std::uint32_t>(h_); }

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
  ThreadSplit threads;  // the CPU of the run by thread, pattern drawing left out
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
  const long capture_tid = this_thread_id();
  const auto threads_before = thread_cpu_ms();
  // One warm-up frame builds the encoder (and its threads) and the capture session.
  if (mover) mover->step();
  (void)pipeline.capture_next(controller);
  const std::uint32_t conversions0 = pipeline.conversions();
  const auto threads_start = thread_cpu_ms();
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
  const double total_cpu = cpu_ms(RUSAGE_SELF) - cpu0;
  f.cpu_ms = total_cpu - f.mover_cpu_ms;
  f.threads = split_threads(threads_before, threads_start, thread_cpu_ms(), capture_tid, total_cpu);
  f.threads.capture_ms = std::max(0.0, f.threads.capture_ms - f.mover_cpu_ms);
  f.new_pictures = pipeline.conversions() - conversions0;
  return f;
}

// Where a flat-out frame's wall time goes: each stage of the step alone, over the
// same moving pattern (a new picture before every capture).
void stage_breakdown(Mover& mover, int frames, Codec codec) {
  Watchdog watchdog(std::string(codec_name(codec)) + " breakdown", std::chrono::seconds(60 + frames));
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

// vp9enc set as our VP9 encoder is for this screen: its speed, threads and tile columns
// (which follow the picture and the cores this process may use), rate control and
// quantizer range, buffer model, error resilience, adaptive quantisation and the
// screen-sharing thresholds. vp9enc has no property for the screen-content tuning
// (VP9E_SET_TUNE_CONTENT), the golden-frame boost (VP9E_SET_GF_CBR_BOOST_PCT), the
// colour space and range, or the minimum keyframe distance; those stay libvpx's defaults.
std::vector<std::string> matched_vp9enc(std::uint32_t w, std::uint32_t h) {
  auto built = vp9_encoder::create(w, h, 120, media::area_bitrate(6'000'000, w, h));
  if (!built) return {};
  const vp9_encoder::Settings& s = built->settings();
  const auto n = [](auto v) { return std::to_string(v); };
  return {"vp9enc", "deadline=1", "cpu-used=" + n(s.speed), "threads=" + n(s.threads),
          "tile-columns=" + n(s.tile_columns_log2), "tile-rows=0", "row-mt=true", "aq-mode=cyclic-refresh",
          "static-threshold=100", "noise-sensitivity=0", "auto-alt-ref=false", "frame-parallel-decoding=true",
          "max-intra-bitrate=300", "end-usage=cbr", "target-bitrate=" + n(s.target_kbps * 1000),
          "min-quantizer=20", "max-quantizer=" + n(s.max_quantizer), "undershoot=95", "overshoot=15",
          "buffer-size=600", "buffer-initial-size=400", "buffer-optimal-size=500", "error-resilient=default",
          "lag-in-frames=0", "dropframe-threshold=0", "resize-allowed=false", "keyframe-mode=auto",
          "keyframe-max-dist=3000"};
}

double stock_cpu_per_frame(int frames, Codec codec, std::uint32_t w, std::uint32_t h) {
  const std::string n = std::to_string(frames);
  const double before = cpu_ms(RUSAGE_CHILDREN);
  common::process::Command cmd;
  cmd.program = "gst-launch-1.0";
  cmd.args = {"-q", "ximagesrc", "use-damage=false", "num-buffers=" + n, "!", "video/x-raw,framerate=120/1", "!",
              "videoconvert", "!"};
  // The encoder set as ours is, so the difference is the loop around it.
  if (codec == Codec::Vp9) {
    const auto vp9 = matched_vp9enc(w, h);
    if (vp9.empty()) return -1;
    cmd.args.insert(cmd.args.end(), vp9.begin(), vp9.end());
  } else
    cmd.args.insert(cmd.args.end(), {"openh264enc", "usage-type=screen", "complexity=low", "rate-control=bitrate",
                                     "bitrate=6000000", "multi-thread=2", "slice-mode=n-slices", "num-slices=2",
                                     "enable-frame-skip=false"});
  cmd.args.insert(cmd.args.end(), {"!", "fakesink"});
  std::string line;
  for (std::size_t i = 1; i < cmd.args.size(); ++i) line += " " + cmd.args[i];
  std::printf("stock pipeline:%s\n", line.c_str());
  cmd.stdout_mode = common::process::Stdio::inherit;
  cmd.stderr_mode = common::process::Stdio::inherit;
  {
    // Dropped (and so reaped) before the children's time is read.
    auto child = common::process::spawn(cmd);
    if (!child) return -1;
    if (!wait_within(*child, stock_limit(frames), "the stock pipeline")) return -1;
  }
  return (cpu_ms(RUSAGE_CHILDREN) - before) / frames;
}

// A bare XShmGetImage of the root, the floor for screen capture.
double bare_shm_ms(int reads) {
  Display* dpy = open_display("the bare screen read");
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
  auto display = [] {
    Watchdog watchdog("opening the X display for our screen read", x_limit());
    const auto end = Clock::now() + x_limit();
    auto opened = common::x11::Display::open();
    while (!opened && Clock::now() < end) {
      usleep(50000);
      opened = common::x11::Display::open();
    }
    return opened;
  }();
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
  Watchdog watchdog(std::string(codec_name(codec)) + " loop flat out", std::chrono::seconds(60 + frames));
  const auto f = run_loop(frames, 0, 120, &mover, codec);
  const FlatOut out{f.frames * 1000.0 / f.wall_ms, f.cpu_ms / f.frames};
  std::printf("%s loop, moving, flat out: %d frames (%u with a new picture, %d one-byte), %.1f fps, %.2f ms CPU "
              "per frame (pattern drawing, %.2f ms per frame, left out) %s\n",
              codec_name(codec), f.frames, f.new_pictures, f.one_byte, out.fps, out.cpu_ms, f.mover_ms / f.frames,
              load_text().c_str());
  const double n = std::max(f.frames, 1);
  std::printf("%s CPU per frame by thread: capture thread %.2f ms, encoder workers %.2f ms (%zu threads), the "
              "rest %.2f ms %s\n", codec_name(codec), f.threads.capture_ms / n, f.threads.workers_ms / n,
              f.threads.workers, f.threads.rest_ms / n, load_text().c_str());
  if (f.new_pictures < static_cast<std::uint32_t>(f.frames) * 9 / 10)
    std::printf("WARNING: the pattern did not change for every frame; the figures above measure too little\n");
  return out;
}

// The size and core table's line: both codecs flat out on this screen and this affinity mask.
int table_line(int frames) {
  Mover mover;
  ::Display* dpy = open_display("the screen size");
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
      const double stock = stock_cpu_per_frame(frames, codec, mover.width(), mover.height());
      mover.stop_thread();
      const char* element = codec == Codec::Vp9 ? "vp9enc" : "openh264enc";
      if (stock > 0)
        std::printf("stock ximagesrc ! videoconvert ! %s: %.2f ms CPU per frame; ratio ours/stock %.2f "
                    "(target <= 0.6) %s\n", element, stock, ours.cpu_ms / stock, load_text().c_str());
      else
        std::printf("stock pipeline with %s did not run\n", element);
      const double target = codec == Codec::Vp9 ? 60 : 30;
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
    Watchdog watchdog("the screen reads", x_limit() * 3);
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
