/*
 * Parses the text of several subtitle formats into one list of cues with times in seconds. A
 * parser finds the times and the raw text, and add_cue cleans the text and stores the cue; LRC
 * stores its own, since its lines can be shared. Lines that do not fit the format are skipped, so
 * a damaged file gives fewer cues, not an error. ASS, SBV, SAMI and bracketed cues end in
 * finish_cues, which sorts them and drops repeats. Bracketed text that gives no cue is tried as
 * LRC.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "subtitles/lines.hpp"
#include "subtitles/smi.hpp"
#include "subtitles/subcues.hpp"

namespace subcues {
namespace {

// Seconds shown when the text gives no end: a bracketed line with one number, or the last LRC
// entry.
constexpr double kDefaultDuration = 5.0;
// Used for '{' lines when the caller's rate is not finite or not above 1, until a rate line in the
// file replaces it.
constexpr double kDefaultFrameRate = 23.976;

// The shared way into the list. Past kMaxCues further cues are dropped silently, before the cost
// of cleaning them; text that is empty once its markup is gone adds no cue.
void add_cue(Cues& cues, double start, double end, std::string_view raw) {
    if (cues.size() >= kMaxCues)
        return;
    std::string text = clean_text(raw);
    if (text.empty())
        return;
    cues.push_back({start, clamp_end(start, end), std::move(text)});
}

// In ASS these tags switch to drawing mode, where the text is shape coordinates, not words. One
// tag anywhere marks the whole text; \pos does not match.
bool is_drawing(std::string_view text) {
    return text.find("\\p1") != std::string_view::npos ||
           text.find("\\p2") != std::string_view::npos ||
           text.find("\\p4") != std::string_view::npos;
}

// The last field keeps the remaining commas: "1,2,Hello, you" with a maximum of 3 gives "1", "2"
// and "Hello, you". Fewer commas give fewer fields, and a maximum of 0 gives none. The views point
// into the caller's text.
std::vector<std::string_view> split_fields(std::string_view rest, std::size_t max_fields) {
    std::vector<std::string_view> fields;
    while (fields.size() + 1 < max_fields) {
        std::size_t comma = rest.find(',');
        if (comma == std::string_view::npos)
            break;
        fields.push_back(rest.substr(0, comma));
        rest.remove_prefix(comma + 1);
    }
    if (max_fields > 0)
        fields.push_back(rest);
    return fields;
}

// The text without its brace blocks for which `drop` holds of their inside; a '{' that no '}'
// follows stays.
template <class Drop> std::string without_blocks(std::string_view text, Drop drop) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0;;) {
        std::size_t open = text.find('{', at);
        std::size_t close = open == std::string_view::npos ? open : text.find('}', open + 1);
        if (close == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        std::string_view inside = text.substr(open + 1, close - open - 1);
        // Copies the text before the block, and the block too when it is kept. With MicroDVD
        // codes, "{y:i}Hi {note}" gives "Hi {note}": the first block is dropped, the second copied
        // whole.
        out.append(text.substr(at, (drop(inside) ? open : close + 1) - at));
        at = close + 1;
    }
}

// Every brace block of an ASS text is an override block or a comment: neither is shown.
std::string without_ass_blocks(std::string_view text) {
    return without_blocks(text, [](std::string_view) { return true; });
}

// MicroDVD control codes such as {y:i} or {C:$0000FF}: a code letter and a colon.
std::string without_microdvd_codes(std::string_view text) {
    return without_blocks(text, [](std::string_view inside) {
        constexpr std::string_view kCodes = "cfhpsyCFHPSY";
        return inside.size() >= 2 && inside[1] == ':' &&
               kCodes.find(inside[0]) != std::string_view::npos;
    });
}

// False for an empty string, so a line without digits is never taken for a cue number.
bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

Cues parse_ass(std::string_view text) {
    // The column order used until a Format line in the events section replaces it.
    std::vector<std::string> columns = {"layer",   "start",   "end",     "style",  "name",
                                        "marginl", "marginr", "marginv", "effect", "text"};
    bool in_events = false;
    Cues cues;
    for (std::string_view line : split_lines(text)) {
        // Done before the trim and on each line, since a mark left in front of "[Events]" would
        // hide the section header.
        while (line.starts_with("\xEF\xBB\xBF"))
            line.remove_prefix(3);
        line = text::trim(line);
        if (line.empty())
            continue;
        if (line.front() == '[') {
            // Any other section header ends the events, so Format lines of the styles section do
            // not touch the columns.
            in_events = text::iequals_ascii(line, "[events]");
            continue;
        }
        if (!in_events)
            continue;
        if (text::istarts_with_ascii(line, "format:")) {
            columns.clear();
            for (auto field : split_fields(line.substr(7), std::string_view::npos))
                columns.push_back(text::ascii_lower(text::trim(field)));
            continue;
        }
        if (!text::istarts_with_ascii(line, "dialogue:"))
            continue;
        // Splitting at the column count keeps commas in the dialogue: with the ten default
        // columns, "Hi, there" stays one field as long as the text column is last.
        auto fields = split_fields(line.substr(9), columns.size());
        auto field = [&](std::string_view name) -> std::optional<std::string_view> {
            auto it = std::find(columns.begin(), columns.end(), name);
            auto index = static_cast<std::size_t>(it - columns.begin());
            // Covers both a column the Format line does not name and a dialogue line too short to
            // reach it.
            if (it == columns.end() || index >= fields.size())
                return std::nullopt;
            return fields[index];
        };
        auto start_field = field("start"), end_field = field("end"), text_field = field("text");
        if (!start_field || !end_field || !text_field)
            continue;
        auto start = parse_timestamp(text::trim(*start_field));
        auto end = parse_timestamp(text::trim(*end_field));
        // The drawing test needs the raw text: the tags it looks for sit in the blocks that
        // without_ass_blocks removes.
        if (!start || !end || is_drawing(*text_field))
            continue;
        add_cue(cues, *start, *end, without_ass_blocks(*text_field));
    }
    return finish_cues(std::move(cues));
}

namespace {

// The end of the timing line's text: up to the first white space.
std::optional<double> srt_end(std::string_view after) {
    if (after.empty())
        return std::nullopt;
    std::size_t k = 0;
    while (k < after.size()) {
        std::size_t next = k;
        if (text::is_unicode_space(unicode::next_char(after, next)))
            break;
        k = next;
    }
    return parse_timestamp(after.substr(0, k));
}

bool is_timing_line(std::string_view line) {
    return line.find("-->") != std::string_view::npos;
}

} // namespace

// Cues are found by their "-->" lines, not by their numbers, so missing or wrong numbers do no
// harm. Blank lines and numbers between cues are passed over by the outer loop.
Cues parse_srt(std::string_view text) {
    LineReader lines(text);
    Cues cues;
    // One cue per timing line at most: sized once, the list is never moved while it grows.
    std::size_t arrows = 0;
    for (auto at = text.find("-->"); at != std::string_view::npos && arrows < kMaxCues;
         at = text.find("-->", at + 3))
        ++arrows;
    cues.reserve(arrows);
    while (!lines.done()) {
        std::string_view line = lines.next();
        std::size_t arrow = line.find("-->");
        if (arrow == std::string_view::npos)
            continue;
        auto start = parse_timestamp(line.substr(0, arrow));
        auto end = srt_end(text::trim(line.substr(arrow + 3)));
        // The cue's text is the span of its lines in the file; clean_text drops the CRs.
        const std::size_t first = lines.offset();
        // before_last is where the body ended before its latest line, so that one line can be
        // taken back.
        std::size_t body_end = first, before_last = first;
        std::string_view last_line;
        bool at_timing = false;
        while (!lines.done()) {
            const std::string_view ahead = lines.peek();
            if (text::is_blank(ahead))
                break;
            // Only peeked at, so the outer loop still gets this line as the start of the next cue.
            if (is_timing_line(ahead)) {
                at_timing = true;
                break;
            }
            before_last = body_end;
            last_line = lines.next();
            // The end comes from the line's address within text, so the reader's lines must be
            // views into it, not copies. The line's own break is left out until another line
            // follows.
            body_end = static_cast<std::size_t>(last_line.data() - text.data()) + last_line.size();
        }
        // Without blank lines, a number just before the next timing line is that cue's.
        if (at_timing && body_end > first && all_digits(text::trim(last_line)))
            body_end = before_last;
        // Tested after the body is consumed, so a cue with a bad time is skipped together with its
        // text.
        if (start && end)
            add_cue(cues, *start, *end, text.substr(first, body_end - first));
    }
    return cues;
}

Cues parse_sbv(std::string_view text) {
    LineReader lines(text);
    Cues cues;
    while (!lines.done()) {
        std::string_view line = text::trim(lines.next());
        // Both times stand on one line with a comma between them, as in "0:00:01.000,0:00:03.500".
        // Other lines with a comma fail to parse as times and are skipped.
        std::size_t comma = line.find(',');
        if (comma == std::string_view::npos)
            continue;
        auto start = parse_timestamp(line.substr(0, comma));
        auto end = parse_timestamp(line.substr(comma + 1));
        if (!start || !end)
            continue;
        const std::size_t first = lines.offset();
        std::size_t body_end = first;
        while (!lines.done() && !text::is_blank(lines.peek())) {
            auto body = lines.next();
            body_end = static_cast<std::size_t>(body.data() - text.data()) + body.size();
        }
        add_cue(cues, *start, *end, text.substr(first, body_end - first));
    }
    return finish_cues(std::move(cues));
}

// A line may carry several time tags: "[00:10][00:20]La" stores the text once and two entries
// pointing at it. An entry ends where the next one in time begins, so the ends can be set only
// after sorting.
Cues parse_lrc(std::string_view text) {
    // Each line's text is kept once, however many time tags share it.
    struct Entry {
        double time;
        std::size_t line;
    };
    std::vector<std::string> texts;
    std::vector<Entry> entries;
    std::vector<double> times;
    for (std::string_view raw : split_lines(text)) {
        if (entries.size() >= kMaxCues)
            break;
        std::string_view rest = text::trim(raw);
        times.clear();
        while (!rest.empty() && rest.front() == '[' && entries.size() + times.size() < kMaxCues) {
            std::size_t close = rest.find(']', 1);
            if (close == std::string_view::npos)
                break;
            auto time = parse_timestamp(rest.substr(1, close - 1));
            // Tags such as "[ar:Name]" hold no time. In front they make the line useless; after a
            // valid time they stay in the text.
            if (!time)
                break;
            times.push_back(*time);
            rest.remove_prefix(close + 1);
        }
        if (times.empty())
            continue;
        // Empty text is stored too: its entry shows nothing but ends the line before it.
        texts.push_back(clean_text(text::trim(rest)));
        for (double t : times)
            entries.push_back({t, texts.size() - 1});
    }
    // Stable, so entries with the same time keep their order in the file.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.time < b.time; });
    // Every cue carries its own copy of a shared line, so the copies are what is bounded.
    std::size_t budget = max_cue_text(text.size());
    Cues cues;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        double end =
            k + 1 < entries.size() ? entries[k + 1].time : entries[k].time + kDefaultDuration;
        const std::string& cue_text = texts[entries[k].line];
        // With "[00:10]La" and "[00:15]", La runs from 10 to 15 and the second entry adds no cue.
        if (cue_text.empty())
            continue;
        // Ends the list instead of skipping one line; the cues already made are kept.
        if (cue_text.size() > budget)
            break;
        budget -= cue_text.size();
        cues.push_back({entries[k].time, clamp_end(entries[k].time, end), cue_text});
    }
    return cues;
}

// Reads one leading bracketed number and returns it with the rest of the line, so calls can be
// chained: "{100}{200}Hi" gives 100 and "{200}Hi", then 200 and "Hi".
std::optional<std::pair<double, std::string_view>> bracket_value(std::string_view line, char open,
                                                                 char close) {
    if (line.empty() || line.front() != open)
        return std::nullopt;
    std::size_t end = line.find(close, 1);
    if (end == std::string_view::npos)
        return std::nullopt;
    auto value = text::parse_decimal(text::trim(line.substr(1, end - 1)));
    if (!value)
        return std::nullopt;
    return std::pair{*value, line.substr(end + 1)};
}

Cues parse_bracketed(std::string_view text, double fps) {
    // Comparisons with NaN are false and infinity is not finite, so neither reaches the division
    // below.
    double frame_rate = std::isfinite(fps) && fps > 1 ? fps : kDefaultFrameRate;
    Cues cues;
    for (std::string_view raw : split_lines(text)) {
        std::string_view line = text::trim(raw);
        if (line.empty() || (line.front() != '{' && line.front() != '['))
            continue;
        bool micro_dvd = line.front() == '{';
        char open = micro_dvd ? '{' : '[', close = micro_dvd ? '}' : ']';
        auto first = bracket_value(line, open, close);
        if (!first)
            continue;
        auto second = bracket_value(first->second, open, close);
        std::string_view body = second ? second->second : first->second;
        // A first line such as "{1}{1}25" states the frame rate: it becomes 25 for the lines after
        // it and makes no cue. A value outside 1 to 200 leaves the line an ordinary cue.
        if (micro_dvd && second && first->first == 1 && second->first == 1) {
            auto rate = text::parse_decimal(text::trim(body));
            if (rate && *rate > 1 && *rate < 200) {
                frame_rate = *rate;
                continue;
            }
        }
        // Braces count frames, square brackets tenths of a second: "{250}{500}" at 25 frames is 10
        // to 20 s, "[100][130]" is 10 to 13 s.
        double scale = micro_dvd ? 1.0 / frame_rate : 0.1;
        double start = first->first * scale;
        double end = second && std::isfinite(second->first) ? second->first * scale
                                                            : start + kDefaultDuration;
        std::string cue_text;
        for (char c : micro_dvd ? without_microdvd_codes(body) : std::string(body)) {
            // '|' separates the lines of one cue; clean_text later trims them and drops empty
            // ones.
            if (c == '|')
                cue_text.push_back('\n');
            else if (c != '/')
                cue_text.push_back(c);
        }
        if (!std::isfinite(start))
            continue;
        add_cue(cues, start, end, cue_text);
    }
    cues = finish_cues(std::move(cues));
    // LRC lines also open with '[', so they arrive here but give no bracketed cues when their tags
    // are not plain numbers.
    return cues.empty() ? parse_lrc(text) : cues;
}

Cues parse_sami(std::string_view text) {
    Cues cues;
    // The cues of all classes go into one list, with milliseconds turned into seconds (1500 gives
    // 1.5). The classes come one after another, so finish_cues is needed to put them in time
    // order.
    for (const auto& smi_class : smi::parse_smi(text))
        for (const auto& cue : smi_class.cues)
            add_cue(cues, static_cast<double>(cue.start) / 1000.0,
                    static_cast<double>(cue.end) / 1000.0, cue.text);
    return finish_cues(std::move(cues));
}

} // namespace subcues
