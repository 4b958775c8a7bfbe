// One owning handle for everything GLib hands out: common::glib::Ptr<T> is a
// unique_ptr whose release is chosen by the type. A GObject (or anything
// derived from one: widgets, D-Bus connections, accessibles) is unreffed; the
// GLib value types below have their own release; a type with another one gets
// a specialisation of Release next to its users. Header only: it builds with
// the GLib flags of whoever includes it, and common/core links no GLib.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace common::glib {

// How a T is released; the primary template is for GObjects.
template <class T>
struct Release {
  static void release(T* p) noexcept { g_object_unref(p); }
};

// Memory of g_malloc (strings, plain structs handed over by value).
template <class T>
struct Freed {
  static void release(T* p) noexcept { g_free(p); }
};

template <> struct Release<gchar> : Freed<gchar> {};
template <> struct Release<GVariant> {
  static void release(GVariant* p) noexcept { g_variant_unref(p); }
};
template <> struct Release<GVariantIter> {
  static void release(GVariantIter* p) noexcept { g_variant_iter_free(p); }
};
template <> struct Release<GBytes> {
  static void release(GBytes* p) noexcept { g_bytes_unref(p); }
};
template <> struct Release<GError> {
  static void release(GError* p) noexcept { g_error_free(p); }
};
template <> struct Release<GMainLoop> {
  static void release(GMainLoop* p) noexcept { g_main_loop_unref(p); }
};
template <> struct Release<GDBusNodeInfo> {
  static void release(GDBusNodeInfo* p) noexcept { g_dbus_node_info_unref(p); }
};

template <class T>
struct Deleter {
  void operator()(T* p) const noexcept {
    if (p) Release<T>::release(p);
  }
};

template <class T>
using Ptr = std::unique_ptr<T, Deleter<T>>;

// Takes over a reference (or allocation) the caller owns: a transfer-full result.
template <class T>
Ptr<T> adopt(T* p) noexcept {
  return Ptr<T>(p);
}

// Adds a reference of our own to a borrowed GObject.
template <class T>
Ptr<T> ref(T* p) noexcept {
  return Ptr<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

// A GError out-parameter that frees what it holds: `call(..., error.out())`.
class ErrorSlot {
public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { clear(); }

  // Frees the error a previous call left, for the next call to fill.
  GError** out() noexcept {
    clear();
    return &error_;
  }
  const GError* get() const noexcept { return error_; }
  bool failed() const noexcept { return error_ != nullptr; }

private:
  void clear() noexcept {
    if (error_) g_error_free(error_);
    error_ = nullptr;
  }
  GError* error_ = nullptr;
};

}  // namespace common::glib
