#pragma once
// File associations through the user's desktop entry: which types the player opens, the
// entry with its actions and icons, whether the desktop sends those types to it, and removal.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/identity.hpp"

namespace assoc {

enum class Kind { Video, Audio, Playlist };

struct KindRow {
    Kind kind;
    std::string_view prog_id;
    std::span<const std::string_view> extensions;
};

// The three kinds in their order; 34 extensions in all.
std::span<const KindRow> kinds();

using identity::kDesktopId;
using identity::kIconName;

// The media types shared-mime-info gives files of one extension (its content picks one when
// there are several); for an extension it has no glob for ("alac"), the types GIO finds in the
// content of its files.
std::vector<std::string> mime_types(std::string_view extension);
// What setup makes ours in mimeapps.list: every extension's types, then their aliases.
std::vector<std::string> default_types();

// An executable path as one argument of a desktop entry's Exec key (before key-file escaping).
std::string exec_quote(std::string_view path);

// The whole desktop entry for an executable, as key-file text; an error when GIO does not read
// the executable back from it.
std::expected<std::string, std::string> desktop_entry(const std::filesystem::path& exe);

// The package's entry (share/applications), generated at build time from the same tables:
// the program by its name on the PATH, texts without a language in English.
std::string installed_entry();
// The package's AppStream record (share/metainfo), what software centres show of it: its
// summary in the entry's languages, launched by the package's entry.
std::string installed_metainfo();

// $XDG_DATA_HOME/applications/net.tarnwick.quen.desktop
std::filesystem::path desktop_file();

// The folder verb "Play with Quen" as the file managers' own menu entries (Dolphin's service
// menu, a Nemo action, a Nautilus script), where it cannot become the folders' program.
std::vector<std::filesystem::path> folder_verb_files();
// What each of those files holds for an executable, in the same order.
std::vector<std::string> folder_verb_texts(const std::filesystem::path& exe);

// The embedded icons the entry's icon is written from: PNGs of the hicolor theme's sizes (the
// others are left out), and the SVG of its scalable folder (empty: none).
void set_icons(std::vector<std::span<const unsigned char>> pngs, std::string_view svg = {});

// Writes the desktop entry, its icons and the folder verb for the running executable.
std::expected<void, std::string> register_entry();
// At start-up: rewrites an existing entry, or a folder verb, that differs from what this
// executable writes (another path, an older version's types, actions or texts).
void refresh();

// `registered`: the user's own entry exists; an extension is in `quen` when GIO opens every
// type of its files with our entry; `verbs`: the folder verb is in place.
struct AssocStatus {
    bool registered = false;
    std::vector<std::string> quen;
    std::vector<std::string> other;
    bool verbs = false;
};

AssocStatus status();
std::string status_json(const AssocStatus& status);
// Makes the entry the default of every type and alias in one edit of mimeapps.list that keeps
// everything else; a list that does not parse is left untouched and the call fails.
std::expected<void, std::string> set_defaults();
// assoc_setup: checks mimeapps.list, then registers and sets the defaults; a list that would
// be refused is refused before anything is written.
std::expected<void, std::string> setup();
// Removes our entry, icons and folder verb, and the mimeapps.list entries that name us.
void unregister();

} // namespace assoc
