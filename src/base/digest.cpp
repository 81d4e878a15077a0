/*
 * Computes MD5 and SHA-256 digests as hex text with GLib, either in one call through hex() or
 * piece by piece through Stream, which owns its checksum object.
 */
#include "base/digest.hpp"

#include <glib.h>

namespace digest {
namespace {

// Any kind other than Md5 gives SHA-256, so a new Kind needs its own case here.
GChecksumType type_of(Kind kind) {
    return kind == Kind::Md5 ? G_CHECKSUM_MD5 : G_CHECKSUM_SHA256;
}

const guchar* bytes_of(std::string_view bytes) {
    return reinterpret_cast<const guchar*>(bytes.data());
}

} // namespace

std::string hex(Kind kind, std::string_view bytes) {
    // GLib allocates the text; the pointer frees it with g_free once it has been copied into the
    // result.
    std::unique_ptr<gchar, decltype(&g_free)> text(
        g_compute_checksum_for_data(type_of(kind), bytes_of(bytes), bytes.size()), &g_free);
    return text.get();
}

void Stream::Free::operator()(GChecksum* sum) const {
    g_checksum_free(sum);
}

Stream::Stream(Kind kind) : sum_(g_checksum_new(type_of(kind))) {}

void Stream::update(std::string_view bytes) {
    g_checksum_update(sum_.get(), bytes_of(bytes), static_cast<gssize>(bytes.size()));
}

std::string Stream::finish() {
    // This text belongs to the checksum object, so it is copied out.
    return g_checksum_get_string(sum_.get());
}

} // namespace digest
