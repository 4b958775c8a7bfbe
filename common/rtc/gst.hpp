// Owning handles for GStreamer/GLib objects and a scoped signal connection.
// Internal to common/rtc.
#pragma once

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>

#include <memory>
#include <string>
#include <utility>

#include "common/core/error.hpp"

namespace rtc::gst {

struct ObjectUnref {
  void operator()(gpointer p) const noexcept { if (p) gst_object_unref(p); }
};
struct GObjectUnref {
  void operator()(gpointer p) const noexcept { if (p) g_object_unref(p); }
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

template <class T> using Ptr = std::unique_ptr<T, ObjectUnref>;
template <class T> using GPtr = std::unique_ptr<T, GObjectUnref>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;

// Takes a transfer-full reference.
template <class T> Ptr<T> adopt(T* p) { return Ptr<T>(p); }
// Takes ownership of floating factory output, so our reference survives gst_bin_add.
template <class T> Ptr<T> sink(T* p) {
  if (p) gst_object_ref_sink(p);
  return Ptr<T>(p);
}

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

}  // namespace rtc::gst
