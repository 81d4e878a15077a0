/*
 * Turns a subtitle file into cues. parse_subtitle reads the bytes, decode_subtitle_bytes makes
 * text of them, and parse_subtitle_text picks a reader and runs it. The extension is looked up in
 * the endings table first; when that gives no reader, by_content guesses from the text itself. The
 * frame rate is passed down the whole way, but only the bracketed reader takes it.
 */
#include <algorithm>

#include "base/encoding.hpp"
#include "base/endings.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "subtitles/files.hpp"
#include "subtitles/smi.hpp"
#include "subtitles/subcues.hpp"

namespace subcues {
namespace {

constexpr std::size_t kHeadScalars = 4096;

enum class Reader { Ass, Sami, Srt, Sbv, Lrc, Ttml, Bracketed };

// The readers by the names the endings table gives them.
struct ByName {
    std::string_view name;
    Reader reader;
};
constexpr ByName kReaders[] = {
    {"ass", Reader::Ass}, {"sami", Reader::Sami}, {"srt", Reader::Srt},
    {"sbv", Reader::Sbv}, {"lrc", Reader::Lrc},   {"ttml", Reader::Ttml},
};

constexpr std::optional<Reader> reader_for(std::string_view lower_extension) {
    const auto row = endings::find(lower_extension);
    if (!row)
        return std::nullopt;
    for (const auto& entry : kReaders)
        if (entry.name == row->reader)
            return entry.reader;
    return std::nullopt;
}

// A reader the table names that no row above answers would send its files to the content
// sniffing in silence.
static_assert(std::ranges::all_of(endings::kTable, [](const endings::Ending& row) {
    return row.reader.empty() || reader_for(row.name).has_value();
}));

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// The first test that hits wins, so their order matters. Marker words may stand anywhere in the
// lower-cased head, while the two bracket tests look at the first character after leading white
// space.
Reader by_content(std::string_view text) {
    std::string head = text::ascii_lower(unicode::prefix_chars(text, kHeadScalars));
    if (contains(head, "<tt") && contains(head, "ttml"))
        return Reader::Ttml;
    std::string_view body = text::trim_start(text);
    if (body.starts_with('{'))
        return Reader::Bracketed;
    // An arrow in the head points to timing lines, so a text that merely opens with a bracketed
    // word, such as [music], is not taken for a bracketed format.
    if (body.starts_with('[') && !contains(head, "-->"))
        return Reader::Bracketed;
    if (contains(head, "[script info]") || contains(head, "[events]"))
        return Reader::Ass;
    if (contains(head, "<sami") || contains(head, "<sync"))
        return Reader::Sami;
    // Text without a known marker, empty text included, goes to the SRT reader.
    return Reader::Srt;
}

Cues run(Reader reader, std::string_view text, double fps) {
    switch (reader) {
    case Reader::Ass:
        return parse_ass(text);
    case Reader::Sami:
        return parse_sami(text);
    case Reader::Srt:
        return finish_cues(parse_srt(text));
    case Reader::Sbv:
        return parse_sbv(text);
    case Reader::Lrc:
        return parse_lrc(text);
    case Reader::Ttml:
        return parse_ttml(text);
    case Reader::Bracketed:
        return parse_bracketed(text, fps);
    }
    return {};
}

} // namespace

std::string decode_subtitle_bytes(std::string_view bytes,
                                  std::optional<std::string_view> codepage) {
    // A byte-order mark outranks the code page the caller asks for. Without one, a label that
    // encoding::for_label does not know falls through to detection, just as "auto" does.
    bool has_bom = bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") ||
                   bytes.starts_with("\xFE\xFF");
    if (!has_bom && codepage && *codepage != "auto")
        if (auto encoding = encoding::for_label(*codepage))
            return encoding::decode(*encoding, bytes);
    return smi::decode_text(bytes);
}

Cues parse_subtitle_text(std::string_view text, std::optional<std::string> extension, double fps) {
    if (extension && encoding::is_utf8(*extension)) {
        // A known extension settles the reader even when that reader then finds no cues; the
        // content is not tried as a second guess.
        if (auto reader = reader_for(text::ascii_lower(*extension)))
            return run(*reader, text, fps);
    }
    return run(by_content(text), text, fps);
}

std::expected<Cues, std::string> parse_subtitle(const std::filesystem::path& path,
                                                std::optional<std::string_view> codepage,
                                                double fps) {
    auto bytes = subfiles::read_bounded(path);
    if (!bytes) {
        // Only the first kind wraps the system's text in a localized message; a file over the size
        // limit gets a fixed one, and a failed read passes the system's text on as it is.
        switch (bytes.error().kind) {
        case subfiles::ReadFailure::Metadata:
            return std::unexpected(
                i18n::localize_with(i18n::msg::subtitles::cant_open, bytes.error().system_text));
        case subfiles::ReadFailure::TooLarge:
            return std::unexpected(i18n::localize(i18n::msg::subtitles::too_large));
        case subfiles::ReadFailure::Read:
            return std::unexpected(bytes.error().system_text);
        }
    }
    std::string text = decode_subtitle_bytes(*bytes, codepage);
    return parse_subtitle_text(text, subfiles::extension(path.string()), fps);
}

} // namespace subcues
