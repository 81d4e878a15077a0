/*
 * Chooses between a built-in address and one from the environment, taking the latter only if
 * libcurl's URL parser reads it and its scheme, host and credentials pass. endpoint() reads the
 * variable, is_allowed_endpoint() splits the value through part(), and the host is put to
 * is_loopback_host() only for plain http. Nothing is cached, so a changed variable counts at the
 * next call.
 */
#include "net/endpoint.hpp"

#include <charconv>
#include <cstdlib>
#include <memory>

#include <curl/curl.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "net/net.hpp"

namespace net {
namespace {

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct StringFree {
    void operator()(char* s) const { curl_free(s); }
};

// A part the URL lacks and one that cannot be read both give none. libcurl allocates the text, so
// it is copied and the original goes back through curl_free.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, 0) != CURLUE_OK)
        return std::nullopt;
    std::unique_ptr<char, StringFree> owned(out);
    return std::string(out);
}

bool is_ipv4_loopback(std::string_view host) {
    int parts = 0;
    std::size_t pos = 0;
    while (pos <= host.size()) {
        std::size_t dot = host.find('.', pos);
        std::string_view piece =
            host.substr(pos, dot == std::string_view::npos ? host.npos : dot - pos);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size() || value > 255)
            return false;
        if (parts == 0 && value != 127)
            return false;
        ++parts;
        if (dot == std::string_view::npos)
            break;
        pos = dot + 1;
    }
    return parts == 4;
}

} // namespace

bool is_loopback_host(std::string_view host) {
    if (text::iequals_ascii(host, "localhost"))
        return true;
    if (host == "[::1]" || host == "::1")
        return true;
    return is_ipv4_loopback(host);
}

bool is_allowed_endpoint(std::string_view url) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u)
        return false;
    std::string text(url);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return false;
    auto scheme = part(u.get(), CURLUPART_SCHEME);
    auto host = part(u.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty())
        return false;
    // Credentials rule out https addresses too, so this stands before the scheme check.
    if (part(u.get(), CURLUPART_USER) || part(u.get(), CURLUPART_PASSWORD))
        return false;
    if (*scheme == "https")
        return true;
    return *scheme == "http" && is_loopback_host(*host);
}

std::optional<std::string> env_value(std::string_view variable) {
    std::string name(variable);
    if (const char* value = std::getenv(name.c_str()))
        return std::string(value);
    return std::nullopt;
}

std::string endpoint(std::string_view variable, std::string_view fallback) {
    auto value = env_value(variable);
    if (!value)
        return std::string(fallback);
    if (is_allowed_endpoint(*value))
        return *value;
    qlog::warn(kLogTarget, "{} is not an https address (or http on a loopback host); ignored",
               variable);
    return std::string(fallback);
}

} // namespace net
