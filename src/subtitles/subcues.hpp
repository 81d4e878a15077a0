#pragma once
// Subtitle files into timed cues: the cue helpers, every text format's reader, the file
// reader, Matroska text tracks, the SRT writer and the subtitle commands.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace subcues {

struct Cue {
    double start = 0;
    double end = 0;
    std::string text; // lines separated by LF, no CR
    bool operator==(const Cue&) const = default;
};
using Cues = std::vector<Cue>;

// The page's cue records: keys start, end, text in that order.
nlohmann::ordered_json to_json(const Cues& cues);

// Bounds no real subtitle file comes near: what a crafted file may make the readers hold.
inline constexpr std::size_t kMaxCues = 1'000'000;
// The total cue text a file of `input_bytes` may yield (time tags sharing one line of text
// multiply it).
std::size_t max_cue_text(std::size_t input_bytes);

// Cue helpers.
std::optional<double> parse_timestamp(std::string_view text);
std::string clean_text(std::string_view text);
Cues finish_cues(Cues cues);

// Text helpers.
std::string percent_decode(std::string_view text);
std::optional<std::string> file_url_to_path(std::string_view text);
std::string media_base_name(std::string_view media);
// The stem cut at a character boundary so that it and `rest` more bytes fit in one file name
// (255 bytes).
std::string fitted_stem(std::string stem, std::size_t rest);

// Line-based formats.
Cues parse_ass(std::string_view text);
Cues parse_srt(std::string_view text);
Cues parse_sbv(std::string_view text);
Cues parse_lrc(std::string_view text);
Cues parse_bracketed(std::string_view text, double fps);
Cues parse_sami(std::string_view text);
std::optional<std::pair<double, std::string_view>> bracket_value(std::string_view line, char open,
                                                                 char close);

// Timed text.
Cues parse_ttml(std::string_view text);
std::optional<std::string_view> xml_attr(std::string_view tag, std::string_view name);
std::optional<double> parse_ttml_time(double tick_rate, double frame_rate,
                                      std::string_view expression);

// A subtitle file on disk; the failure is the text the page shows.
std::expected<Cues, std::string> parse_subtitle(const std::filesystem::path& path,
                                                std::optional<std::string_view> codepage,
                                                double fps);
// The decoded text of subtitle bytes: a byte-order mark, else a known code page, else
// UTF-8 or EUC-KR.
std::string decode_subtitle_bytes(std::string_view bytes, std::optional<std::string_view> codepage);
// Picks the reader by extension, else by content.
Cues parse_subtitle_text(std::string_view text, std::optional<std::string> extension, double fps);

// Matroska text tracks.
struct MkvStats {
    std::uint64_t bytes_read = 0; // bytes taken from the file, to show it is never read whole
};
std::expected<Cues, std::string> read_mkv_track(const std::filesystem::path& path,
                                                std::uint64_t track_number,
                                                MkvStats* stats = nullptr);
std::string block_text(std::string_view codec_id, std::string_view bytes);

// Timed-text conversion for the player.
std::string write_srt(std::size_t index, const Cue& cue);
std::expected<std::string, std::string> convert_to_srt(std::string_view path,
                                                       const std::filesystem::path& folder);
// The path the player should load for `path`: a converted SRT for timed text.
std::expected<std::string, std::string> prepare(std::string_view path,
                                                const std::filesystem::path& subs_dir);

// text_save's body: BOM, CR LF line ends, the atomic write.
std::expected<void, std::string> save_text(const std::filesystem::path& path,
                                           std::string_view text);

} // namespace subcues
