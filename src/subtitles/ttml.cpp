/*
 * Turns timed-text XML into cues by searching the string for tags, without building a tree.
 * parse_ttml takes the tick and frame rates from the root tag, then visits the paragraphs in
 * order, reading times through xml_attr and parse_ttml_time and passing the content to clean_text.
 * Before each paragraph SpaceScope reads the markup since the previous one, so the white-space
 * mode in force is known when the content is folded. That scan keeps a position between calls, so
 * its ranges must move forward through the same text.
 */
#include <cmath>
#include <vector>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "subtitles/subcues.hpp"

namespace subcues {
namespace {

// Used when the root gives no usable rate; one tick is then 100 nanoseconds.
constexpr double kDefaultTickRate = 10'000'000;
constexpr double kDefaultFrameRate = 30;

// '/' is left out, so parse_ttml passes over "<p/>", which has no content or closing tag;
// names_scope tests for '/' separately.
bool is_tag_end(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '>';
}

// The scalar value that ends at byte `end` (exclusive).
char32_t scalar_before(std::string_view s, std::size_t end) {
    // `end` must be at least 1, or the subtraction wraps around; xml_attr skips a match at 0
    // before calling this.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    return unicode::next_char(s, start);
}

double rate_attr(std::string_view root, std::string_view name, double fallback) {
    auto value = xml_attr(root, name);
    if (!value)
        return fallback;
    auto number = text::parse_decimal(*value);
    // The test for a value above zero also turns away NaN, and keeps parse_ttml_time from dividing
    // by zero.
    return number && *number > 0 ? *number : fallback;
}

// Trimming after the unit is cut off lets "1.5 s" read as 1.5. The expression must be at least
// `unit_length` bytes long.
std::optional<double> unit_number(std::string_view expression, std::size_t unit_length) {
    return text::parse_decimal(text::trim(expression.substr(0, expression.size() - unit_length)));
}

bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A source line break and the white space around it read as one space, as the default
// xml:space has them; white space within a line stays as written.
std::string fold_source_lines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (!is_xml_space(s[i])) {
            out.push_back(s[i++]);
            continue;
        }
        // The whole run is measured before anything is written, since a line break may stand
        // anywhere in it. "one  \n   two" becomes "one two", while the two spaces in "one  two"
        // stay.
        std::size_t end = i;
        bool breaks = false;
        for (; end < s.size() && is_xml_space(s[end]); ++end)
            breaks = breaks || s[end] == '\n' || s[end] == '\r';
        if (breaks)
            out.push_back(' ');
        else
            out.append(s.substr(i, end - i));
        i = end;
    }
    return out;
}

// The tag's own xml:space: true for "preserve", false for "default", none otherwise.
std::optional<bool> own_space(std::string_view tag) {
    // A missing attribute compares unequal to both words, so it ends as none, like an unknown
    // value, and the caller's value_or then supplies the inherited mode.
    auto value = xml_attr(tag, "xml:space");
    if (value == "preserve")
        return true;
    if (value == "default")
        return false;
    return std::nullopt;
}

// The xml:space in force where the scan stands: the root's, then that of each open body and
// div element, innermost last.
class SpaceScope {
  public:
    // The root's entry lies at the bottom and pass does not pop it, so preserve() has an entry to
    // read at any time.
    explicit SpaceScope(std::string_view root) : preserve_{own_space(root).value_or(false)} {}

    bool preserve() const { return preserve_.back(); }

    // Takes in the body and div tags of text[from, to).
    void pass(std::string_view text, std::size_t from, std::size_t to) {
        for (std::size_t lt = text.find('<', from); lt < to; lt = text.find('<', lt + 1)) {
            std::string_view rest = text.substr(lt + 1);
            bool closing = rest.starts_with('/');
            if (closing)
                rest.remove_prefix(1);
            if (!names_scope(rest))
                continue;
            if (closing) {
                // A closing tag with no open partner must not remove the root's entry.
                if (preserve_.size() > 1)
                    preserve_.pop_back();
                continue;
            }
            std::size_t gt = first_gt(text, lt);
            if (gt == std::string_view::npos)
                return;
            std::string_view tag = text.substr(lt, gt - lt);
            // A self-closed element encloses nothing and gets no closing tag, so pushing it would
            // leave its mode in force too long. An element without its own xml:space repeats its
            // parent's mode, which keeps pushes and pops paired.
            if (!tag.ends_with('/'))
                preserve_.push_back(own_space(tag).value_or(preserve()));
        }
    }

  private:
    static bool names_scope(std::string_view rest) {
        // The character after the name is checked so that a longer name such as "divider" does not
        // count as a div.
        for (std::string_view name : {std::string_view("body"), std::string_view("div")})
            if (rest.starts_with(name) &&
                (rest.size() == name.size() || is_tag_end(rest[name.size()]) ||
                 rest[name.size()] == '/'))
                return true;
        return false;
    }
    // The first '>' at or after `from`, remembered: the scan only moves forward.
    std::size_t first_gt(std::string_view text, std::size_t from) {
        // A remembered position at or after `from` is still the first one, and npos means none
        // remains further on either. Without this, text lacking '>' would be searched to its end
        // for each tag.
        if (!gt_ || (*gt_ != std::string_view::npos && *gt_ < from))
            gt_ = text.find('>', from);
        return *gt_;
    }

    std::vector<bool> preserve_;
    // Empty until the first search; npos once no '>' is left.
    std::optional<std::size_t> gt_;
};

} // namespace

std::optional<std::string_view> xml_attr(std::string_view tag, std::string_view name) {
    // An empty name would match at every position.
    if (name.empty())
        return std::nullopt;
    for (std::size_t at = tag.find(name); at != std::string_view::npos;
         at = tag.find(name, at + 1)) {
        if (at == 0)
            continue;
        char32_t before = scalar_before(tag, at);
        // A colon is accepted so that "tickRate" finds "ttp:tickRate", whatever the prefix. Other
        // characters mean the match is the tail of a longer name, as "end" is in "append".
        if (!text::is_unicode_space(before) && before != ':')
            continue;
        std::string_view rest = text::trim_start(tag.substr(at + name.size()));
        // Rejects a name that merely begins with the one sought, as "duration" does for "dur".
        if (rest.empty() || rest.front() != '=')
            continue;
        rest = text::trim_start(rest.substr(1));
        if (rest.empty())
            return std::nullopt;
        char quote = rest.front();
        if (quote != '"' && quote != '\'')
            continue;
        std::size_t close = rest.find(quote, 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        // `rest` begins with the opening quote: for "5s" in quotes `close` is 3 and the two
        // characters between are returned, with entities left undecoded.
        return rest.substr(1, close - 1);
    }
    return std::nullopt;
}

std::optional<double> parse_ttml_time(double tick_rate, double frame_rate,
                                      std::string_view expression) {
    expression = text::trim(expression);
    // Has to come before the single-letter units, because "500ms" also ends in 's' and would leave
    // the unreadable number "500m". Here it gives 0.5.
    if (expression.size() >= 2 && expression.ends_with("ms")) {
        auto n = unit_number(expression, 2);
        return n ? std::optional(*n / 1000.0) : std::nullopt;
    }
    if (!expression.empty()) {
        struct Unit {
            char suffix;
            double scale; // seconds per unit; 0 for ticks
        };
        constexpr Unit kUnits[] = {{'h', 3600}, {'m', 60}, {'s', 1}, {'t', 0}};
        for (const auto& unit : kUnits) {
            if (expression.back() != unit.suffix)
                continue;
            auto n = unit_number(expression, 1);
            if (!n)
                return std::nullopt;
            // "1.5h" gives 5400 seconds, and "20000000t" at the default tick rate gives 2.
            return unit.scale == 0 ? *n / tick_rate : *n * unit.scale;
        }
    }
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t colon = expression.find(':', start);
        // For the last part `colon` is npos, and the huge length makes substr take all that
        // remains.
        parts.push_back(expression.substr(start, colon - start));
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    // Four parts mean that the last one counts frames: in "00:00:10:15" at 30 frames per second it
    // adds 0.5 seconds to the time of the first three.
    if (parts.size() == 4) {
        std::string clock =
            std::string(parts[0]) + ":" + std::string(parts[1]) + ":" + std::string(parts[2]);
        auto base = parse_timestamp(clock);
        auto frames = text::parse_decimal(parts[3]);
        if (!base || !frames)
            return std::nullopt;
        return *base + *frames / frame_rate;
    }
    return parse_timestamp(expression);
}

Cues parse_ttml(std::string_view text) {
    // Stays empty when there is no root tag; the attribute lookups then find nothing and the
    // defaults apply.
    std::string_view root;
    if (std::size_t tt = text.find("<tt"); tt != std::string_view::npos) {
        std::size_t gt = text.find('>', tt);
        root = text.substr(tt, gt == std::string_view::npos ? std::string_view::npos : gt - tt);
    }
    double tick_rate = rate_attr(root, "tickRate", kDefaultTickRate);
    double frame_rate = rate_attr(root, "frameRate", kDefaultFrameRate);
    auto time_of = [&](std::string_view tag, std::string_view name) -> std::optional<double> {
        auto value = xml_attr(tag, name);
        if (!value)
            return std::nullopt;
        auto t = parse_ttml_time(tick_rate, frame_rate, *value);
        // "inf" and "nan" read as numbers; a cue needs a time it can be placed at.
        return t && std::isfinite(*t) ? t : std::nullopt;
    };

    Cues cues;
    SpaceScope space(root);
    // `pos` is where the next paragraph is sought and `scanned` is how far SpaceScope has read.
    // Skipping a tag that only starts like a paragraph moves `pos` alone, so the markup around it
    // is still read for scopes.
    std::size_t pos = 0, scanned = 0;
    while (true) {
        std::size_t p = text.find("<p", pos);
        if (p == std::string_view::npos)
            break;
        if (p + 2 < text.size() && !is_tag_end(text[p + 2])) {
            pos = p + 2;
            continue;
        }
        space.pass(text, scanned, p);
        std::size_t gt = text.find('>', p);
        std::string_view tag =
            text.substr(p, gt == std::string_view::npos ? std::string_view::npos : gt - p);
        if (gt == std::string_view::npos)
            break;
        std::size_t close = text.find("</p>", gt);
        // With no closing tag the content runs to the end of the text, and the loop stops after
        // this paragraph.
        std::string_view content = text.substr(
            gt + 1, close == std::string_view::npos ? std::string_view::npos : close - gt - 1);
        pos = close;
        scanned = close;

        auto begin = time_of(tag, "begin");
        std::optional<double> end = time_of(tag, "end");
        // A readable end takes precedence over dur. Otherwise a begin of 10 seconds with a dur of
        // 2.5 ends at 12.5.
        if (!end && begin) {
            auto duration = time_of(tag, "dur");
            if (duration)
                end = *begin + *duration;
        }
        if (begin && end) {
            const bool preserve = own_space(tag).value_or(space.preserve());
            // Folding must come before the br tags are replaced, or it would turn the line breaks
            // they stand for into spaces.
            std::string body = preserve ? std::string(content) : fold_source_lines(content);
            body = text::replace_all(body, "<br/>", "\n");
            body = text::replace_all(body, "<br />", "\n");
            body = text::replace_all(body, "<tt:br/>", "\n");
            std::string cue_text = clean_text(body);
            // An end before the begin is raised to it, so 5 to 3 becomes a cue of zero length at
            // 5.
            if (!cue_text.empty())
                cues.push_back({*begin, *end > *begin ? *end : *begin, std::move(cue_text)});
        }
        if (close == std::string_view::npos)
            break;
    }
    return finish_cues(std::move(cues));
}

} // namespace subcues
