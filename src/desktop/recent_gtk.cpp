// The desktop's recent files through GtkRecentManager, on the main thread.
#include <gtk/gtk.h>

#include <memory>
#include <set>
#include <string>

#include "base/identity.hpp"
#include "desktop/recent.hpp"

namespace recent {
namespace {

constexpr const char* kAppName = identity::kProductName.data();

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree>;

std::string file_uri(const std::string& path) {
    GChars uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri ? std::string(uri.get()) : std::string();
}

std::string mime_of(const std::string& path) {
    GChars type(g_content_type_guess(path.c_str(), nullptr, 0, nullptr));
    GChars mime(type ? g_content_type_get_mime_type(type.get()) : nullptr);
    return mime ? std::string(mime.get()) : std::string("application/octet-stream");
}

// Ours alone: registered by us and by no other application.
bool only_ours(GtkRecentInfo* info) {
    gsize count = 0;
    char** apps = gtk_recent_info_get_applications(info, &count);
    bool ours = count == 1 && apps && std::string_view(apps[0]) == kAppName;
    g_strfreev(apps);
    return ours;
}

} // namespace

void apply_recent(const std::vector<RecentLink>& links, const std::string& exe) {
    GtkRecentManager* manager = gtk_recent_manager_get_default();
    GChars quoted(g_shell_quote(exe.c_str()));
    std::string exec = std::string(quoted.get()) + " %u";
    // From the listing, not gtk_recent_manager_has_item, which asserts for a user who has no
    // recently-used.xbel yet.
    std::set<std::string> listed;
    GList* before = gtk_recent_manager_get_items(manager);
    for (GList* l = before; l; l = l->next)
        if (const char* uri = gtk_recent_info_get_uri(static_cast<GtkRecentInfo*>(l->data)))
            listed.insert(uri);
    g_list_free_full(before, reinterpret_cast<GDestroyNotify>(gtk_recent_info_unref));
    std::set<std::string> wanted;
    // Oldest first, so the newest ends up the most recent.
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
        std::string uri = file_uri(it->path);
        if (uri.empty())
            continue;
        wanted.insert(uri);
        // Adding again would stamp it "just now", above files opened elsewhere since.
        if (listed.contains(uri))
            continue;
        std::string mime = mime_of(it->path);
        GtkRecentData data{};
        data.display_name = const_cast<char*>(it->title.c_str());
        data.mime_type = const_cast<char*>(mime.c_str());
        data.app_name = const_cast<char*>(kAppName);
        data.app_exec = const_cast<char*>(exec.c_str());
        gtk_recent_manager_add_full(manager, uri.c_str(), &data);
    }
    GList* items = gtk_recent_manager_get_items(manager);
    for (GList* l = items; l; l = l->next) {
        auto* info = static_cast<GtkRecentInfo*>(l->data);
        const char* uri = gtk_recent_info_get_uri(info);
        if (uri && !wanted.contains(uri) && gtk_recent_info_has_application(info, kAppName) &&
            only_ours(info))
            gtk_recent_manager_remove_item(manager, uri, nullptr);
    }
    g_list_free_full(items, reinterpret_cast<GDestroyNotify>(gtk_recent_info_unref));
}

} // namespace recent
