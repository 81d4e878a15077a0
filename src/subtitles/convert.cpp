/*
 * Turns subtitles into SRT files and gives callers a path to use. prepare returns a path unchanged
 * unless its extension is xml, ttml or dfxp; those go through convert_to_srt, which parses the
 * file, creates the folder, writes the SRT there and returns the new path. The first step that
 * fails ends the work, and its error text is the result.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/hash.hpp"
#include "base/text.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "subtitles/files.hpp"
#include "subtitles/subcues.hpp"

namespace subcues {
namespace {

std::uint64_t to_millis(double seconds) {
    double ms = std::round(seconds * 1000.0);
    // Written as a negation so that NaN, for which any comparison is false, also gives 0.
    if (!(ms > 0))
        return 0;
    // As a double this literal is 2^64, one past the largest value; casting it would be undefined.
    if (ms >= 18446744073709551615.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

std::string srt_time(double seconds) {
    std::uint64_t ms = to_millis(seconds);
    // 3661.5 s is 3661500 ms and prints as 01:01:01,500. Hours are not wrapped, so 100 hours take
    // three digits.
    return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                       ms % 1000);
}

bool is_timed_text(std::string_view path) {
    auto ext = subfiles::extension(path);
    if (!ext)
        return false;
    std::string lower = text::ascii_lower(*ext);
    return lower == "xml" || lower == "ttml" || lower == "dfxp";
}

} // namespace

std::string write_srt(std::size_t index, const Cue& cue) {
    return fmt::format("{}\r\n{} --> {}\r\n{}\r\n\r\n", index + 1, srt_time(cue.start),
                       srt_time(cue.end), text::replace_all(cue.text, "\n", "\r\n"));
}

std::expected<std::string, std::string> convert_to_srt(std::string_view path,
                                                       const std::filesystem::path& folder) {
    auto cues = parse_subtitle(std::filesystem::path(path), std::nullopt, 0);
    if (!cues)
        return std::unexpected(cues.error());
    // Tested before the folder is made, so a file without cues leaves nothing on disk.
    if (cues->empty())
        return std::unexpected(i18n::localize(i18n::msg::subtitles::no_lines));
    if (auto made = subfiles::create_folder(folder); !made)
        return std::unexpected(made.error());
    // The hash covers the whole path, so files of one name in different folders stay apart.
    auto file = folder / fmt::format("{}-{}.srt", hash::fnv1a64_key(path), subfiles::stem(path));
    std::string srt;
    for (std::size_t k = 0; k < cues->size(); ++k)
        srt += write_srt(k, (*cues)[k]);
    if (auto written = subfiles::write_file(file, srt); !written)
        return std::unexpected(written.error());
    return file.string();
}

std::expected<std::string, std::string> prepare(std::string_view path,
                                                const std::filesystem::path& subs_dir) {
    if (!is_timed_text(path))
        return std::string(path);
    return convert_to_srt(path, subs_dir);
}

} // namespace subcues
