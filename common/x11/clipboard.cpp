#include "common/x11/clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "common/x11/display_loss.hpp"
#include "common/x11/xlib.hpp"

namespace common::x11 {
namespace {

using Clock = std::chrono::steady_clock;

std::string atom_name(::Display* d, Atom a) {
  if (a == None) return {};
  char* name = XGetAtomName(d, a);
  if (!name) return {};
  std::string out(name);
  XFree(name);
  return out;
}

// Waits for an event that `match` accepts, until `deadline`. Other events are dropped.
bool wait_for(::Display* d, Clock::time_point deadline, const std::function<bool(const XEvent&)>& match,
              XEvent& out) {
  for (;;) {
    while (XPending(d) > 0) {
      XNextEvent(d, &out);
      if (match(out)) return true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || connection_lost(d)) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
  }
}

struct RawProperty {
  Atom type = None;
  int format = 0;
  std::string bytes;
  bool ok = false;
};

// Reads a whole property (and deletes it when asked); a missing one reads as
// empty, of type None. Format 16 and 32 items become 2- and 4-byte
// little-endian values.
RawProperty read_whole(::Display* d, Window w, Atom property, bool remove) {
  RawProperty out;
  const auto p = read_property(d, w, property, {.max_bytes = kWholeProperty, .remove = remove});
  if (!p) return out;
  out.ok = true;
  out.type = static_cast<Atom>(p->type);
  out.format = p->format;
  if (p->format == 8) {
    out.bytes.assign(p->bytes.begin(), p->bytes.end());
  } else if (p->format == 16 || p->format == 32) {
    const int width = p->format / 8;
    for (const auto item : p->items)
      for (int b = 0; b < width; ++b) out.bytes += static_cast<char>((item >> (8 * b)) & 0xFF);
  }
  return out;
}

// A hidden window of our own that receives selection answers.
struct Requestor {
  Display display;
  ::Display* d = nullptr;
  Window window = 0;
  explicit Requestor(Display dd) : display(std::move(dd)), d(dpy_of(display)) {
    window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, window, PropertyChangeMask);
  }
  ~Requestor() {
    if (window) XDestroyWindow(d, window);
    XFlush(d);
  }
  Requestor(const Requestor&) = delete;
  Requestor& operator=(const Requestor&) = delete;
};

enum class Answer { data, refused, silent };

Answer convert(Requestor& r, Atom selection, Atom target, Atom property, Clock::duration wait, RawProperty& got) {
  XConvertSelection(r.d, selection, target, property, r.window, CurrentTime);
  XFlush(r.d);
  XEvent ev;
  const bool answered = wait_for(
      r.d, Clock::now() + wait,
      [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == r.window &&
               e.xselection.selection == selection && e.xselection.target == target;
      },
      ev);
  if (!answered) return Answer::silent;
  if (ev.xselection.property == None) return Answer::refused;
  got = read_whole(r.d, r.window, ev.xselection.property, true);
  return got.ok ? Answer::data : Answer::refused;
}

}  // namespace

Result<SelectionData> read_selection(const std::string& display, std::string_view selection_name,
                                     const std::vector<std::string>& targets, const SelectionReadOptions& options) {
  auto opened = Display::open(display);
  if (!opened) return std::move(opened).error();
  Requestor r(std::move(*opened));
  const Atom selection = atom(r.d, selection_name);
  const Atom property = atom(r.d, "ORVELLA_SELECTION");
  const Atom incr = atom(r.d, "INCR");
  if (XGetSelectionOwner(r.d, selection) == None) return fail("the selection has no owner");

  for (const auto& target_name : targets) {
    const Atom target = atom(r.d, target_name);
    RawProperty got;
    Answer answer = Answer::silent;
    for (int attempt = 0; attempt < options.tries && answer == Answer::silent; ++attempt)
      answer = convert(r, selection, target, property, options.answer_deadline, got);
    if (answer == Answer::silent) return fail(ErrorKind::timed_out, "the selection owner does not answer");
    if (answer == Answer::refused) continue;

    SelectionData out;
    out.target = target_name;
    if (got.type != incr) {
      out.type = atom_name(r.d, got.type);
      out.bytes = std::move(got.bytes);
      if (out.bytes.size() > options.max_bytes) {
        out.bytes.resize(options.max_bytes);
        out.truncated = true;
      }
      return out;
    }
    // INCR: the property was deleted by the read above; each new value is a
    // chunk, and an empty one ends the transfer.
    for (;;) {
      XEvent ev;
      const bool arrived = wait_for(
          r.d, Clock::now() + options.chunk_deadline,
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == r.window && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyNewValue;
          },
          ev);
      if (!arrived) return fail(ErrorKind::timed_out, "the selection owner stopped sending");
      auto chunk = read_whole(r.d, r.window, property, true);
      if (!chunk.ok) return fail("the selection data could not be read");
      if (out.type.empty()) out.type = atom_name(r.d, chunk.type);
      if (chunk.bytes.empty()) return out;
      const std::size_t room = options.max_bytes - out.bytes.size();
      if (chunk.bytes.size() > room) {
        out.bytes.append(chunk.bytes, 0, room);
        out.truncated = true;
        return out;  // the owner's transfer times out on its side
      }
      out.bytes += chunk.bytes;
    }
  }
  return fail("the selection offers none of the requested targets");
}

Result<std::vector<std::string>> selection_targets(const std::string& display, std::string_view selection,
                                                   const SelectionReadOptions& options) {
  auto data = read_selection(display, selection, {"TARGETS"}, options);
  if (!data) return std::move(data).error();
  auto opened = Display::open(display);
  if (!opened) return std::move(opened).error();
  std::vector<std::string> names;
  for (std::size_t at = 0; at + 4 <= data->bytes.size(); at += 4) {
    unsigned long a = 0;
    for (int b = 3; b >= 0; --b) a = (a << 8) | static_cast<unsigned char>(data->bytes[at + b]);
    names.push_back(atom_name(dpy_of(*opened), a));
  }
  return names;
}

Result<WindowId> selection_owner(const std::string& display, std::string_view selection) {
  auto opened = Display::open(display);
  if (!opened) return std::move(opened).error();
  ::Display* d = dpy_of(*opened);
  return static_cast<WindowId>(XGetSelectionOwner(d, atom(d, selection)));
}

// ---- owner -------------------------------------------------------------------

struct SelectionOwner::Impl {
  Display display;
  ::Display* d = nullptr;
  Window window = 0;
  Atom selection = None, targets = None, timestamp = None, incr = None, multiple = None;
  Time acquired = CurrentTime;
  struct Served {
    Atom target;
    std::shared_ptr<const std::string> bytes;
  };
  std::vector<Served> formats;
  SelectionOwnerOptions options;
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> bytes;
    std::size_t offset = 0;
    Clock::time_point last;
  };
  std::vector<Transfer> transfers;
  std::atomic<bool> owns{true};
  int wake = -1;
  std::thread thread;

  explicit Impl(Display dd) : display(std::move(dd)), d(dpy_of(display)) {}
  ~Impl() {
    if (wake >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    if (wake >= 0) ::close(wake);
    if (window) XDestroyWindow(d, window);
    XFlush(d);
  }

  void notify(const XSelectionRequestEvent& req, Atom property) {
    XEvent ev{};
    ev.xselection.type = SelectionNotify;
    ev.xselection.display = d;
    ev.xselection.requestor = req.requestor;
    ev.xselection.selection = req.selection;
    ev.xselection.target = req.target;
    ev.xselection.property = property;
    ev.xselection.time = req.time;
    XSendEvent(d, req.requestor, False, NoEventMask, &ev);
  }

  void serve(const XSelectionRequestEvent& req) {
    const Atom property = req.property == None ? req.target : req.property;  // obsolete clients
    const bool too_early = req.time != CurrentTime && acquired != CurrentTime && req.time < acquired;
    if (req.selection != selection || !owns || too_early) return notify(req, None);
    if (req.target == targets) {
      std::vector<long> list = {static_cast<long>(targets), static_cast<long>(timestamp)};
      for (const auto& f : formats) list.push_back(static_cast<long>(f.target));
      XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      return notify(req, property);
    }
    if (req.target == timestamp) {
      long t = static_cast<long>(acquired);
      XChangeProperty(d, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
      return notify(req, property);
    }
    for (const auto& f : formats) {
      if (f.target != req.target) continue;
      if (f.bytes->size() <= options.chunk_bytes) {
        XChangeProperty(d, req.requestor, property, f.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(f.bytes->data()), static_cast<int>(f.bytes->size()));
        return notify(req, property);
      }
      // INCR: announce the size, then send a chunk each time the requestor deletes the property.
      XSelectInput(d, req.requestor, PropertyChangeMask);
      long size = static_cast<long>(f.bytes->size());
      XChangeProperty(d, req.requestor, property, incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
      transfers.push_back({req.requestor, property, f.target, f.bytes, 0, Clock::now()});
      return notify(req, property);
    }
    notify(req, None);  // MULTIPLE and unknown targets are refused
  }

  void on_property_deleted(const XPropertyEvent& ev) {
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
      if (it->requestor != ev.window || it->property != ev.atom) continue;
      const std::size_t n = std::min(options.chunk_bytes, it->bytes->size() - it->offset);
      XChangeProperty(d, it->requestor, it->property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->bytes->data() + it->offset), static_cast<int>(n));
      it->offset += n;
      it->last = Clock::now();
      if (n == 0) {  // the empty chunk that ends the transfer has gone out
        XSelectInput(d, it->requestor, NoEventMask);
        transfers.erase(it);
      }
      return;
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "clipboard-owner");
    for (;;) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == SelectionRequest) serve(ev.xselectionrequest);
        else if (ev.type == SelectionClear && ev.xselectionclear.selection == selection) owns = false;
        else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) on_property_deleted(ev.xproperty);
      }
      XFlush(d);
      const auto now = Clock::now();
      std::erase_if(transfers, [&](const Transfer& t) { return now - t.last > options.stalled_transfer; });
      if ((!owns && transfers.empty()) || connection_lost(d)) return;
      int timeout = -1;
      if (!transfers.empty()) timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(options.stalled_transfer).count()) + 1;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake, POLLIN, 0}};
      ::poll(fds, 2, timeout);
      if (fds[1].revents & POLLIN) return;
    }
  }
};

SelectionOwner::SelectionOwner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SelectionOwner::~SelectionOwner() = default;
WindowId SelectionOwner::window() const noexcept { return impl_->window; }
bool SelectionOwner::owns() const noexcept { return impl_->owns; }

Result<std::unique_ptr<SelectionOwner>> SelectionOwner::start(const std::string& display, std::string selection,
                                                              std::vector<SelectionFormat> formats,
                                                              const SelectionOwnerOptions& options) {
  auto opened = Display::open(display);
  if (!opened) return std::move(opened).error();
  auto impl = std::make_unique<Impl>(std::move(*opened));
  ::Display* d = impl->d;
  impl->options = options;
  if (impl->options.chunk_bytes == 0) impl->options.chunk_bytes = 1;
  impl->selection = atom(d, selection);
  impl->targets = atom(d, "TARGETS");
  impl->timestamp = atom(d, "TIMESTAMP");
  impl->incr = atom(d, "INCR");
  impl->multiple = atom(d, "MULTIPLE");
  for (auto& f : formats)
    impl->formats.push_back({atom(d, f.target), std::make_shared<const std::string>(std::move(f.bytes))});
  impl->window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, impl->window, PropertyChangeMask);

  // A server timestamp for the ownership: a zero-length append makes one.
  const Atom stamp = atom(d, "ORVELLA_TIMESTAMP");
  XChangeProperty(d, impl->window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent ev;
  const Window w = impl->window;
  if (!wait_for(d, Clock::now() + std::chrono::seconds(2),
                [&](const XEvent& e) { return e.type == PropertyNotify && e.xproperty.window == w; }, ev))
    return fail(ErrorKind::timed_out, "the X server gave no timestamp");
  impl->acquired = ev.xproperty.time;
  XSetSelectionOwner(d, impl->selection, impl->window, impl->acquired);
  if (XGetSelectionOwner(d, impl->selection) != impl->window) return fail("the selection could not be taken");

  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return os_error(errno);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<SelectionOwner>(new SelectionOwner(std::move(impl)));
}

}  // namespace common::x11
