// The partner's origin and default key, from partner.json and the two variables.
#include <fstream>
#include <sstream>

#include "base/json/json.hpp"
#include "base/log.hpp"
#include "net/endpoint.hpp"
#include "platform/install.hpp"
#include "radio/kbox.hpp"

namespace kbox {
namespace {

namespace fs = std::filesystem;

// Both fields start empty, and resolve_partner relies on that when the file is missing or
// unreadable: an empty origin fails is_valid_origin, and an empty key counts as no key.
struct PartnerFile {
    std::string kboxOrigin;
    std::string kboxDefaultKey;
    static const json::Record<PartnerFile>& json_record() {
        static const json::Record<PartnerFile> record{
            "PartnerFile",
            {json::field("kboxOrigin", &PartnerFile::kboxOrigin),
             json::field("kboxDefaultKey", &PartnerFile::kboxDefaultKey)}};
        return record;
    }
};

// The ranges are compared directly, so the result does not depend on the locale. "/", "@" and "?"
// are refused, which keeps paths, user names and queries out of an origin.
bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

bool is_valid_host(std::string_view host) {
    if (host.empty())
        return false;
    // A bracketed IPv6 literal needs at least one character between the brackets, hence the size
    // of 3. Its characters are checked, not their grouping.
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return false;
        return host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") ==
               std::string_view::npos;
    }
    for (char c : host)
        if (!is_host_char(c))
            return false;
    return true;
}

// The limit of five digits is tested first, so the value stays at or below 99999 and cannot
// overflow before the range check. "0" is refused, while "00080" passes as 80.
bool is_valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

std::optional<std::string> read_file(const fs::path& path) {
    // Binary mode keeps the bytes as they are on disk. An empty file gives an empty text, not
    // none, so it goes on to the JSON reader instead of counting as missing.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

PartnerSources process_sources() {
    PartnerSources sources;
    sources.origin_variable = net::env_value(kOriginVariable);
    sources.key_variable = net::env_value(kKeyVariable);
    // The bare name stands in until a file is found, so a warning has something to print.
    sources.file_name = std::string(kPartnerFile);
    if (sources.origin_variable && sources.key_variable)
        return sources;
    for (const fs::path& dir : install::resource_dirs()) {
        std::error_code ec;
        fs::path file = dir / kPartnerFile;
        // The error_code overload does not throw for a missing or unreadable directory; the search
        // moves on to the next one.
        if (!fs::is_regular_file(file, ec))
            continue;
        sources.file_name = file.string();
        // The first directory that has the file ends the search, even when reading it fails and
        // leaves file_text empty.
        sources.file_text = read_file(file);
        break;
    }
    return sources;
}

} // namespace

bool is_valid_origin(std::string_view origin) {
    std::string_view rest;
    bool https = origin.starts_with("https://");
    if (https)
        rest = origin.substr(8);
    else if (origin.starts_with("http://"))
        rest = origin.substr(7);
    else
        return false;
    std::string_view host = rest;
    std::size_t colon = rest.rfind(':');
    std::size_t bracket = rest.rfind(']');
    // A colon starts a port only when it follows the last bracket. In "[::1]:8080" it does, giving
    // host "[::1]" and port "8080"; in "[::1]" the last colon lies inside the brackets and the
    // whole text stays the host.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = rest.substr(0, colon);
        if (!is_valid_port(rest.substr(colon + 1)))
            return false;
    }
    if (!is_valid_host(host))
        return false;
    // Plain http is accepted for a loopback host only.
    return https || net::is_loopback_host(host);
}

bool is_valid_key(std::string_view key) {
    if (key.empty() || key.size() > 200)
        return false;
    // Bytes above 0x7E fail whether char is signed or not: as negative values they are below 0x21,
    // otherwise above 0x7E.
    for (char c : key)
        if (c < 0x21 || c > 0x7E)
            return false;
    return true;
}

// Origin and key are settled separately, and a variable wins over the file even when its value is
// invalid: there is no second try with the file.
Partner resolve_partner(const PartnerSources& sources) {
    PartnerFile file;
    bool need_file = !sources.origin_variable || !sources.key_variable;
    if (need_file) {
        if (!sources.file_text) {
            qlog::warn(kLogTarget, "no {} found; KBOX is not configured", kPartnerFile);
        } else if (auto read = json::from_text<PartnerFile>(*sources.file_text); !read) {
            qlog::warn(kLogTarget, "{} is unreadable ({}); KBOX is not configured",
                       sources.file_name, read.error());
        } else {
            file = std::move(*read);
        }
    }
    Partner partner;
    std::string origin = sources.origin_variable ? *sources.origin_variable : file.kboxOrigin;
    if (is_valid_origin(origin))
        partner.origin = std::move(origin);
    else
        qlog::warn(kLogTarget, "the KBOX origin of {} is not an https origin; KBOX is off",
                   sources.origin_variable ? kOriginVariable : sources.file_name);
    std::string key = sources.key_variable ? *sources.key_variable : file.kboxDefaultKey;
    if (is_valid_key(key))
        partner.default_key = std::move(key);
    else if (!key.empty())
        qlog::warn(kLogTarget, "the KBOX default key of {} is not 1 to 200 visible characters",
                   sources.key_variable ? kKeyVariable : sources.file_name);
    return partner;
}

const Partner& configured_partner() {
    // The static is initialised once, on the first call and thread-safely, so later changes to the
    // variables or the file have no effect during the run.
    static const Partner partner = resolve_partner(process_sources());
    return partner;
}

} // namespace kbox
