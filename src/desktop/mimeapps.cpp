#include "desktop/mimeapps.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

#include <sys/stat.h>

#include <glib.h>

#include <fmt/format.h>

#include "base/glib.hpp"
#include "base/log.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "store/store.hpp"

namespace mimeapps {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "desktop::assoc";
constexpr const char* kDefaults = "Default Applications";
constexpr const char* kAdded = "Added Associations";
constexpr const char* kRemoved = "Removed Associations";
// A list of default applications is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxBytes = 8 << 20;

using glib::GChars;
using glib::GErrorRef;
using glib::KeyFile;
using List = std::vector<std::string>;

List get_list(GKeyFile* k, const char* group, const char* key) {
    List out;
    gsize n = 0;
    char** values = g_key_file_get_string_list(k, group, key, &n, nullptr);
    for (gsize i = 0; i < n; ++i)
        if (*values[i])
            out.emplace_back(values[i]);
    g_strfreev(values);
    return out;
}

// Stores `list` under the key, or drops the key when the list is empty; true when it changed.
bool put_list(GKeyFile* k, const char* group, const char* key, const List& list) {
    if (list == get_list(k, group, key))
        return false;
    if (list.empty()) {
        g_key_file_remove_key(k, group, key, nullptr);
        return true;
    }
    std::vector<const char*> values;
    for (const std::string& v : list)
        values.push_back(v.c_str());
    g_key_file_set_string_list(k, group, key, values.data(), values.size());
    return true;
}

List without(List list, std::string_view id) {
    std::erase(list, id);
    return list;
}

std::vector<std::string> keys_of(GKeyFile* k, const char* group) {
    std::vector<std::string> out;
    gsize n = 0;
    char** keys = g_key_file_get_keys(k, group, &n, nullptr);
    for (gsize i = 0; i < n; ++i)
        out.emplace_back(keys[i]);
    g_strfreev(keys);
    return out;
}

// GLib's writer sets each group off with a blank line of its own, on top of the ones it kept:
// without this every edit would add one.
std::string single_blank_lines(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '\n' || !out.ends_with("\n\n"))
            out += c;
    return out;
}

std::unexpected<std::string> unreadable(const fs::path& file, std::string_view why) {
    return std::unexpected(i18n::localize_paren(i18n::msg::desktop::mimeapps_unreadable,
                                                fmt::format("{}: {}", file.string(), why)));
}

// The list as GLib reads it (a missing file is an empty list); a file that does not parse, a
// link to nothing and a file that cannot be read are refused.
std::expected<KeyFile, std::string> load(const fs::path& file) {
    KeyFile k(g_key_file_new());
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return k;
        return unreadable(file, store::os_error_text(errno));
    }
    // Writing would put a new file where the link's target should be: the user's own setup.
    if (S_ISLNK(st.st_mode) && ::stat(file.c_str(), &st) != 0)
        return unreadable(file, "the link leads nowhere");
    auto text = store::read_file(file, kMaxBytes);
    if (!text)
        return unreadable(file, store::os_error_text(text.error()));
    GError* raw = nullptr;
    auto flags =
        static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    if (!text->empty() &&
        !g_key_file_load_from_data(k.get(), text->data(), text->size(), flags, &raw)) {
        GErrorRef parse(raw);
        qlog::warn(kTarget, "mimeapps.list {}: {}", file.string(), parse->message);
        return unreadable(file, parse->message);
    }
    return k;
}

// Loads the file, lets `change` edit it, and writes it once when anything changed.
Status edit(const fs::path& file, const std::function<bool(GKeyFile*)>& change) {
    auto k = load(file);
    if (!k)
        return std::unexpected(k.error());
    if (!change(k->get()))
        return {};
    gsize length = 0;
    GChars data(g_key_file_to_data(k->get(), &length, nullptr));
    // The user's file keeps its mode, and a list kept elsewhere and linked here (dotfiles) stays
    // a link: its target is rewritten.
    if (auto ok = store::write_user_file_plain(
            file, single_blank_lines(std::string_view(data.get(), length)));
        !ok) {
        qlog::warn(kTarget, "mimeapps.list {}: {}", file.string(), ok.error());
        return std::unexpected(
            i18n::localize_paren(i18n::msg::desktop::mimeapps_write_failed, file.string()));
    }
    return {};
}

} // namespace

Status check(const fs::path& file) {
    auto k = load(file);
    if (!k)
        return std::unexpected(k.error());
    return {};
}

fs::path user_file() {
    return fs::path(g_get_user_config_dir()) / "mimeapps.list";
}

Status set_defaults(const fs::path& file, std::string_view id, std::span<const std::string> types) {
    return edit(file, [&](GKeyFile* k) {
        bool changed = false;
        for (const std::string& type : types) {
            List list = without(get_list(k, kDefaults, type.c_str()), id);
            list.insert(list.begin(), std::string(id));
            changed |= put_list(k, kDefaults, type.c_str(), list);
            if (g_key_file_has_key(k, kRemoved, type.c_str(), nullptr))
                changed |= put_list(k, kRemoved, type.c_str(),
                                    without(get_list(k, kRemoved, type.c_str()), id));
        }
        return changed;
    });
}

Status remove(const fs::path& file, std::string_view id) {
    return edit(file, [&](GKeyFile* k) {
        bool changed = false;
        for (const char* group : {kDefaults, kAdded})
            for (const std::string& key : keys_of(k, group))
                changed |=
                    put_list(k, group, key.c_str(), without(get_list(k, group, key.c_str()), id));
        return changed;
    });
}

} // namespace mimeapps
