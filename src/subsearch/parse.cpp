/*
 * Breaks a media or release name into title, year, season and episode and builds a search query
 * from them. parse_name cleans out brackets, splits at white space and walks the lower-cased
 * words, pulling the end of the title back to the earliest mark it meets; the year is sought last,
 * within what remains. probe applies this to a media name and wraps the result as JSON.
 * release_tokens stands apart and cuts a string into lower-case pieces.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/names.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "subsearch/subsearch.hpp"
#include "subtitles/subcues.hpp"

namespace subsearch {
namespace {

constexpr auto RELEASE_TAGS = std::to_array<std::string_view>({
    "2160p",    "1080p",      "1080i",    "720p",    "576p",    "480p",     "4k",     "uhd",
    "hdr",      "hdr10",      "dv",       "bluray",  "blu-ray", "bdrip",    "brrip",  "bdremux",
    "remux",    "web",        "web-dl",   "webdl",   "webrip",  "hdtv",     "hdrip",  "dvdrip",
    "dvdscr",   "dvd",        "hdcam",    "cam",     "x264",    "x265",     "h264",   "h265",
    "hevc",     "avc",        "xvid",     "divx",    "10bit",   "8bit",     "aac",    "ac3",
    "dts",      "ddp",        "dd5",      "atmos",   "truehd",  "flac",     "proper", "repack",
    "internal", "limited",    "extended", "unrated", "uncut",   "complete", "multi",  "dual",
    "subbed",   "dubbed",     "nf",       "amzn",    "dsnp",    "hmax",     "atvp",   "korsub",
    "imax",     "remastered",
});
static_assert(RELEASE_TAGS.size() == 66);

bool all_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The table is lower-case and the match exact, so the caller has to lower-case the word first.
bool is_tag(std::string_view token) {
    return std::ranges::find(RELEASE_TAGS, token) != RELEASE_TAGS.end();
}

// Exactly four ASCII digits from 1900 to 2099.
std::optional<std::uint16_t> year_of(std::string_view s) {
    if (s.size() != 4 || !all_digits(s))
        return std::nullopt;
    // Cannot throw, since the string is known to be four digits.
    int value = std::stoi(std::string(s));
    if (value < 1900 || value > 2099)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool is_release_tag(std::string_view t) {
    if (is_tag(t))
        return true;
    // Covers heights the table lacks, such as "1440p". The minimum length keeps out "p" and "10p".
    if (t.size() >= 4 && t.back() == 'p' && all_digits(t.substr(0, t.size() - 1)))
        return true;
    if (t.size() == 6 && all_digits(t))
        return true;
    // A tag before the first dash is enough: "x264-group" counts through its "x264".
    auto dash = t.find('-');
    return dash != std::string_view::npos && is_tag(t.substr(0, dash));
}

// Brackets out (a "(" group may give the year), "_" and "." as spaces.
std::string clean(std::string_view name, std::optional<std::uint16_t>& year) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        char closer = c == '(' ? ')' : c == '[' ? ']' : c == '{' ? '}' : '\0';
        if (closer) {
            auto end = name.find(closer, i + 1);
            // A bracket that is never closed takes the rest of the name, so "Film (2019" still
            // gives the year 2019 and the title "Film".
            std::string_view content = name.substr(
                i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
            // With several such groups the last one that holds a year wins.
            if (c == '(')
                if (auto y = year_of(text::trim(content)))
                    year = y;
            // The space keeps the words on either side apart: "Show[x]01" becomes "Show 01".
            out += ' ';
            i = end == std::string_view::npos ? name.size() : end;
            continue;
        }
        out += (c == '_' || c == '.') ? ' ' : c;
    }
    return out;
}

std::vector<std::string> split_white(std::string_view s) {
    std::vector<std::string> pieces;
    std::string current;
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t start = pos;
        // Moves pos past one whole character, so a space of several bytes also splits and no
        // character is cut in half.
        char32_t c = unicode::next_char(s, pos);
        if (text::is_unicode_space(c)) {
            if (!current.empty())
                pieces.push_back(std::exchange(current, {}));
        } else {
            current.append(s.substr(start, pos - start));
        }
    }
    if (!current.empty())
        pieces.push_back(std::move(current));
    return pieces;
}

struct SeasonForm {
    enum Kind { None, Season, Episode } kind = None;
    std::uint32_t season = 0, episode = 0;
};

// Reads a lower-case word: "s01e02" is season 1, episode 2, "s01" is a season alone, and "1x02"
// equals the first. Anything else is None, including words such as "season", where nothing stands
// between the "s" and the "e".
SeasonForm season_form(std::string_view t) {
    if (t.starts_with('s')) {
        std::string_view rest = t.substr(1);
        auto e = rest.find('e');
        std::string_view a = rest.substr(0, e);
        if (a.size() > 2)
            return {};
        auto sa = small_number(a);
        if (e == std::string_view::npos)
            return sa ? SeasonForm{SeasonForm::Season, *sa, 0} : SeasonForm{};
        std::string_view b = rest.substr(e + 1);
        // Of a double episode such as "s01e02e03" only the first number, 2, is kept.
        b = b.substr(0, b.find('e'));
        auto sb = small_number(b);
        return sa && sb ? SeasonForm{SeasonForm::Episode, *sa, *sb} : SeasonForm{};
    }
    auto x = t.find('x');
    // At most two characters before the "x" and at least two after it, which rules out "1920x1080"
    // and "2x4". "x264" fails below, as its season part is empty.
    if (x == std::string_view::npos || x > 2 || t.size() - x - 1 < 2)
        return {};
    auto sa = small_number(t.substr(0, x));
    auto sb = small_number(t.substr(x + 1));
    return sa && sb ? SeasonForm{SeasonForm::Episode, *sa, *sb} : SeasonForm{};
}

std::optional<std::uint32_t> episode_word(std::string_view t) {
    // Tested before the single "e", which would leave "p05" of "ep05" and find no number.
    if (t.size() >= 2 && t.starts_with("ep"))
        return small_number(t.substr(2));
    if (t.starts_with('e'))
        return small_number(t.substr(1));
    return std::nullopt;
}

std::string join_title(const std::vector<std::string>& tokens, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        // A dash standing alone is a separator and not part of the title; dashes inside a word
        // stay.
        if (tokens[i] == "-")
            continue;
        if (!out.empty())
            out += ' ';
        out += tokens[i];
    }
    return out;
}

std::string_view trim_title(std::string_view s) {
    // Repeats until nothing changes, because stripping a dash can expose white space that only
    // text::trim removes.
    for (;;) {
        std::string_view before = s;
        s = text::trim(s);
        while (!s.empty() && (s.front() == '-' || s.front() == ' '))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == '-' || s.back() == ' '))
            s.remove_suffix(1);
        if (s == before)
            return s;
    }
}

} // namespace

std::optional<std::uint32_t> small_number(std::string_view s) {
    // The limit of four digits keeps the conversion from overflowing or throwing. Leading zeros
    // are fine: "0012" is 12.
    if (s.empty() || s.size() > 4 || !all_digits(s))
        return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(std::string(s)));
}

Parsed parse_name(std::string_view name) {
    Parsed parsed;
    std::optional<std::uint16_t> bracket_year;
    auto tokens = split_white(clean(name, bracket_year));
    std::vector<std::string> lower;
    lower.reserve(tokens.size());
    for (const auto& t : tokens)
        lower.push_back(unicode::to_lower_full(t));

    // n is the number of leading words that make up the title. It only ever shrinks, so the
    // earliest mark wins even when a later word supplies the episode.
    std::size_t n = tokens.size();
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const std::string& t = lower[i];
        SeasonForm form = season_form(t);
        if (form.kind != SeasonForm::None) {
            // The first season stays. The walk goes on after a season alone, so "Show S02 - 05"
            // gives season 2, then episode 5 at the dash, and the title "Show".
            if (!parsed.season)
                parsed.season = form.season;
            n = std::min(n, i);
            if (form.kind == SeasonForm::Season)
                continue;
            parsed.episode = form.episode;
            break;
        }
        // The first word is never taken as an episode here, since that would leave no title.
        if (auto e = episode_word(t); e && i != 0) {
            parsed.episode = e;
            n = std::min(n, i);
            break;
        }
        if (t == "-" && i != 0 && i + 1 < lower.size()) {
            // Numbers from 2000 up are left for the year search: "Film - 2019" has no episode, the
            // year 2019 and the title "Film".
            if (auto e = small_number(lower[i + 1]); e && *e < 2000) {
                parsed.episode = e;
                n = std::min(n, i);
                break;
            }
        }
        if (i == 0)
            continue;
        if (is_release_tag(t))
            n = std::min(n, i);
    }

    parsed.year = bracket_year;
    if (!bracket_year && n >= 2) {
        // Goes from right to left and stops before the first word, which may itself be the title:
        // "1917 2019 1080p" gives the title "1917" and the year 2019. With "2012 1080p" n is 1, so
        // "2012" stays the title.
        for (std::size_t j = n - 1; j >= 1; --j) {
            if (auto y = year_of(tokens[j])) {
                parsed.year = y;
                n = j;
                break;
            }
        }
    }
    parsed.title = std::string(trim_title(join_title(tokens, n)));
    // A name such as "S01E02" leaves no words for the title, so the whole name is used.
    if (parsed.title.empty())
        parsed.title = join_title(tokens, tokens.size());
    return parsed;
}

Ordered parsed_json(const Parsed& p) {
    auto opt = [](const auto& v) { return v ? Ordered(*v) : Ordered(nullptr); };
    return Ordered{{"title", p.title},
                   {"year", opt(p.year)},
                   {"season", opt(p.season)},
                   {"episode", opt(p.episode)}};
}

// An episode takes precedence over the year, and a season without an episode is left out. Season 1
// and episode 2 of "Show" give "Show S01E02".
std::string probe_query(const Parsed& p) {
    if (p.season && p.episode)
        return fmt::format("{} S{:02}E{:02}", p.title, *p.season, *p.episode);
    if (p.episode)
        return fmt::format("{} E{:02}", p.title, *p.episode);
    if (p.year)
        return fmt::format("{} ({})", p.title, *p.year);
    return p.title;
}

Ordered probe(std::string_view media) {
    Parsed parsed = parse_name(subcues::media_base_name(media));
    return Ordered{{"query", probe_query(parsed)},
                   {"parsed", parsed_json(parsed)},
                   {"local", subcues::file_url_to_path(media).has_value()}};
}

std::vector<std::string> release_tokens(std::string_view s) {
    std::vector<std::string> tokens;
    std::size_t piece = 0;
    auto flush = [&](std::size_t end) {
        // Counts bytes, not characters: a lone ASCII letter is dropped, while a single character
        // of two or more bytes is kept.
        if (end - piece >= 2)
            tokens.push_back(unicode::to_lower_full(s.substr(piece, end - piece)));
    };
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t start = pos;
        char32_t c = unicode::next_char(s, pos);
        if (!names::is_name_char(c)) {
            flush(start);
            piece = pos;
        }
    }
    // The last piece has no separator after it and would be lost without this call.
    flush(s.size());
    return tokens;
}

} // namespace subsearch
