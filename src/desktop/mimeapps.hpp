#pragma once
// Edits of the user's mimeapps.list that keep what others wrote: comments, other programs'
// entries and the rest of the file stay, and the file is written once per edit. A file that
// does not parse is left as it is and the edit fails with a message naming it.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace mimeapps {

using Status = std::expected<void, std::string>;

// $XDG_CONFIG_HOME/mimeapps.list, the file GIO and xdg-mime read first.
std::filesystem::path user_file();

// Reads the list as an edit would, writing nothing: the edit's refusal, or success.
Status check(const std::filesystem::path& file);

// Puts `id` first in the default of each type (others stay after it) and takes it off the
// types' removed associations.
Status set_defaults(const std::filesystem::path& file, std::string_view id,
                    std::span<const std::string> types);

// Takes `id` out of every default and added association; a key left without a program goes.
Status remove(const std::filesystem::path& file, std::string_view id);

} // namespace mimeapps
