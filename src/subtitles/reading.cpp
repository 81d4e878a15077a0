#include "base/encoding.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "subtitles/files.hpp"
#include "subtitles/smi.hpp"
#include "subtitles/subcues.hpp"
#include "subtitles/text.hpp"

namespace subcues {
namespace {

constexpr std::size_t kHeadScalars = 4096;

enum class Reader { Ass, Sami, Srt, Sbv, Lrc, Ttml, Bracketed };

struct ByExtension {
    std::string_view extension;
    Reader reader;
};
constexpr ByExtension kByExtension[] = {
    {"ass", Reader::Ass}, {"ssa", Reader::Ass},  {"smi", Reader::Sami},   {"sami", Reader::Sami},
    {"srt", Reader::Srt}, {"vtt", Reader::Srt},  {"webvtt", Reader::Srt}, {"sbv", Reader::Sbv},
    {"lrc", Reader::Lrc}, {"xml", Reader::Ttml}, {"ttml", Reader::Ttml},  {"dfxp", Reader::Ttml},
};

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

Reader by_content(std::string_view text) {
    std::string head = utext::ascii_lower(text.substr(0, utext::prefix_bytes(text, kHeadScalars)));
    if (contains(head, "<tt") && contains(head, "ttml"))
        return Reader::Ttml;
    std::string_view body = utext::trim_start(text);
    if (body.starts_with('{'))
        return Reader::Bracketed;
    if (body.starts_with('[') && !contains(head, "-->"))
        return Reader::Bracketed;
    if (contains(head, "[script info]") || contains(head, "[events]"))
        return Reader::Ass;
    if (contains(head, "<sami") || contains(head, "<sync"))
        return Reader::Sami;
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
    bool has_bom = bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") ||
                   bytes.starts_with("\xFE\xFF");
    if (!has_bom && codepage && *codepage != "auto")
        if (auto encoding = encoding::for_label(*codepage))
            return encoding::decode(*encoding, bytes);
    return smi::decode_text(bytes);
}

Cues parse_subtitle_text(std::string_view text, std::optional<std::string> extension, double fps) {
    if (extension && encoding::is_utf8(*extension)) {
        std::string lower = utext::ascii_lower(*extension);
        for (const auto& entry : kByExtension)
            if (entry.extension == lower)
                return run(entry.reader, text, fps);
    }
    return run(by_content(text), text, fps);
}

std::expected<Cues, std::string> parse_subtitle(const std::filesystem::path& path,
                                                std::optional<std::string_view> codepage,
                                                double fps) {
    auto bytes = subfiles::read_bounded(path);
    if (!bytes) {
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
