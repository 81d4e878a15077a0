#pragma once
// Screenshots: the current frame saved as a PNG by libmpv, and a PNG put on the clipboard.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mpv/instance.hpp"
#include "player/player.hpp"
#include "shell/app.hpp"

namespace shot {

namespace fs = std::filesystem;

// "screenshot-directory" when it holds more than white space, else the Pictures fallback.
fs::path screenshot_dir(const mpv::MpvInstance& mpv);
std::string clean_title(std::string_view title);
// "mm-ss" below an hour, else "h-mm-ss".
std::string position_text(double seconds);
// The file name's time stamp: local "%Y%m%d-%H%M%S" and three digits of milliseconds.
std::string stamp(std::chrono::system_clock::time_point when);
std::expected<std::string, std::string> take_screenshot(mpv::InstanceRef mpv, std::string path);

struct Picture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba; // rows from the top, 4 bytes a pixel
};
// Decodes to 8-bit RGBA, samples read as sRGB (16-bit ones scaled, not gamma-converted); pictures
// above the size cap are refused.
std::expected<Picture, std::string> decode_png(const fs::path& path);
// Decodes the file and puts it on the clipboard (on the main thread).
std::expected<void, std::string> copy_to_clipboard(shell::App& app, const fs::path& path);

// True for an existing plain file whose extension is "png" in any case.
bool is_png_path(const fs::path& path);

// The commands' bodies: blocking work, run on the blocking pool.
std::expected<nlohmann::ordered_json, std::string>
screenshot_save(player::PlayerState& state, const std::string& title, double time);
std::expected<nlohmann::ordered_json, std::string> screenshot_copy(shell::App& app,
                                                                   const std::string& path);

} // namespace shot
