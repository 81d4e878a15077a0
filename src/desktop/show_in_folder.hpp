#pragma once
// Shows a file in the desktop's file manager, selected: org.freedesktop.FileManager1 on the
// session bus, else the file's folder opened in a program that opens folders (never this
// player).
#include <expected>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace show_in_folder {

// The file's canonical path (links resolved) as a file URI; "File not found" when the path
// cannot be read.
std::expected<std::string, std::string> file_uri(std::string_view path);
// reveal_in_explorer's body; answers nothing or the page's error text. The file manager's
// call is not waited for: its failure, or no answer in 3 s once it runs (one the bus starts
// first gets the time its start takes), opens the folder from the main loop then.
shell::Status reveal_in_file_manager(std::string_view path);

} // namespace show_in_folder
