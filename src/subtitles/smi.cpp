#include "subtitles/smi.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "history/hash.hpp"
#include "settings/i18n.hpp"
#include "store/store.hpp"
#include "subtitles/encoding.hpp"
#include "subtitles/files.hpp"
#include "subtitles/text.hpp"

namespace smi {
namespace {

constexpr std::uint64_t kLastCueMs = 5'000;

bool is_paragraph_end(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '>';
}

bool is_p(char c) {
    return c == 'p' || c == 'P';
}

// The tag from `at` to just after the first '>', or to the end.
std::size_t tag_end(std::string_view text, std::size_t at) {
    std::size_t gt = text.find('>', at);
    return gt == std::string_view::npos ? text.size() : gt + 1;
}

std::optional<std::uint64_t> parse_start(std::string_view value) {
    value = utext::trim(value);
    if (!value.empty() && value.front() == '+')
        value.remove_prefix(1);
    if (value.empty())
        return std::nullopt;
    std::uint64_t result = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        result = result * 10 + digit;
    }
    return result;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

struct Paragraph {
    std::string_view class_name;
    std::uint64_t start;
    std::string text;
};

// First opener ('<' then 'p' or 'P') at or after `from` in the block.
std::size_t find_opener(std::string_view block, std::size_t from) {
    for (std::size_t i = block.find('<', from); i != std::string_view::npos;
         i = block.find('<', i + 1))
        if (i + 2 <= block.size() && is_p(block[i + 1]))
            return i;
    return std::string_view::npos;
}

void read_block(std::string_view block, std::uint64_t start, std::vector<Paragraph>& out) {
    std::size_t before = out.size();
    std::size_t pos = 0;
    while (pos + 2 <= block.size()) {
        std::size_t i = find_opener(block, pos);
        if (i == std::string_view::npos)
            break;
        if (i + 2 < block.size() && !is_paragraph_end(block[i + 2])) {
            pos = i + 2;
            continue;
        }
        std::size_t h = tag_end(block, i);
        std::string_view tag = block.substr(i, h - i);
        auto class_name = tag_attr(tag, "class");
        std::size_t j = find_opener(block, h);
        if (j == std::string_view::npos)
            j = block.size();
        out.push_back({class_name ? *class_name : std::string_view("DEFAULT"), start,
                       clean_cue_text(block.substr(h, j - h))});
        pos = j;
    }
    if (out.size() == before)
        out.push_back({"DEFAULT", start, clean_cue_text(block)});
}

bool has_visible_text(std::string_view text) {
    return !utext::is_blank(strip_markup(text));
}

struct Prefix {
    std::string_view prefix, code;
};
constexpr Prefix kPrefixes[] = {{"KR", "ko"}, {"KO", "ko"}, {"EN", "en"},
                                {"US", "en"}, {"UK", "en"}, {"JP", "ja"},
                                {"JA", "ja"}, {"CN", "zh"}, {"ZH", "zh"}};

std::string script_language(const std::vector<SmiCue>& cues) {
    std::uint64_t hangul = 0, kana = 0, han = 0, latin = 0;
    for (const auto& cue : cues) {
        for (std::size_t i = 0; i < cue.text.size();) {
            char32_t c = utext::next(cue.text, i);
            if ((c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x1100 && c <= 0x11FF) ||
                (c >= 0x3130 && c <= 0x318F))
                ++hangul;
            else if (c >= 0x3040 && c <= 0x30FF)
                ++kana;
            else if (c >= 0x4E00 && c <= 0x9FFF)
                ++han;
            else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
                ++latin;
        }
    }
    if (hangul > 0 && 4 * hangul >= latin)
        return "ko";
    if (kana > 0)
        return "ja";
    if (han > latin)
        return "zh";
    return "en";
}

// Text runs between tags: line breaks vanish and the few entities decode.
std::string decode_run(std::string_view run) {
    std::string s;
    s.reserve(run.size());
    for (char c : run)
        if (c != '\r' && c != '\n')
            s.push_back(c);
    struct Entity {
        std::string_view from, to;
    };
    constexpr Entity kEntities[] = {{"&nbsp;", " "},  {"&NBSP;", " "}, {"&lt;", "<"}, {"&gt;", ">"},
                                    {"&quot;", "\""}, {"&#39;", "'"},  {"&amp;", "&"}};
    for (const auto& e : kEntities)
        s = utext::replace_all(s, e.from, e.to);
    return s;
}

bool usable_colour(std::string_view value) {
    return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return c == '#' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
               (c >= 'A' && c <= 'Z');
    });
}

std::string srt_time(std::uint64_t ms) {
    return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                       ms % 1000);
}

constexpr std::array<std::string_view, 3> kSimpleTags = {"b", "i", "u"};

class LineBuilder {
  public:
    void tag(std::string_view t) {
        std::string tl = utext::ascii_lower(t);
        std::size_t k = 0;
        while (k < tl.size() && tl[k] == '<')
            ++k;
        while (k < tl.size() && tl[k] == '/')
            ++k;
        std::size_t name_start = k;
        while (k < tl.size() && tl[k] >= 'a' && tl[k] <= 'z')
            ++k;
        std::string_view name = std::string_view(tl).substr(name_start, k - name_start);
        bool closing = tl.starts_with("</");
        bool simple = std::find(kSimpleTags.begin(), kSimpleTags.end(), name) != kSimpleTags.end();
        if (name == "br") {
            line_break();
        } else if (closing && (simple || name == "font")) {
            close(fmt::format("</{}>", name));
        } else if (!closing && simple) {
            std::string closer = fmt::format("</{}>", name);
            if (std::find(stack_.begin(), stack_.end(), closer) != stack_.end())
                return;
            line_ += fmt::format("<{}>", name);
            stack_.push_back(closer);
        } else if (!closing && name == "font") {
            auto colour = tag_attr(t, "color");
            if (!colour)
                return;
            std::string_view value = utext::trim(*colour);
            if (!usable_colour(value))
                return;
            line_ += fmt::format("<font color=\"{}\">", value);
            stack_.push_back("</font>");
        }
    }
    void text(std::string_view run) { line_ += decode_run(run); }
    std::string finish() {
        close_all();
        lines_.push_back(std::move(line_));
        std::string out;
        for (const auto& line : lines_) {
            std::string_view trimmed = utext::trim(line);
            if (!has_visible_text(trimmed))
                continue;
            if (!out.empty())
                out.push_back('\n');
            out.append(trimmed);
        }
        return out;
    }

  private:
    void close_all() {
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
            line_ += *it;
    }
    void close(const std::string& closer) {
        auto it = std::find(stack_.rbegin(), stack_.rend(), closer);
        if (it == stack_.rend())
            return;
        std::size_t keep = stack_.size() - static_cast<std::size_t>(it - stack_.rbegin()) - 1;
        for (std::size_t k = stack_.size(); k-- > keep;)
            line_ += stack_[k];
        stack_.resize(keep);
    }
    void line_break() {
        close_all();
        lines_.push_back(std::move(line_));
        line_.clear();
        std::vector<std::string> old = std::move(stack_);
        stack_.clear();
        // Bold, italic and underline carry over a break; font colours do not.
        for (const auto& closer : old) {
            if (closer == "</font>")
                continue;
            std::string opener = std::string("<").append(closer.substr(2));
            if (line_.find(opener) != std::string::npos)
                continue;
            line_ += opener;
            stack_.push_back(closer);
        }
    }

    std::string line_;
    std::vector<std::string> lines_;
    std::vector<std::string> stack_;
};

} // namespace

std::string decode_text(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return encoding::decode_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE"))
        return encoding::decode_utf16(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF"))
        return encoding::decode_utf16(bytes.substr(2), true);
    if (encoding::is_utf8(bytes))
        return std::string(bytes);
    return encoding::decode(encoding::Encoding::EucKr, bytes);
}

std::optional<std::size_t> find_ci(std::string_view text, std::string_view needle,
                                   std::size_t from) {
    if (needle.empty() || from >= text.size() || text.size() - from < needle.size())
        return std::nullopt;
    char first_lower = utext::ascii_lower(needle[0]);
    for (std::size_t p = from; p + needle.size() <= text.size(); ++p) {
        if (utext::ascii_lower(text[p]) != first_lower)
            continue;
        if (utext::iequals(text.substr(p, needle.size()), needle))
            return p;
    }
    return std::nullopt;
}

std::optional<std::string_view> tag_attr(std::string_view tag, std::string_view name) {
    auto at = find_ci(tag, name, 0);
    if (!at)
        return std::nullopt;
    std::string_view rest = utext::trim_start(tag.substr(*at + name.size()));
    if (rest.empty() || rest.front() != '=')
        return std::nullopt;
    rest = utext::trim_start(rest.substr(1));
    if (rest.empty())
        return std::nullopt;
    std::string_view value;
    if (rest.front() == '"' || rest.front() == '\'') {
        rest.remove_prefix(1);
        value = rest.substr(0, rest.find_first_of("\"'"));
    } else {
        std::size_t end = 0;
        while (end < rest.size()) {
            std::size_t next = end;
            char32_t c = utext::next(rest, next);
            if (c == '>' || utext::is_white_space(c))
                break;
            end = next;
        }
        value = rest.substr(0, end);
    }
    if (value.empty())
        return std::nullopt;
    return value;
}

std::string_view style_value(std::string_view rule, std::size_t from) {
    while (from < rule.size() && (rule[from] == ':' || rule[from] == ' '))
        ++from;
    if (from >= rule.size())
        return {};
    std::string_view rest = rule.substr(from);
    return utext::trim(rest.substr(0, rest.find(';')));
}

std::string strip_markup(std::string_view text) {
    std::string out;
    bool open = false;
    for (char c : text) {
        if (c == '<') {
            open = true;
        } else if (open) {
            if (c == '>')
                open = false;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string language_label(std::string_view code) {
    struct Label {
        std::string_view code, label;
    };
    constexpr Label kLabels[] = {
        {"ko", "한국어"}, {"en", "English"}, {"ja", "日本語"}, {"zh", "中文"}};
    for (const auto& l : kLabels)
        if (l.code == code)
            return std::string(l.label);
    return "자막";
}

std::pair<std::string, std::string>
class_language(std::string_view name, const std::vector<SmiCue>& cues, std::string_view style) {
    return class_language(name, cues, style_languages(style, {name}).front());
}

std::pair<std::string, std::string> class_language(std::string_view name,
                                                   const std::vector<SmiCue>& cues,
                                                   const StyleLanguage& from_style) {
    if (from_style)
        return *from_style;
    for (const auto& p : kPrefixes)
        if (utext::istarts_with(name, p.prefix))
            return {std::string(p.code), language_label(p.code)};
    std::string code = script_language(cues);
    return {code, language_label(code)};
}

std::string clean_cue_text(std::string_view raw) {
    LineBuilder builder;
    std::size_t i = 0;
    while (i < raw.size()) {
        if (raw[i] == '<') {
            std::size_t end = tag_end(raw, i);
            builder.tag(raw.substr(i, end - i));
            i = end;
        } else {
            std::size_t lt = raw.find('<', i);
            if (lt == std::string_view::npos)
                lt = raw.size();
            builder.text(raw.substr(i, lt - i));
            i = lt;
        }
    }
    return builder.finish();
}

void class_order(std::vector<SmiClass>& classes) {
    std::stable_sort(classes.begin(), classes.end(), [](const SmiClass& a, const SmiClass& b) {
        bool ka = a.lang == "ko", kb = b.lang == "ko";
        if (ka != kb)
            return ka;
        return a.cues.size() > b.cues.size();
    });
}

std::vector<SmiClass> parse_smi(std::string_view text) {
    std::string_view style;
    if (auto s = find_ci(text, "<style", 0)) {
        auto e = find_ci(text, "</style", *s);
        style = text.substr(*s, e ? *e - *s : std::string_view::npos);
    }
    std::vector<Paragraph> paragraphs;
    std::size_t y = 0;
    while (auto sync = find_ci(text, "<sync", y)) {
        std::size_t g = tag_end(text, *sync);
        auto start_attr = tag_attr(text.substr(*sync, g - *sync), "start");
        auto next = find_ci(text, "<sync", g);
        if (!next)
            next = find_ci(text, "</body", g);
        y = next ? *next : text.size();
        auto start = start_attr ? parse_start(*start_attr) : std::nullopt;
        if (start)
            read_block(text.substr(g, y - g), *start, paragraphs);
        if (!next)
            break;
    }

    std::stable_sort(paragraphs.begin(), paragraphs.end(),
                     [](const Paragraph& a, const Paragraph& b) {
                         if (a.class_name != b.class_name)
                             return a.class_name < b.class_name;
                         return a.start < b.start;
                     });
    std::vector<SmiClass> classes;
    for (std::size_t first = 0; first < paragraphs.size();) {
        std::size_t last = first;
        while (last < paragraphs.size() &&
               paragraphs[last].class_name == paragraphs[first].class_name)
            ++last;
        SmiClass smi_class;
        smi_class.name = std::string(paragraphs[first].class_name);
        for (std::size_t k = first; k < last; ++k) {
            const Paragraph& p = paragraphs[k];
            if (!has_visible_text(p.text))
                continue;
            std::uint64_t end =
                k + 1 < last ? paragraphs[k + 1].start : saturating_add(p.start, kLastCueMs);
            if (end <= p.start)
                continue;
            smi_class.cues.push_back({p.text, p.start, end});
        }
        if (!smi_class.cues.empty())
            classes.push_back(std::move(smi_class));
        first = last;
    }
    std::vector<std::string_view> names;
    for (const auto& c : classes)
        names.push_back(c.name);
    auto from_style = style_languages(style, names);
    for (std::size_t k = 0; k < classes.size(); ++k)
        std::tie(classes[k].lang, classes[k].label) =
            class_language(classes[k].name, classes[k].cues, from_style[k]);
    class_order(classes);
    return classes;
}

std::string write_srt(const std::vector<SmiCue>& cues) {
    std::string out;
    for (std::size_t k = 0; k < cues.size(); ++k)
        out += fmt::format("{}\r\n{} --> {}\r\n{}\r\n\r\n", k + 1, srt_time(cues[k].start),
                           srt_time(cues[k].end), utext::replace_all(cues[k].text, "\n", "\r\n"));
    return out;
}

std::vector<SmiCue> combine_pair(const SmiClass& a, const SmiClass& b) {
    std::vector<std::uint64_t> times;
    for (const auto* c : {&a, &b})
        for (const auto& cue : c->cues) {
            times.push_back(cue.start);
            times.push_back(cue.end);
        }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());

    // A class's cues never overlap and start in order, so one cursor per class finds the
    // cue showing at each boundary as the boundaries increase.
    struct Cursor {
        const std::vector<SmiCue>& cues;
        std::size_t next = 0;
        const SmiCue* at(std::uint64_t t) {
            while (next < cues.size() && cues[next].end <= t)
                ++next;
            if (next < cues.size() && cues[next].start <= t)
                return &cues[next];
            return nullptr;
        }
    };
    Cursor ca{a.cues}, cb{b.cues};
    std::vector<SmiCue> out;
    for (std::size_t i = 0; i + 1 < times.size(); ++i) {
        std::string text;
        for (auto* cursor : {&ca, &cb}) {
            const SmiCue* cue = cursor->at(times[i]);
            if (!cue || !has_visible_text(cue->text))
                continue;
            if (!text.empty())
                text.push_back('\n');
            text += cue->text;
        }
        if (text.empty())
            continue;
        if (!out.empty() && out.back().end == times[i] && out.back().text == text)
            out.back().end = times[i + 1];
        else
            out.push_back({std::move(text), times[i], times[i + 1]});
    }
    return out;
}

} // namespace smi
