// Owning handles for GLib and GObject values, so early returns cannot leak. Header only, for the
// code that links GLib (base itself does not): the window shell, the credential store, the tools.
#pragma once

#include <glib-object.h>

#include <memory>

namespace mirevo_web {

// Calls `Free` on a pointer that is not null: GLibPtr<GHashTable, g_hash_table_unref>, and so
// for any library's own release function (secret_value_unref).
template <auto Free>
struct GLibFree {
  template <typename T>
  void operator()(T* pointer) const {
    if (pointer != nullptr) Free(pointer);
  }
};
template <typename T, auto Free>
using GLibPtr = std::unique_ptr<T, GLibFree<Free>>;

template <typename T>
using GObjectPtr = GLibPtr<T, g_object_unref>;
using GCharPtr = GLibPtr<char, g_free>;
using GErrorPtr = GLibPtr<GError, g_error_free>;
using GBytesPtr = GLibPtr<GBytes, g_bytes_unref>;

// Takes a new reference (for borrowed pointers that must outlive their owner's call).
template <typename T>
GObjectPtr<T> retain(T* object) {
  if (object != nullptr) g_object_ref(object);
  return GObjectPtr<T>(object);
}

}  // namespace mirevo_web
