#pragma once
// Owners of GLib's memory and objects: one set for every caller of GLib, GIO and D-Bus.
#include <memory>

#include <glib-object.h>

namespace glib {

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree>;

struct GUnref {
    void operator()(void* p) const { g_object_unref(p); }
};
template <class T> using GRef = std::unique_ptr<T, GUnref>;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorRef = std::unique_ptr<GError, GErrorFree>;

struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantRef = std::unique_ptr<GVariant, GVariantUnref>;

struct KeyFileFree {
    void operator()(GKeyFile* k) const { g_key_file_unref(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

struct StrvFree {
    void operator()(char** v) const { g_strfreev(v); }
};
using Strv = std::unique_ptr<char*, StrvFree>;

} // namespace glib
