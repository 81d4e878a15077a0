// Addresses in a feed relative to the feed's own: reference resolution as RFC 3986 gives it.
#include <optional>
#include <string>

#include "base/text.hpp"
#include "podcast/podcast.hpp"

namespace podcast {
namespace {

// Absent and empty differ here: "a?" has a query that is present but empty, and resolve_address
// writes its '?' back. The views point into the text given to split, which must outlive them.
struct UriParts {
    std::optional<std::string_view> scheme, authority, query, fragment;
    std::string_view path;
};

// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool is_scheme(std::string_view s) {
    if (s.empty() || !text::is_ascii_alpha(s.front()))
        return false;
    for (char c : s)
        if (!text::is_ascii_alpha(c) && !text::is_ascii_digit(c) && c != '+' && c != '-' &&
            c != '.')
            return false;
    return true;
}

// The five components, as the regular expression of the RFC's appendix B splits them; a
// first segment before ':' that is no scheme name is part of the path.
UriParts split(std::string_view s) {
    UriParts p;
    // The search stops at the first delimiter of any kind, so the colon in "a/b:c" lies behind a
    // slash and ends no scheme.
    if (auto colon = s.find_first_of(":/?#");
        colon != std::string_view::npos && s[colon] == ':' && is_scheme(s.substr(0, colon))) {
        p.scheme = s.substr(0, colon);
        s.remove_prefix(colon + 1);
    }
    // The fragment is cut first because it may itself hold '?' and '/', then the query, which may
    // hold '/'. Another order would split inside them.
    if (auto hash = s.find('#'); hash != std::string_view::npos) {
        p.fragment = s.substr(hash + 1);
        s = s.substr(0, hash);
    }
    if (auto question = s.find('?'); question != std::string_view::npos) {
        p.query = s.substr(question + 1);
        s = s.substr(0, question);
    }
    if (s.starts_with("//")) {
        auto slash = s.find('/', 2);
        p.authority = s.substr(2, slash == std::string_view::npos ? slash : slash - 2);
        s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    }
    p.path = s;
    return p;
}

// "/a/b" becomes "/a"; text without a slash becomes empty, so surplus ".." segments stop at the
// root.
void drop_last_segment(std::string& out) {
    auto slash = out.rfind('/');
    out.resize(slash == std::string::npos ? 0 : slash);
}

// Section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    // For "/a/b/../c", "/a" and "/b" move to out, "/../c" shrinks to "/c" and takes "/b" back off,
    // and the result is "/a/c". The slash left at the front of the input begins the next segment.
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            drop_last_segment(out);
        } else if (in == "/..") {
            in = "/";
            drop_last_segment(out);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // Searching from 1 skips a leading slash, so it travels with its segment.
            auto next = in.find('/', 1);
            out.append(in.substr(0, next));
            in = next == std::string_view::npos ? std::string_view() : in.substr(next);
        }
    }
    return out;
}

// Section 5.2.3.
std::string merge(const UriParts& base, std::string_view path) {
    if (base.authority && base.path.empty())
        return "/" + std::string(path);
    // The base path is kept up to its last slash: "/feeds/show.xml" with "ep/1.mp3" gives
    // "/feeds/ep/1.mp3".
    auto slash = base.path.rfind('/');
    std::string out(slash == std::string_view::npos ? std::string_view()
                                                    : base.path.substr(0, slash + 1));
    out.append(path);
    return out;
}

} // namespace

std::string resolve_address(std::string_view base_text, std::string_view reference) {
    const UriParts base = split(base_text);
    const UriParts ref = split(reference);
    // A reference with its own scheme is returned as it stands, dot segments included; so is any
    // reference when the base has no scheme to lend.
    if (ref.scheme || !base.scheme)
        return std::string(reference);
    // Section 5.2.2, for a reference without a scheme.
    std::optional<std::string_view> authority = base.authority, query = ref.query;
    std::string path;
    if (ref.authority) {
        authority = ref.authority;
        path = remove_dot_segments(ref.path);
    } else if (ref.path.empty()) {
        // "?page=2" keeps the base's path but replaces its query; "#x" or an empty reference keeps
        // both. The base's fragment is not carried over in any case.
        path = base.path;
        if (!ref.query)
            query = base.query;
    } else if (ref.path.starts_with('/')) {
        path = remove_dot_segments(ref.path);
    } else {
        path = remove_dot_segments(merge(base, ref.path));
    }
    // Section 5.3.
    std::string out(*base.scheme);
    out.push_back(':');
    if (authority) {
        out.append("//");
        out.append(*authority);
    }
    out.append(path);
    if (query) {
        out.push_back('?');
        out.append(*query);
    }
    if (ref.fragment) {
        out.push_back('#');
        out.append(*ref.fragment);
    }
    return out;
}

} // namespace podcast
