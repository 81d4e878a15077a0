#include "base/uri.hpp"

#include <glib.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/glib.hpp"
#include "base/text.hpp"

namespace uri {

namespace {

using GText = glib::GChars;

bool is_utf8(std::string_view text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// A name that is not UTF-8 most often comes from an old Korean or Western archive: EUC-KR (as
// Windows extends it) when every byte reads as that, else Windows-1252, else Latin-1, which
// gives every byte a character.
std::string legacy_name(std::string_view name) {
    for (const char* from : {"CP949", "WINDOWS-1252", "ISO-8859-1"}) {
        if (GText text{g_convert(name.data(), static_cast<gssize>(name.size()), "UTF-8", from,
                                 nullptr, nullptr, nullptr)})
            return std::string(text.get());
    }
    GText valid(g_utf8_make_valid(name.data(), static_cast<gssize>(name.size())));
    return std::string(valid.get());
}

} // namespace

std::optional<std::string> file_uri_path(std::string_view arg) {
    if (!text::ascii_lower(arg.substr(0, 7)).starts_with("file://"))
        return std::nullopt;
    std::string uri(arg);
    GText path(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
    if (!path)
        return std::nullopt;
    return std::string(path.get());
}

std::string path_text(std::string_view path) {
    if (is_utf8(path))
        return std::string(path);
    std::filesystem::path absolute(path);
    if (!absolute.is_absolute()) {
        std::error_code ec;
        absolute = std::filesystem::absolute(absolute, ec);
    }
    if (GText uri{g_filename_to_uri(absolute.c_str(), nullptr, nullptr)})
        return std::string(uri.get());
    // Only a path whose working folder cannot be read gets here: readable, if not reversible.
    GText valid(g_utf8_make_valid(path.data(), static_cast<gssize>(path.size())));
    return std::string(valid.get());
}

std::string local_path(std::string_view text) {
    if (auto path = file_uri_path(text); path && !is_utf8(*path))
        return std::move(*path);
    return std::string(text);
}

std::string display_basename(std::string_view path) {
    // A UTF-8 name is shown as it is, whatever other encoding G_FILENAME_ENCODING names; a user
    // who names one is followed, through GLib.
    const auto slash = path.rfind('/');
    if (slash != path.size() - 1) {
        const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (is_utf8(name))
            return std::string(name);
        if (!g_getenv("G_FILENAME_ENCODING"))
            return legacy_name(name);
    }
    std::string owned(path);
    GText name(g_filename_display_basename(owned.c_str()));
    return std::string(name.get());
}

std::optional<std::string_view> http_rest(std::string_view text) {
    for (std::string_view scheme : {"http://", "https://"})
        if (text.size() >= scheme.size() &&
            text::iequals_ascii(text.substr(0, scheme.size()), scheme))
            return text.substr(scheme.size());
    return std::nullopt;
}

bool is_http_address(std::string_view text) {
    return http_rest(text).has_value();
}

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
        if (keep)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

} // namespace uri
