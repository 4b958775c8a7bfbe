// The whole capture loop against the stock GStreamer pipeline, on an X display of
// 1920x1080 (run it through media/bench/run-loop-bench, which starts one and pins
// the process to two cores). Prints figures and the ratios of one run.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/x11/capture.hpp"
#include "media/convert.hpp"
#include "media/encoder_pipeline.hpp"
#include "media/rtp_packetizer.hpp"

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

// A child process: the painter covering the screen (moving or still).
struct Painter {
  pid_t pid = -1;
  int in = -1;
  Painter(const char* program, bool motion) {
    int fds[2], out[2];
    if (pipe(fds) != 0 || pipe(out) != 0) std::exit(2);
    pid = fork();
    if (pid == 0) {
      dup2(fds[0], 0);
      dup2(out[1], 1);
      close(fds[1]);
      std::string spec = std::string("kind=menu;geometry=1920x1080+0+0;color=204080") + (motion ? ";motion=1" : "");
      execl(program, program, spec.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    close(out[1]);
    in = fds[1];
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') {
    }
    close(out[0]);
  }
  ~Painter() {
    close(in);
    waitpid(pid, nullptr, 0);
  }
};

struct LoopFigures {
  int frames = 0;
  double wall_ms = 0, cpu_ms = 0;
  std::size_t bytes = 0;
};

LoopFigures run_loop(int frames, double seconds, std::uint32_t fps) {
  media::StreamProfile profile;
  profile.resolution = 1080;
  profile.max_framerate = fps;
  profile.max_bitrate = 6000;
  media::MediaController controller(profile, std::make_shared<media::ActivityLease>(false, 1000));
  controller.set_codec(1);
  controller.set_capture_target(media::VideoTarget::screen());
  media::EncoderPipeline pipeline(media::make_x11_backend());
  media::Vp9RtpState rtp;
  LoopFigures f;
  // One warm-up frame builds the encoder and the capture session.
  (void)pipeline.capture_next(controller);
  const auto start = Clock::now();
  const double cpu0 = cpu_ms(RUSAGE_SELF);
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
  while ((frames > 0 && f.frames < frames) || (seconds > 0 && ms_since(start) < seconds * 1000)) {
    const auto t = Clock::now();
    auto out = pipeline.capture_next(controller);
    if (out.frame) {
      auto packets = media::packetize_vp9(rtp, *out.frame->data, {0, 33'333'333}, out.frame->is_keyframe);
      f.bytes += out.frame->data->size();
      ++f.frames;
    }
    if (seconds > 0) {
      const auto spent = Clock::now() - t;
      if (spent < interval) std::this_thread::sleep_for(interval - spent);
    }
  }
  f.wall_ms = ms_since(start);
  f.cpu_ms = cpu_ms(RUSAGE_SELF) - cpu0;
  return f;
}

double stock_cpu_per_frame(int frames) {
  const std::string n = std::to_string(frames);
  const double before = cpu_ms(RUSAGE_CHILDREN);
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string buffers = "num-buffers=" + n;
    execlp("gst-launch-1.0", "gst-launch-1.0", "-q", "ximagesrc", "use-damage=false", buffers.c_str(), "!",
           "video/x-raw,framerate=120/1", "!", "videoconvert", "!", "vp9enc", "deadline=1", "cpu-used=8",
           "threads=2", "end-usage=cbr", "target-bitrate=6000000", "!", "fakesink", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return (cpu_ms(RUSAGE_CHILDREN) - before) / frames;
}

// A bare XShmGetImage of the root, the floor for screen capture.
double bare_shm_ms(int reads) {
  Display* dpy = XOpenDisplay(nullptr);
  const int s = DefaultScreen(dpy);
  const unsigned w = DisplayWidth(dpy, s), h = DisplayHeight(dpy, s);
  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, s), DefaultDepth(dpy, s), ZPixmap, nullptr, &shm, w, h);
  shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shmctl(shm.shmid, IPC_RMID, nullptr);
  XShmAttach(dpy, &shm);
  XSync(dpy, False);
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

double our_screen_read_ms(int reads) {
  auto display = common::x11::Display::open();
  if (!display) {
    std::printf("screen read: %s\n", display.error().message().c_str());
    return -1;
  }
  common::x11::ShmReader reader(*display);
  const auto [w, h] = display->screen_size();
  std::vector<std::uint8_t> out;
  (void)reader.read(display->root(), 0, 0, w, h, out);
  const auto t = Clock::now();
  for (int i = 0; i < reads; ++i) (void)reader.read(display->root(), 0, 0, w, h, out);
  return ms_since(t) / reads;
}

std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 + i / 4099);
  return px;
}

void scaling(std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh, int reps) {
  const auto src = picture(sw, sh);
  std::vector<std::uint8_t> i420, scratch, scaled(std::size_t{dw} * dh * 4), y(std::size_t{dw} * dh),
      u(std::size_t{dw} * dh / 4), v(std::size_t{dw} * dh / 4);
  (void)media::bgra_to_i420_buffer(src, sw, sh, dw, dh, i420, scratch);
  auto t = Clock::now();
  for (int i = 0; i < reps; ++i) (void)media::bgra_to_i420_buffer(src, sw, sh, dw, dh, i420, scratch);
  const double ours = ms_since(t) / reps;
  t = Clock::now();
  for (int i = 0; i < reps; ++i) {
    libyuv::ARGBScale(src.data(), static_cast<int>(sw * 4), static_cast<int>(sw), static_cast<int>(sh),
                      scaled.data(), static_cast<int>(dw * 4), static_cast<int>(dw), static_cast<int>(dh),
                      libyuv::kFilterBilinear);
    libyuv::ARGBToI420(scaled.data(), static_cast<int>(dw * 4), y.data(), static_cast<int>(dw), u.data(),
                       static_cast<int>(dw / 2), v.data(), static_cast<int>(dw / 2), static_cast<int>(dw),
                       static_cast<int>(dh));
  }
  const double theirs = ms_since(t) / reps;
  std::printf("scale %ux%u -> %ux%u to I420: ours %.2f ms, libyuv %.2f ms, ratio ours/libyuv %.2f\n", sw, sh, dw,
              dh, ours, theirs, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  media::set_log_sink([](media::LogLevel, std::string_view, std::string_view) {});
  {
    Painter moving(ORVELLA_PAINTER, true);
    const auto ours = run_loop(frames, 0, 120);
    const double fps = ours.frames * 1000.0 / ours.wall_ms;
    const double ours_cpu = ours.cpu_ms / ours.frames;
    std::printf("loop, moving, flat out: %d frames, %.1f fps, %.2f ms CPU per frame\n", ours.frames, fps, ours_cpu);
    const double stock = stock_cpu_per_frame(frames);
    if (stock > 0)
      std::printf("stock ximagesrc ! videoconvert ! vp9enc: %.2f ms CPU per frame; ratio ours/stock %.2f "
                  "(target <= 0.6)\n", stock, ours_cpu / stock);
    else
      std::printf("stock pipeline did not run\n");
    std::printf("flat-out target >= 45 fps: %s\n", fps >= 45 ? "met" : "missed");
  }
  {
    Painter still(ORVELLA_PAINTER, false);
    usleep(200000);
    const auto s = run_loop(0, 10.0, 30);
    const double bps = s.bytes * 1000.0 / s.wall_ms;
    std::printf("loop, still screen, 30 fps for 10 s: %d frames, %.0f bytes/s (target < 5000), %.2f ms CPU per "
                "frame (target < 6)\n", s.frames, bps, s.cpu_ms / std::max(s.frames, 1));
  }
  const double bare = bare_shm_ms(100);
  const double mine = our_screen_read_ms(100);
  std::printf("screen read: bare XShmGetImage %.2f ms, ours %.2f ms, ratio %.2f (target <= 1.5)\n", bare, mine,
              mine / bare);
  scaling(1920, 1080, 1280, 720, 30);
  scaling(3840, 2160, 1920, 1080, 15);
  return 0;
}
