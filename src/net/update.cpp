/*
 * Looks for a newer release on the product page, downloads its Debian package and hands it to the
 * desktop's package installer. `read_manifest` picks the version and link out of the page text,
 * `update_download` fetches and checks the package and records it as ready, and `update_install`
 * opens what was recorded, so a download has to succeed first. Both share an `UpdateState`: `busy`
 * admits one download at a time, and `ready` is touched under its mutex. The functions at the end
 * adapt these steps to commands.
 */
#include "net/update.hpp"
#include "commands/bodies.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "base/diag.hpp"
#include "base/fd.hpp"
#include "base/glib.hpp"
#include "base/identity.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/words.hpp"
#include "commands/dispatcher.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "net/endpoint.hpp"
#include "net/net.hpp"
#include "store/store.hpp"

namespace update {
namespace {

// The opening bytes of an ar archive, the container of a .deb. Its eight characters must match the
// size of the buffer in `verify_installer`, which compares the two whole.
constexpr std::string_view kDebMagic = "!<arch>\n";

// The desktop's package installers, by desktop entry; any entry in the category PackageManager
// counts too. Only when one of them took the package does the program make way for it.
constexpr auto kInstallerIds = std::to_array<std::string_view>(
    {"org.gnome.Software.desktop", "gnome-software-local-file.desktop",
     "gnome-software-local-file-packagekit.desktop", "org.kde.discover.desktop",
     "org.kde.discover.urlhandler.desktop", "gdebi.desktop"});
constexpr std::string_view kInstallerCategory = "PackageManager";
// The package's type and its alias: desktops register and choose handlers under either (GNOME's
// defaults name the alias).
constexpr auto kPackageTypes =
    std::to_array<std::string_view>({update::kPackageType, "application/x-deb"});

bool is_digit(char c) {
    return text::is_ascii_digit(static_cast<unsigned char>(c));
}

// The leading decimal digits of a piece; none without digits or beyond 64 bits.
std::optional<std::uint64_t> leading_number(std::string_view piece) {
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < piece.size() && is_digit(piece[i]); ++i) {
        auto digit = static_cast<std::uint64_t>(piece[i] - '0');
        // Tested before multiplying, so the sum can't wrap. At 1844674407370955161 a further digit
        // 5 still fits 64 bits, while a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (i == 0)
        return std::nullopt;
    return value;
}

// Searches the original text and writes to a new string, so inserted text is never searched again.
// `from` must not be empty, or the search would stop advancing.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, pos)) {
        out.append(text, pos, at - pos);
        out.append(to);
        pos = at + from.size();
    }
    out.append(text, pos);
    return out;
}

// Spaces inside the text split it into several pieces; the comparison with the trimmed length
// covers those at the ends.
bool has_space(std::string_view s) {
    return text::split_unicode_space(s).size() != 1 || text::trim(s).size() != s.size();
}

// The first occurrence of `version` not touching a digit or a dot on either side.
bool names_version(std::string_view value, std::string_view version) {
    // Keeps a version from matching inside a longer one: 1.2 is found in "Quen-1.2-amd64.deb", but
    // not in "Quen-11.2-amd64.deb" or "Quen-1.2.3-amd64.deb". After a rejected match the search
    // moves on by one character, so a later match still counts.
    auto bounded = [](std::string_view v, std::size_t i) { return !is_digit(v[i]) && v[i] != '.'; };
    for (auto at = value.find(version); at != std::string_view::npos;
         at = value.find(version, at + 1)) {
        bool before = at == 0 || bounded(value, at - 1);
        auto end = at + version.size();
        bool after = end >= value.size() || bounded(value, end);
        if (before && after)
            return true;
    }
    return false;
}

// The filePath nearest to `pos` within 599 bytes, the earlier one on a tie.
const std::pair<std::size_t, std::string>*
nearest_path(const std::vector<std::pair<std::size_t, std::string>>& paths, std::size_t pos) {
    // The binary search needs `paths` in ascending order of position, which is how
    // `json_string_values` returns them. For position 1000 with entries at 900 and 1080, the
    // distances are 100 and 80 and the later entry wins.
    auto after = std::lower_bound(paths.begin(), paths.end(), pos,
                                  [](const auto& p, std::size_t v) { return p.first < v; });
    const std::pair<std::size_t, std::string>* best = nullptr;
    std::size_t best_distance = 600;
    if (after != paths.begin()) {
        auto before = std::prev(after);
        best_distance = pos - before->first;
        best = &*before;
    }
    // The strict comparison leaves a tie with the earlier entry, and with no earlier entry the
    // starting value of 600 acts as the limit.
    if (after != paths.end() && after->first - pos < best_distance) {
        best_distance = after->first - pos;
        best = &*after;
    }
    // The earlier entry was taken without a distance check, so one that lies too far back is
    // dropped here.
    return best_distance <= 599 ? best : nullptr;
}

// Finds attribute values by plain text search, for one kind of quote per call. A value whose
// closing quote is missing ends the scan, and those found before it are kept.
std::vector<std::string> href_values(std::string_view text, char mark) {
    std::vector<std::string> out;
    const std::string pattern = std::string("href=") + mark;
    std::size_t pos = 0;
    for (auto at = text.find(pattern, pos); at != std::string_view::npos;
         at = text.find(pattern, pos)) {
        auto begin = at + pattern.size();
        auto end = text.find(mark, begin);
        if (end == std::string_view::npos)
            break;
        out.emplace_back(text.substr(begin, end - begin));
        pos = end;
    }
    return out;
}

// Tries the most specific evidence first: a file name carrying the latest version, paired with the
// path closest to it in the text. After that come download URLs, all file paths, and links in
// double and then single quotes. These later passes take the first link that ends in .deb and that
// `absolute_link` accepts, without comparing versions.
std::optional<std::string> find_installer(std::string_view search,
                                          const std::optional<std::string>& latest,
                                          std::string_view root) {
    auto paths = json_string_values(search, "filePath");
    if (latest) {
        for (const auto& [pos, name] : json_string_values(search, "fileName")) {
            if (!is_exe_link(name) || !names_version(name, *latest))
                continue;
            // Name and path are separate fields, so closeness in the text is what ties them
            // together. Both positions are offsets into the same `search` text.
            const auto* path = nearest_path(paths, pos);
            if (!path)
                continue;
            if (auto link = absolute_link(path->second, root))
                return link;
        }
    }
    auto pick = [&](const std::vector<std::string>& candidates) -> std::optional<std::string> {
        for (const auto& c : candidates)
            if (is_exe_link(c))
                if (auto link = absolute_link(c, root))
                    return link;
        return std::nullopt;
    };
    auto values = [](const std::vector<std::pair<std::size_t, std::string>>& pairs) {
        std::vector<std::string> out;
        for (const auto& p : pairs)
            out.push_back(p.second);
        return out;
    };
    if (auto link = pick(values(json_string_values(search, "downloadUrl"))))
        return link;
    if (auto link = pick(values(paths)))
        return link;
    if (auto link = pick(href_values(search, '"')))
        return link;
    return pick(href_values(search, '\''));
}

std::string network_error(std::string_view link, std::string_view failure) {
    qlog::warn(kLog, "update download {}: {}", link, failure);
    return i18n::localize(i18n::msg::update::network);
}

std::string save_error(const fs::path& path, std::string_view failure) {
    qlog::warn(kLog, "update download {}: {}", path.string(), failure);
    return i18n::localize(i18n::msg::update::not_saved);
}

// Technical detail goes to the log and the user gets a translated text, with the number added for
// an HTTP status. Interrupted and cancelled transfers share one message and write no log line
// here.
std::string download_failure(const net::DownloadFailure& f, std::string_view link,
                             const fs::path& path) {
    switch (f.kind) {
    case net::DownloadFailure::Network:
        return network_error(link, f.detail);
    case net::DownloadFailure::Status:
        qlog::warn(kLog, "update download {}: HTTP {}", link, f.status);
        return i18n::localize_paren(i18n::msg::common::server_error, std::to_string(f.status));
    case net::DownloadFailure::Save:
        return save_error(path, f.detail);
    case net::DownloadFailure::Interrupted:
    case net::DownloadFailure::Cancelled:
        break;
    }
    return i18n::localize(i18n::msg::update::interrupted);
}

// Zero stands for a size that can't be read; the value feeds progress events and decides nothing.
std::uint64_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Clears `busy` on every way out of a download.
struct BusyGuard {
    std::atomic<bool>& busy;
    ~BusyGuard() { busy.store(false); }
};

bool is_package_installer(GAppInfo* info) {
    const char* id = g_app_info_get_id(info);
    // The id can be null for an application without a desktop entry id, so it is tested before the
    // comparison.
    if (id != nullptr &&
        std::ranges::find(kInstallerIds, std::string_view(id)) != kInstallerIds.end())
        return true;
    if (!G_IS_DESKTOP_APP_INFO(info))
        return false;
    const char* categories = g_desktop_app_info_get_categories(G_DESKTOP_APP_INFO(info));
    if (categories == nullptr)
        return false;
    std::string_view rest(categories);
    // Walks the semicolon-separated list and compares whole entries, so a longer category that
    // merely contains the name doesn't match. Without a further semicolon, `substr` takes all that
    // is left and the loop then ends.
    while (!rest.empty()) {
        const auto end = rest.find(';');
        if (rest.substr(0, end) == kInstallerCategory)
            return true;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return false;
}

// The first handler of `type` that installs packages, or none.
glib::GRef<GAppInfo> registered_installer(std::string_view type) {
    // The list and the references in it belong to this function. The chosen handler gets a
    // reference of its own before everything is released, or `found` would point to a freed
    // object.
    GList* all = g_app_info_get_all_for_type(std::string(type).c_str());
    glib::GRef<GAppInfo> found;
    for (GList* it = all; it != nullptr && !found; it = it->next)
        if (is_package_installer(G_APP_INFO(it->data)))
            found.reset(G_APP_INFO(g_object_ref(it->data)));
    g_list_free_full(all, g_object_unref);
    return found;
}

// The default handler of the package's type (or its alias) when it installs packages; else
// the first registered handler that does (a desktop's default is often its archive manager,
// beside its software centre); else the default, whatever it is.
glib::GRef<GAppInfo> package_handler() {
    glib::GRef<GAppInfo> fallback;
    for (const auto type : kPackageTypes) {
        glib::GRef<GAppInfo> chosen(
            g_app_info_get_default_for_type(std::string(type).c_str(), FALSE));
        if (chosen && is_package_installer(chosen.get()))
            return chosen;
        // Keeps the default of the first type that has one, for use when no installer turns up
        // under either type.
        if (!fallback)
            fallback = std::move(chosen);
    }
    for (const auto type : kPackageTypes)
        if (auto installer = registered_installer(type))
            return installer;
    return fallback;
}

// The package opened with the desktop's package installer, else its default application for
// Debian packages; true when what opened it is a package installer.
Result<bool> launch_default(const fs::path& package) {
    glib::GRef<GAppInfo> info = package_handler();
    if (!info)
        return std::unexpected(fmt::format("no default application for {}", kPackageType));
    glib::GRef<GFile> file(g_file_new_for_path(package.c_str()));
    // A one-element list on the stack, so there is no list to free; `file` keeps owning the GFile
    // and has to outlive the launch call.
    GList files{file.get(), nullptr, nullptr};
    GError* raw = nullptr;
    if (!g_app_info_launch(info.get(), &files, nullptr, &raw)) {
        // Takes over the error so that it is freed on return. Its text is copied into the result
        // first.
        glib::GErrorRef error(raw);
        return std::unexpected(std::string(error ? error->message : "launch failed"));
    }
    // A successful launch says that an application was started, not that the package was
    // installed.
    return is_package_installer(info.get());
}

} // namespace

std::string product_page() {
    return net::endpoint(kPageVariable, kProductPage);
}

// Gives scheme, host and any explicit port, closed by a slash. `absolute_link` relies on that
// slash. An address that can't be parsed gives an empty root, with which every candidate link is
// refused.
std::string site_root(std::string_view page) {
    struct UrlFree {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    // libcurl needs a null-terminated string, which a view doesn't promise.
    std::string text(page);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return "";
    auto part = [&](CURLUPart which) -> std::string {
        char* out = nullptr;
        if (curl_url_get(u.get(), which, &out, 0) != CURLUE_OK)
            return "";
        // Copied before the release, since libcurl allocated the text and `curl_free` ends its
        // life.
        std::string value(out);
        curl_free(out);
        return value;
    };
    auto port = part(CURLUPART_PORT);
    return part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST) +
           (port.empty() ? "" : ":" + port) + "/";
}

// Looks at the first occurrence of the marker alone and skips whatever lies between it and the
// next digit, quotes and colons included. A marker followed by "\":\"2.4.1.\"" gives "2.4.1",
// because trailing dots are taken as punctuation.
std::optional<std::string> version_after(std::string_view text, std::string_view marker) {
    auto at = text.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto begin = at + marker.size();
    while (begin < text.size() && !is_digit(text[begin]))
        ++begin;
    if (begin >= text.size())
        return std::nullopt;
    auto end = begin;
    while (end < text.size() && (is_digit(text[end]) || text[end] == '.'))
        ++end;
    auto run = text.substr(begin, end - begin);
    while (run.ends_with('.'))
        run.remove_suffix(1);
    // The run starts with a digit, so what this still refuses is a major number beyond 64 bits.
    if (!parse_version(run))
        return std::nullopt;
    return std::string(run);
}

std::optional<Triple> parse_version(std::string_view text) {
    auto rest = text::trim(text);
    while (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V'))
        rest.remove_prefix(1);
    std::array<std::string_view, 3> pieces{};
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        pieces[i] = rest.substr(0, dot);
        if (dot == std::string_view::npos) {
            rest = {};
            for (std::size_t k = i + 1; k < 3; ++k)
                pieces[k] = {};
            break;
        }
        rest.remove_prefix(dot + 1);
    }
    auto major = leading_number(pieces[0]);
    if (!major)
        return std::nullopt;
    return Triple{*major, leading_number(pieces[1]).value_or(0),
                  leading_number(pieces[2]).value_or(0)};
}

// A text search, not a JSON parser: the key, colon and value must stand together without spaces,
// and the value ends at the next quote, escaped or not. Each offset is that of the value's first
// character, and the offsets ascend, which `nearest_path` needs.
std::vector<std::pair<std::size_t, std::string>> json_string_values(std::string_view text,
                                                                    std::string_view key) {
    std::vector<std::pair<std::size_t, std::string>> out;
    const std::string pattern = fmt::format("\"{}\":\"", key);
    std::size_t pos = 0;
    for (auto at = text.find(pattern, pos); at != std::string_view::npos;
         at = text.find(pattern, pos)) {
        auto begin = at + pattern.size();
        auto end = text.find('"', begin);
        if (end == std::string_view::npos)
            break;
        out.emplace_back(begin, std::string(text.substr(begin, end - begin)));
        pos = end;
    }
    return out;
}

// Tests for a .deb file in any letter case. Query and fragment are cut off first, so
// "Quen.DEB?x=1" passes, while a .deb that appears only in the query doesn't.
bool is_exe_link(std::string_view link) {
    auto part = link.substr(0, link.find_first_of("?#"));
    return !part.empty() && text::ascii_lower(part).ends_with(".deb");
}

// Turns a link found in the page into an absolute https one on the same site, or refuses it. A
// relative path without a leading slash and a plain http link are both refused.
std::optional<std::string> absolute_link(std::string_view candidate, std::string_view root) {
    std::string link(text::trim(candidate));
    // The candidate may come from JSON or from HTML, so the escapes of both are undone before the
    // prefixes are tested; an escaped slash would otherwise hide them.
    link = replace_all(std::move(link), "\\/", "/");
    link = replace_all(std::move(link), "&amp;", "&");
    if (link.starts_with("https://")) {
    } else if (link.starts_with("//")) {
        // Has to be tested before the single slash, which would match this form too and treat the
        // host as a path.
        link = "https:" + link;
    } else if (link.starts_with("/")) {
        // The root's closing slash is dropped because the link brings its own.
        link = std::string(root.substr(0, root.size() - 1)) + link;
    } else {
        return std::nullopt;
    }
    // The root ends in a slash, so a longer host name that starts with the same characters doesn't
    // match. An empty root would match every link and is ruled out first.
    if (root.empty() || !link.starts_with(root) || has_space(link))
        return std::nullopt;
    return link;
}

UpdateInfo read_manifest(std::string_view page, std::string_view current, std::string_view url,
                         bool portable) {
    UpdateInfo info{std::string(current), std::string(url), std::nullopt, std::nullopt, false};
    // The quoted key of the page's structured data is tried first, then a plainer marker in the
    // markup.
    info.latest = version_after(page, "\"softwareVersion\"");
    if (!info.latest)
        info.latest = version_after(page, "prog-dl-ver");
    if (info.latest) {
        auto latest = parse_version(*info.latest), mine = parse_version(current);
        // Needs both versions to be readable; an equal version isn't newer.
        info.newer = latest && mine && *latest > *mine;
    }
    // Link data may sit inside a quoted script string, where its quotes are escaped. Unescaping
    // them lets the plain patterns of `json_string_values` match there as well.
    const std::string search = replace_all(std::string(page), "\\\"", "\"");
    info.installer = find_installer(search, info.latest, site_root(url));
    // A portable copy still learns of a newer version but gets no package link, so
    // `update_download` ends for it with the no-package message.
    if (portable)
        info.installer.reset();
    return info;
}

Result<UpdateInfo> fetch_manifest() {
    const auto page = product_page();
    // Whatever went wrong, the user gets one message; `net::get` has already logged the cause.
    auto text = net::get(page, {});
    if (!text)
        return std::unexpected(i18n::localize(i18n::msg::update::no_info));
    return read_manifest(*text, QUEN_VERSION, page, store::portable_data_dir().has_value());
}

// Keys are present in every reply; a value that wasn't found is null.
nlohmann::ordered_json info_json(const UpdateInfo& info) {
    auto opt = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
    };
    nlohmann::ordered_json out;
    out["current"] = info.current;
    out["latest"] = opt(info.latest);
    out["newer"] = info.newer;
    out["url"] = info.url;
    out["installer"] = opt(info.installer);
    return out;
}

std::shared_ptr<const net::Client> client() {
    static std::mutex mutex; // guards shared
    static std::shared_ptr<const net::Client> shared;
    std::lock_guard lock(mutex);
    if (!shared) {
        net::ClientConfig config;
        config.connect_timeout = std::chrono::seconds(10);
        // Ends a download that stalls for 45 seconds. With the total limit switched off below, a
        // slow but steady one may take as long as it needs.
        config.read_timeout = std::chrono::seconds(45);
        config.total_timeout = std::chrono::milliseconds(0);
        // Resuming counts bytes of the file itself; in a compressed answer the offsets would refer
        // to the compressed form.
        config.gzip = false;
        // An unsigned package: no hop may hand it over in the clear.
        config.https_only = true;
        auto built = net::Client::build(config);
        if (!built)
            throw std::runtime_error("http client: " + built.error());
        shared = std::move(*built);
    }
    return shared;
}

Result<fs::path> update_folder() {
    const fs::path dir = fs::path(g_get_user_cache_dir()) / identity::kIdentifier / "update";
    if (auto made = store::create_private_dirs(dir); !made)
        return std::unexpected(save_error(dir, made.error()));
    struct stat st {};
    // `lstat` doesn't follow a symbolic link, so a link in the folder's place fails the directory
    // test below instead of leading the download elsewhere.
    if (::lstat(dir.c_str(), &st) != 0)
        return std::unexpected(save_error(dir, store::os_error_text(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return std::unexpected(save_error(dir, "not a private folder of this user"));
    // Narrows wider rights on a folder that is already there; this comes after the owner test, so
    // another user's folder is refused first.
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(save_error(dir, store::os_error_text(errno)));
    return dir;
}

// Keeping digits and dots alone means the version can't add a path separator: "2.4/1" becomes
// "Quen-2.41-amd64.deb". One version always maps to one name, which is how `update_download` finds
// an earlier finished package.
fs::path installer_file_name(const fs::path& folder, std::string_view version) {
    std::string kept;
    for (char c : version)
        if (is_digit(c) || c == '.')
            kept.push_back(c);
    return folder / fmt::format("Quen-{}-amd64.deb", kept);
}

// Judges a file by its size and first eight bytes. It runs before a download to see whether one is
// needed, after it, and again before the launch.
Result<void> verify_installer(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(i18n::localize(i18n::msg::update::not_found));
    // O_NOFOLLOW refuses a symbolic link as the last path element, and O_NONBLOCK keeps the open
    // from waiting forever on a pipe.
    fd::Unique in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    std::array<char, 8> head{};
    std::size_t got = 0;
    // A read may return fewer bytes than asked for or be interrupted, hence the loop. If the open
    // failed, the loop is skipped and `got` stays 0, which is reported as unreadable.
    while (in.valid() && got < head.size()) {
        ssize_t n = ::read(in.get(), head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got < head.size())
        return std::unexpected(i18n::localize(i18n::msg::update::unreadable));
    if (static_cast<std::uint64_t>(st.st_size) < kMinInstaller)
        return std::unexpected(i18n::localize(i18n::msg::update::too_small));
    if (std::string_view(head.data(), head.size()) != kDebMagic)
        return std::unexpected(i18n::localize(i18n::msg::update::bad_format));
    return {};
}

void emit_progress(shell::App& app, const Progress& p) {
    nlohmann::ordered_json payload;
    payload["stage"] = p.stage;
    payload["received"] = p.received;
    payload["total"] = p.total;
    payload["version"] = p.version;
    // Without a message the key is left out, not set to null.
    if (p.message)
        payload["message"] = *p.message;
    app.emit("update-progress", payload);
}

Result<std::string> update_download(const DownloadInput& input) {
    // Sets the flag and learns its old value in one step, so of two calls at once a single one
    // proceeds. The guard must come after this test, or a refused call would clear the flag of the
    // download still running.
    if (input.state.busy.exchange(true))
        return std::unexpected(i18n::localize(i18n::msg::update::already));
    BusyGuard guard{input.state.busy};
    // From here on a failure reaches the interface twice, as an "error" event and as the returned
    // message. The refusal above sends no event.
    auto fail = [&](std::string message) -> Result<std::string> {
        emit_progress(input.app, {"error", 0, 0, "", message});
        return std::unexpected(std::move(message));
    };
    auto info = input.manifest();
    if (!info)
        return fail(info.error());
    // A page without a readable version is answered like one that offers nothing newer.
    if (!info->latest || !info->newer)
        return fail(i18n::localize(i18n::msg::update::latest));
    if (!info->installer)
        return fail(i18n::localize(i18n::msg::update::no_package));
    auto folder = input.folder();
    if (!folder)
        return fail(folder.error());
    const std::string& version = *info->latest;
    const std::string& link = *info->installer;
    const auto path = installer_file_name(*folder, version);
    // A finished package of this version from an earlier run is used again without a transfer.
    // Anything else under that name is removed before the download.
    if (!verify_installer(path)) {
        std::error_code ec;
        fs::remove(path, ec);
        qlog::info(kLog, "update: downloading {} from {}", version, link);
        net::DownloadOptions options;
        options.progress_interval = input.progress_interval;
        options.max_size = input.max_size;
        options.progress = [&](const net::DownloadProgress& p) {
            emit_progress(input.app, {"download", p.received, p.total, version, std::nullopt});
        };
        // `client()` throws when it can't be built; `busy` is cleared on that way out too.
        auto http = input.http ? input.http : client();
        auto done = net::download_resumable(*http, link, path, options);
        if (!done)
            return fail(download_failure(done.error(), link, path));
    }
    const auto size = size_or_zero(path);
    emit_progress(input.app, {"verify", size, size, version, std::nullopt});
    // Checks reused and fresh packages alike. A rejected file is deleted, so it isn't left in the
    // folder under the final name.
    if (auto ok = verify_installer(path); !ok) {
        qlog::warn(kLog, "update: {} rejected: {}", path.string(), ok.error());
        std::error_code ec;
        fs::remove(path, ec);
        return fail(ok.error());
    }
    {
        // Recorded before the "ready" event goes out, so a listener that asks for the install at
        // once finds the package.
        std::lock_guard lock(input.state.ready_mutex);
        input.state.ready = std::make_pair(version, path);
    }
    emit_progress(input.app, {"ready", size, size, version, std::nullopt});
    return path.string();
}

Result<void> update_install(shell::App& app, UpdateState& state,
                            std::chrono::milliseconds exit_delay) {
    std::optional<std::pair<std::string, fs::path>> ready;
    {
        // Copied under the lock and used after it, so a slow launch doesn't hold up a download
        // that wants to record its result.
        std::lock_guard lock(state.ready_mutex);
        ready = state.ready;
    }
    if (!ready)
        return std::unexpected(i18n::localize(i18n::msg::update::first));
    const auto& [version, path] = *ready;
    // Time may have passed since the download, and the file may have been changed or removed.
    if (auto ok = verify_installer(path); !ok)
        return std::unexpected(ok.error());
    qlog::info(kLog, "update: launching the {} installer {}", version, path.string());
    auto launched = launch_default(path);
    if (!launched) {
        qlog::warn(kLog, "update: launch {}: {}; retrying through the shell", path.string(),
                   launched.error());
        std::error_code ec;
        (void)fs::status(path, ec);
        // A path that can't be examined reports its own error instead of being passed to the
        // system.
        Result<void> opened =
            ec ? Result<void>(std::unexpected(ec.message())) : app.open_with_system(path.string());
        if (!opened) {
            qlog::warn(kLog, "update: shell launch {}: {}", path.string(), opened.error());
            // Where the package is, so the user can install it by hand.
            return std::unexpected(i18n::localize_with(i18n::msg::update::cant_run, path.string()));
        }
    }
    // Whatever else opened the package (an archive viewer, a handler the shell chose) installs
    // nothing: the program stays, and the user learns where the package is.
    if (!launched || !*launched) {
        qlog::info(kLog, "update: {} was not opened by a package installer", path.string());
        // The translated text is known only at run time, so `fmt::runtime` is needed to accept it
        // as a format string.
        return std::unexpected(fmt::format(
            fmt::runtime(i18n::localize(i18n::msg::update::not_installer)), path.string()));
    }
    try {
        // Waiting on another thread lets this call return its result before the program ends. The
        // thread is detached and holds `app` by reference, so `app` has to live until the delay is
        // over.
        std::thread([&app, exit_delay] {
            diag::set_thread_name("quen-upd-exit");
            std::this_thread::sleep_for(exit_delay);
            app.exit(0);
        }).detach();
    } catch (const std::system_error&) {
        // The installer is already open by now, so the call still succeeds; the program merely
        // stays open.
        qlog::warn(kLog, "update: could not schedule exit");
    }
    return {};
}

// Only reads: it neither needs nor changes the `UpdateState`, so it can run during a download.
lib::Reply update_check(lib::Args&) {
    auto info = fetch_manifest();
    if (!info)
        return std::unexpected(info.error());
    return info_json(*info);
}

lib::Reply update_download_body(lib::Args& args) {
    auto state = args.state_ptr<UpdateState>();
    auto path = update_download(DownloadInput(args.app(), *state));
    if (!path)
        return std::unexpected(path.error());
    return nlohmann::ordered_json(*path);
}

lib::Reply update_install_body(lib::Args& args) {
    auto done = update_install(args.app(), args.state<UpdateState>());
    if (!done)
        return std::unexpected(done.error());
    // Success carries no data, so the reply is a JSON null.
    return nlohmann::ordered_json();
}

} // namespace update
