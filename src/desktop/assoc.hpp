#pragma once
// File associations through the user's desktop entry: which types the player opens, the
// entry with its actions and icons, whether the desktop sends those types to it, and removal.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lib {
class Dispatcher;
}

namespace assoc {

enum class Kind { Video, Audio, Playlist };

struct KindRow {
    Kind kind;
    std::string_view prog_id;
    std::span<const std::string_view> extensions;
};

// The three kinds in their order; 34 extensions in all.
std::span<const KindRow> kinds();

inline constexpr std::string_view kDesktopId = "net.tarnwick.quen.desktop";
inline constexpr std::string_view kIconName = "net.tarnwick.quen";

// The media types the entry lists for one extension, the one a double click uses first;
// empty when shared-mime-info knows none of the kind's class ("alac").
std::vector<std::string> mime_types(std::string_view extension, Kind kind);

// An executable path as one argument of a desktop entry's Exec key (before key-file escaping).
std::string exec_quote(std::string_view path);

// The whole desktop entry for an executable, as key-file text; an error when GIO does not read
// the executable back from it.
std::expected<std::string, std::string> desktop_entry(const std::filesystem::path& exe);

// $XDG_DATA_HOME/applications/net.tarnwick.quen.desktop
std::filesystem::path desktop_file();

// The embedded PNGs the entry's icon is written from (any sizes; 32, 64 and 256 are used).
void set_icons(std::vector<std::span<const unsigned char>> pngs);

// Writes the desktop entry and its icons for the running executable.
std::expected<void, std::string> register_entry();
// At start-up: rewrites an existing entry whose Exec names another executable.
void refresh();

struct AssocStatus {
    bool registered = false;
    std::vector<std::string> quen;
    std::vector<std::string> other;
    bool verbs = false;
};

AssocStatus status();
std::string status_json(const AssocStatus& status);
// Makes the entry the default of every listed type (mimeapps.list through GIO).
std::expected<void, std::string> set_defaults();
// Removes our entry and icons; mimeapps.list stays as it is.
void unregister();

void register_commands(lib::Dispatcher& dispatcher);

} // namespace assoc
