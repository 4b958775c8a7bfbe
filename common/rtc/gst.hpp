// Owning handles for GStreamer/GLib objects and a scoped signal connection. Every release in
// common/rtc goes through one of these. Internal to common/rtc.
#pragma once

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <string>
#include <utility>

#include "common/core/error.hpp"
#include "common/core/glib.hpp"

namespace rtc::gst {

struct ObjectUnref {
  void operator()(gpointer p) const noexcept { if (p) gst_object_unref(p); }
};
struct StructureFree {
  void operator()(GstStructure* s) const noexcept { if (s) gst_structure_free(s); }
};
struct CapsUnref {
  void operator()(GstCaps* c) const noexcept { if (c) gst_caps_unref(c); }
};
struct PromiseUnref {
  void operator()(GstPromise* p) const noexcept { if (p) gst_promise_unref(p); }
};
struct SampleUnref {
  void operator()(GstSample* s) const noexcept { if (s) gst_sample_unref(s); }
};
struct SdpMessageFree {
  void operator()(GstSDPMessage* m) const noexcept { if (m) gst_sdp_message_free(m); }
};
struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const noexcept {
    if (d) gst_webrtc_session_description_free(d);
  }
};

template <class T> using Ptr = std::unique_ptr<T, ObjectUnref>;
// GLib's own objects and values (GObjects, GBytes, GError, strings) go through the one GLib handle.
template <class T> using GPtr = common::glib::Ptr<T>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
using SamplePtr = std::unique_ptr<GstSample, SampleUnref>;
using BytesPtr = common::glib::Ptr<GBytes>;
using ErrorPtr = common::glib::Ptr<GError>;
using CharPtr = common::glib::Ptr<gchar>;
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageFree>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

// Takes a transfer-full reference.
template <class T> Ptr<T> adopt(T* p) { return Ptr<T>(p); }
// Takes ownership of floating factory output, so our reference survives gst_bin_add.
template <class T> Ptr<T> sink(T* p) {
  if (p) gst_object_ref_sink(p);
  return Ptr<T>(p);
}
// Adds a reference of our own to a borrowed object.
template <class T> Ptr<T> ref(T* p) {
  if (p) gst_object_ref(p);
  return Ptr<T>(p);
}

// Takes a transfer-full string (NULL reads as empty).
inline std::string take_string(gchar* s) {
  CharPtr owned(s);
  return owned ? std::string(owned.get()) : std::string();
}

// The message of an error, or `fallback` when there is none.
inline std::string error_text(const GError* e, const char* fallback) {
  return e && e->message ? std::string(e->message) : std::string(fallback);
}

// A readable mapping of a buffer, unmapped when destroyed.
class BufferMap {
public:
  explicit BufferMap(GstBuffer* buffer) : buffer_(buffer) {
    mapped_ = buffer_ && gst_buffer_map(buffer_, &info_, GST_MAP_READ);
  }
  ~BufferMap() {
    if (mapped_) gst_buffer_unmap(buffer_, &info_);
  }
  BufferMap(const BufferMap&) = delete;
  BufferMap& operator=(const BufferMap&) = delete;

  explicit operator bool() const noexcept { return mapped_; }
  const guint8* data() const noexcept { return info_.data; }
  gsize size() const noexcept { return info_.size; }

private:
  GstBuffer* buffer_ = nullptr;
  GstMapInfo info_{};
  bool mapped_ = false;
};

// A signal connection that disconnects when destroyed. The instance is kept alive by a reference.
class ScopedSignal {
public:
  ScopedSignal() = default;
  ScopedSignal(gpointer instance, gulong id) : instance_(instance), id_(id) {
    if (instance_) g_object_ref(instance_);
  }
  ScopedSignal(ScopedSignal&& o) noexcept
      : instance_(std::exchange(o.instance_, nullptr)), id_(std::exchange(o.id_, 0)) {}
  ScopedSignal& operator=(ScopedSignal&& o) noexcept {
    if (this != &o) {
      reset();
      instance_ = std::exchange(o.instance_, nullptr);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  ScopedSignal(const ScopedSignal&) = delete;
  ScopedSignal& operator=(const ScopedSignal&) = delete;
  ~ScopedSignal() { reset(); }

  void reset() {
    if (instance_) {
      if (id_ && g_signal_handler_is_connected(instance_, id_))
        g_signal_handler_disconnect(instance_, id_);
      g_object_unref(instance_);
    }
    instance_ = nullptr;
    id_ = 0;
  }

private:
  gpointer instance_ = nullptr;
  gulong id_ = 0;
};

// Connects `callback` with a heap closure `data` that GLib deletes when the handler goes away.
template <class Data>
ScopedSignal connect(gpointer instance, const char* signal, GCallback callback, Data* data) {
  gulong id = g_signal_connect_data(
      instance, signal, callback, data,
      [](gpointer d, GClosure*) { delete static_cast<Data*>(d); }, GConnectFlags{});
  return ScopedSignal(instance, id);
}

// Initialises GStreamer once and checks that every element the layer needs is installed.
common::Result<void> ensure_initialized();

// One error line of the layer, under the target set by rtc::set_log_target (any thread).
void log_error(const std::string& line);

// The synchronous bus handler of our pipelines (any thread): logs error messages with the name of
// the element that posted them, and drops (releases) every message (nobody reads the bus).
GstBusSyncReply log_errors_and_drop(GstBus* bus, GstMessage* message, gpointer unused);

}  // namespace rtc::gst
