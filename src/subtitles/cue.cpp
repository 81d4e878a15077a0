#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "subtitles/subcues.hpp"

namespace subcues {
namespace {

constexpr std::size_t kMaxCueScalars = 600;

std::optional<double> decimal_part(std::string_view part) {
    return text::parse_decimal(text::trim(part));
}

// The first position at or after `from` of one of `chars`, remembered so that a run of
// look-aheads over the same stretch stays linear.
class NextOf {
  public:
    NextOf(std::string_view s, std::string_view chars) : s_(s), chars_(chars) {}
    std::size_t at_or_after(std::size_t from) {
        if (!valid_ || from > found_ || from < searched_from_) {
            found_ = s_.find_first_of(chars_, from);
            searched_from_ = from;
            valid_ = true;
        }
        return found_;
    }

  private:
    std::string_view s_, chars_;
    std::size_t found_ = 0, searched_from_ = 0;
    bool valid_ = false;
};

// One pass over the text removing tags, override blocks and escapes.
std::string strip_markup_pass(std::string_view s) {
    NextOf gt_or_lf(s, ">\n");
    NextOf brace(s, "}");
    // Whether a '>' follows `from` before the next LF.
    auto gt_on_line = [&](std::size_t from) {
        std::size_t at = gt_or_lf.at_or_after(from);
        return at != std::string_view::npos && s[at] == '>' ? at : std::string_view::npos;
    };

    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '\r') {
            ++i;
        } else if (c == '<' && gt_on_line(i + 1) != std::string_view::npos) {
            i = gt_on_line(i + 1) + 1;
        } else if (c == '{' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '*') &&
                   brace.at_or_after(i + 1) != std::string_view::npos) {
            i = brace.at_or_after(i + 1) + 1;
        } else if (c == '\\' && i + 1 < s.size() &&
                   (s[i + 1] == 'N' || s[i + 1] == 'n' || s[i + 1] == 'h')) {
            out.push_back(s[i + 1] == 'h' ? ' ' : '\n');
            i += 2;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

struct Entity {
    std::string_view from, to;
};
constexpr Entity kEntities[] = {{"&nbsp;", " "},  {"&lt;", "<"},  {"&gt;", ">"},
                                {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};

// One pass in place. The same as replacing each entity in turn: every replacement is one
// character that no entity contains, so no replacement can make another entity.
void decode_entities(std::string& s) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < s.size();) {
        const Entity* found = nullptr;
        if (s[i] == '&')
            for (const auto& entity : kEntities)
                if (std::string_view(s).substr(i).starts_with(entity.from)) {
                    found = &entity;
                    break;
                }
        if (found) {
            s[out++] = found->to[0];
            i += found->from.size();
        } else {
            s[out++] = s[i++];
        }
    }
    s.resize(out);
}

} // namespace

std::size_t max_cue_text(std::size_t input_bytes) {
    constexpr std::size_t kFloor = std::size_t{4} << 20;
    return std::max(input_bytes * 4, kFloor);
}

std::optional<double> parse_timestamp(std::string_view text) {
    text = text::trim(text);
    // At most three colon-separated parts; kept as views, no allocation per time stamp.
    std::array<std::string_view, 3> parts;
    std::size_t count = 0, start = 0;
    while (true) {
        std::size_t colon = text.find(':', start);
        if (count == parts.size())
            return std::nullopt;
        parts[count++] = text.substr(start, colon - start);
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    const std::string_view seconds_part = text::trim(parts[count - 1]);
    std::optional<double> total;
    char buffer[64];
    if (seconds_part.size() <= sizeof buffer) {
        std::ranges::replace_copy(seconds_part, buffer, ',', '.');
        total = text::parse_decimal(std::string_view(buffer, seconds_part.size()));
    } else {
        std::string seconds_text(seconds_part);
        std::ranges::replace(seconds_text, ',', '.');
        total = text::parse_decimal(seconds_text);
    }
    if (!total)
        return std::nullopt;
    constexpr double kScale[] = {60.0, 3600.0};
    for (std::size_t k = 0; k + 1 < count; ++k) {
        auto value = decimal_part(parts[count - 2 - k]);
        if (!value)
            return std::nullopt;
        *total += *value * kScale[k];
    }
    if (!std::isfinite(*total) || *total < 0)
        return std::nullopt;
    return *total == 0 ? 0.0 : *total;
}

std::string clean_text(std::string_view text) {
    std::string s = strip_markup_pass(text);
    // Every entity starts with '&'; most cues have none.
    if (s.find('&') != std::string::npos)
        decode_entities(s);
    // Lines trimmed, empty ones dropped, joined by LF: compacted in place.
    std::size_t out = 0, start = 0;
    while (start <= s.size()) {
        std::size_t lf = s.find('\n', start);
        const std::size_t stop = lf == std::string::npos ? s.size() : lf;
        std::string_view line = text::trim(std::string_view(s).substr(start, stop - start));
        if (!line.empty()) {
            if (out > 0)
                s[out++] = '\n';
            const auto from = static_cast<std::size_t>(line.data() - s.data());
            std::memmove(s.data() + out, s.data() + from, line.size());
            out += line.size();
        }
        if (lf == std::string::npos)
            break;
        start = lf + 1;
    }
    s.resize(out);
    if (unicode::char_count(s) > kMaxCueScalars) {
        s.resize(unicode::prefix_chars(s, kMaxCueScalars).size());
        s.append("\xE2\x80\xA6");
    }
    return s;
}

Cues finish_cues(Cues cues) {
    if (cues.size() < 2)
        return cues;
    auto total_less = [](double a, double b) {
        // The total order of doubles: -0 before +0, NaN by sign at the ends.
        auto key = [](double v) {
            auto bits = std::bit_cast<std::int64_t>(v);
            return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
        };
        return key(a) < key(b);
    };
    const auto before = [&](const Cue& a, const Cue& b) {
        if (total_less(a.start, b.start))
            return true;
        if (total_less(b.start, a.start))
            return false;
        return total_less(a.end, b.end);
    };
    // Most files are in order already; the sort's buffer and moves are then saved.
    if (!std::is_sorted(cues.begin(), cues.end(), before))
        std::stable_sort(cues.begin(), cues.end(), before);
    // Duplicates go in place: no second table of a file's cues.
    std::size_t kept = 0;
    for (std::size_t k = 0; k < cues.size(); ++k) {
        if (kept > 0) {
            const Cue& last = cues[kept - 1];
            if (std::abs(cues[k].start - last.start) < 0.001 &&
                std::abs(cues[k].end - last.end) < 0.001 && cues[k].text == last.text)
                continue;
        }
        if (kept != k)
            cues[kept] = std::move(cues[k]);
        ++kept;
    }
    cues.resize(kept);
    return cues;
}

nlohmann::ordered_json to_json(const Cues& cues) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& cue : cues) {
        array.push_back({{"start", cue.start}, {"end", cue.end}, {"text", cue.text}});
    }
    return array;
}

} // namespace subcues
