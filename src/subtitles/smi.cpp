/*
 * Parses SAMI text into one cue list per language class, and writes or pairs those lists as SRT.
 * parse_smi cuts the text into sync blocks, read_block sorts each block's paragraphs by class, and
 * LineBuilder reduces their markup to a few marks. A paragraph carries only a start time, so ends
 * are worked out once a class's list is complete and sorted. Languages are then settled and the
 * classes put in order. combine_pair relies on the sorted, non-overlapping cues this produces.
 */
#include "subtitles/smi.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "i18n/i18n.hpp"
#include "store/store.hpp"
#include "subtitles/files.hpp"

namespace smi {
namespace {

// How long a class's last paragraph stays up, as no later paragraph gives it an end.
constexpr std::uint64_t kLastCueMs = 5'000;

// What may follow the letter p for the tag to be a paragraph; it keeps longer names such as pre or
// param out.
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

// Accepts decimal digits with white space around them and one leading plus. Values such as "-5",
// "1.5" or "100ms" give nothing, and the caller then skips the whole block.
std::optional<std::uint64_t> parse_start(std::string_view value) {
    value = text::trim(value);
    if (!value.empty() && value.front() == '+')
        value.remove_prefix(1);
    if (value.empty())
        return std::nullopt;
    std::uint64_t result = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With result at
        // 1844674407370955161, a next digit of 5 still fits and gives the maximum, while 6 is
        // refused.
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
    std::uint64_t start;
    std::string text;
};

// Paragraphs by class name in name order, each class's in file order.
using ClassParagraphs = std::map<std::string_view, std::vector<Paragraph>>;

// First opener ('<' then 'p' or 'P') at or after `from` in the block.
std::size_t find_opener(std::string_view block, std::size_t from) {
    for (std::size_t i = block.find('<', from); i != std::string_view::npos;
         i = block.find('<', i + 1))
        if (i + 2 <= block.size() && is_p(block[i + 1]))
            return i;
    return std::string_view::npos;
}

// Files the paragraphs of one sync block under their classes, all with the block's start time.
// Paragraphs with no text are stored too, because their start is what ends the cue before them.
void read_block(std::string_view block, std::uint64_t start, ClassParagraphs& out) {
    bool any = false;
    std::size_t pos = 0;
    while (pos + 2 <= block.size()) {
        std::size_t i = find_opener(block, pos);
        if (i == std::string_view::npos)
            break;
        // A longer tag name is no paragraph, so the search resumes after its first letter. An
        // opener cut off by the end of the block still counts.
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
        // The key is a view into the parsed text or a literal, so that text must outlive the map.
        // Names are compared exactly: classes differing only in letter case stay apart.
        out[class_name ? *class_name : std::string_view("DEFAULT")].push_back(
            {start, clean_cue_text(block.substr(h, j - h))});
        any = true;
        pos = j;
    }
    // A block without paragraph tags is one DEFAULT paragraph as a whole. An empty block counts as
    // well, and so ends the DEFAULT cue showing before it.
    if (!any)
        out["DEFAULT"].push_back({start, clean_cue_text(block)});
}

// The bytes strip_markup keeps, one at a time.
class OutsideMarkup {
  public:
    explicit OutsideMarkup(std::string_view text) : text_(text) {}
    std::optional<char> next() {
        // A '>' outside a tag is ordinary text and is kept. A '<' that is not closed hides
        // everything after it.
        while (at_ < text_.size()) {
            char c = text_[at_++];
            if (c == '<')
                open_ = true;
            else if (!open_)
                return c;
            else if (c == '>')
                open_ = false;
        }
        return std::nullopt;
    }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
    bool open_ = false;
};

// !is_blank(strip_markup(text)) without the copy: it reads the kept bytes only up to the
// first character that is not white space.
bool has_visible_text(std::string_view text) {
    OutsideMarkup kept(text);
    // Four bytes hold the longest UTF-8 sequence, so a character split by a tag is still decoded
    // whole.
    char window[4];
    std::size_t have = 0;
    for (;;) {
        for (std::optional<char> c; have < sizeof window && (c = kept.next());)
            window[have++] = *c;
        if (have == 0)
            return false;
        std::size_t used = 0;
        if (!text::is_unicode_space(unicode::next_char(std::string_view(window, have), used)))
            return true;
        // Bytes read beyond the decoded character move to the front for the next round. After a
        // three-byte space in a full window, one byte is left and three more are fetched.
        std::memmove(window, window + used, have - used);
        have -= used;
    }
}

struct Prefix {
    std::string_view prefix, code;
};
constexpr Prefix kPrefixes[] = {{"KR", "ko"}, {"KO", "ko"}, {"EN", "en"},
                                {"US", "en"}, {"UK", "en"}, {"JP", "ja"},
                                {"JA", "ja"}, {"CN", "zh"}, {"ZH", "zh"}};

// Guesses the language from the letters counted over all cues. Digits, punctuation and other
// scripts are not counted.
std::string script_language(const std::vector<SmiCue>& cues) {
    std::uint64_t hangul = 0, kana = 0, han = 0, latin = 0;
    for (const auto& cue : cues) {
        for (std::size_t i = 0; i < cue.text.size();) {
            char32_t c = unicode::next_char(cue.text, i);
            // Hangul syllables, then the conjoining and the compatibility letters.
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
    // Korean text may carry much Latin: 10 Hangul letters outweigh up to 40 Latin ones, but not
    // 41.
    if (hangul > 0 && 4 * hangul >= latin)
        return "ko";
    // Japanese mixes kana with Han characters, so a single kana decides before Han is weighed.
    if (kana > 0)
        return "ja";
    if (han > latin)
        return "zh";
    // Also the answer when no letters were counted at all.
    return "en";
}

// A text run between tags onto `out`: line breaks vanish and the few entities decode.
// Every entity starts with its only '&', so one left-to-right pass decodes as replacing each
// in turn would.
void append_run(std::string& out, std::string_view run, std::string& scratch) {
    // Line ends in the source are removed without a space in their place, so "a", a newline and
    // "b" become "ab"; only br tags break a line. The copy is made just for runs that contain one.
    if (run.find_first_of("\r\n") != std::string_view::npos) {
        scratch.clear();
        for (char c : run)
            if (c != '\r' && c != '\n')
                scratch.push_back(c);
        // The run now points into scratch, which must stay untouched until this call is done.
        run = scratch;
    }
    struct Entity {
        std::string_view from, to;
    };
    constexpr Entity kEntities[] = {{"&nbsp;", " "},  {"&NBSP;", " "}, {"&lt;", "<"}, {"&gt;", ">"},
                                    {"&quot;", "\""}, {"&#39;", "'"},  {"&amp;", "&"}};
    for (std::size_t i = 0; i < run.size();) {
        std::size_t amp = run.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(run.substr(i));
            break;
        }
        out.append(run.substr(i, amp - i));
        std::string_view rest = run.substr(amp);
        const auto* hit = std::find_if(std::begin(kEntities), std::end(kEntities),
                                       [&](const Entity& e) { return rest.starts_with(e.from); });
        // An ampersand that starts no listed entity is kept as text, as in "R&D", and the scan
        // moves on by one character.
        if (hit == std::end(kEntities)) {
            out.push_back('&');
            i = amp + 1;
        } else {
            out.append(hit->to);
            i = amp + hit->from.size();
        }
    }
}

// The value is put back between quotes in a rebuilt font tag, so quotes, spaces and angle brackets
// must not pass. "red" and "#FF0000" do; "rgb(1,2,3)" does not.
bool usable_colour(std::string_view value) {
    return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return c == '#' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
               (c >= 'A' && c <= 'Z');
    });
}

// 3723004 becomes 01:02:03,004. Hours do not wrap at a day and take a third digit from 100 on.
std::string srt_time(std::uint64_t ms) {
    return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                       ms % 1000);
}

// The marks a cue line keeps, each with the text that opens and closes it.
enum class Mark { Bold, Italic, Underline, Font };

struct MarkText {
    std::string_view name, opener, closer;
};
// Rows must stand in the order of Mark, because mark_text indexes by the enum value and mark_named
// casts the index back. The font opener is empty since tag() builds it with its colour.
constexpr MarkText kMarks[] = {
    {"b", "<b>", "</b>"}, {"i", "<i>", "</i>"}, {"u", "<u>", "</u>"}, {"font", "", "</font>"}};

const MarkText& mark_text(Mark m) {
    return kMarks[static_cast<std::size_t>(m)];
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The mark a tag name stands for, in any letter case.
std::optional<Mark> mark_named(std::string_view name) {
    for (std::size_t k = 0; k < std::size(kMarks); ++k)
        if (text::iequals_ascii(name, kMarks[k].name))
            return static_cast<Mark>(k);
    return std::nullopt;
}

// Builds the cleaned text of one cue. line_ is the line in progress, stack_ the marks open in it
// from outermost to innermost, and out_ the lines already finished. finish() moves out_ away, so a
// builder serves one cue.
class LineBuilder {
  public:
    void tag(std::string_view t) {
        std::size_t k = 0;
        while (k < t.size() && t[k] == '<')
            ++k;
        while (k < t.size() && t[k] == '/')
            ++k;
        std::size_t name_start = k;
        while (k < t.size() && is_ascii_letter(t[k]))
            ++k;
        std::string_view name = t.substr(name_start, k - name_start);
        bool closing = t.starts_with("</");
        // Opening, closing and self-closing forms of br all break the line.
        if (text::iequals_ascii(name, "br")) {
            line_break();
            return;
        }
        auto mark = mark_named(name);
        // Tags that stand for no mark vanish, while the text around them stays.
        if (!mark)
            return;
        if (closing) {
            close(*mark);
        } else if (*mark != Mark::Font) {
            // A mark already open is not opened again, so a single closer ends it.
            if (std::find(stack_.begin(), stack_.end(), *mark) != stack_.end())
                return;
            line_ += mark_text(*mark).opener;
            stack_.push_back(*mark);
        } else {
            auto colour = tag_attr(t, "color");
            if (!colour)
                return;
            std::string_view value = text::trim(*colour);
            // A font tag is worth keeping only for its colour; without a usable one it is dropped
            // and nothing goes on the stack.
            if (!usable_colour(value))
                return;
            line_.append("<font color=\"").append(value).append("\">");
            stack_.push_back(Mark::Font);
        }
    }
    void text(std::string_view run) { append_run(line_, run, scratch_); }
    std::string finish() {
        close_all();
        end_line();
        return std::move(out_);
    }

  private:
    // Writes the closers, innermost first, but leaves stack_ as it is: line_break needs it to
    // reopen the marks on the next line.
    void close_all() {
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
            line_ += mark_text(*it).closer;
    }
    void close(Mark mark) {
        auto it = std::find(stack_.rbegin(), stack_.rend(), mark);
        // A closer with no matching opener is ignored.
        if (it == stack_.rend())
            return;
        // Marks opened inside the closed one end with it, which keeps the output well nested. With
        // bold, italic and underline open, closing italic gives keep = 3 - 1 - 1 = 1: underline
        // and italic are closed and bold remains.
        std::size_t keep = stack_.size() - static_cast<std::size_t>(it - stack_.rbegin()) - 1;
        for (std::size_t k = stack_.size(); k-- > keep;)
            line_ += mark_text(stack_[k]).closer;
        stack_.resize(keep);
    }
    // The finished line joins the text when anything in it shows.
    void end_line() {
        // Lines with nothing but marks or white space are left out, so the result has no blank
        // lines, which in SRT would end the cue early.
        std::string_view trimmed = text::trim(line_);
        if (!has_visible_text(trimmed))
            return;
        if (!out_.empty())
            out_.push_back('\n');
        out_.append(trimmed);
    }
    void line_break() {
        // The closers must be in line_ before end_line copies it, and line_ must be empty before
        // the carried marks are reopened.
        close_all();
        end_line();
        line_.clear();
        // Bold, italic and underline carry over a break; font colours do not.
        std::erase(stack_, Mark::Font);
        for (Mark m : stack_)
            line_ += mark_text(m).opener;
    }

    std::string line_;
    std::string out_;
    std::string scratch_;
    std::vector<Mark> stack_;
};

} // namespace

std::string decode_text(std::string_view bytes) {
    return encoding::decode_unlabelled(bytes);
}

// Finds the needle from `from` on, ignoring ASCII letter case. An empty needle is not found
// anywhere.
std::optional<std::size_t> find_ci(std::string_view text, std::string_view needle,
                                   std::size_t from) {
    // The subtraction is reached only once `from` is known to lie inside the text, so it cannot
    // wrap.
    if (needle.empty() || from >= text.size() || text.size() - from < needle.size())
        return std::nullopt;
    char first_lower = text::ascii_lower(needle[0]);
    if (first_lower == needle[0] && (first_lower < 'a' || first_lower > 'z')) {
        // A first character without case: memchr finds the candidates.
        for (std::size_t p = text.find(needle[0], from);
             p != std::string_view::npos && p + needle.size() <= text.size();
             p = text.find(needle[0], p + 1))
            if (text::iequals_ascii(text.substr(p, needle.size()), needle))
                return p;
        return std::nullopt;
    }
    // The first character is a letter that may stand in either case, so each position is tested,
    // with the cheap one-character check first.
    for (std::size_t p = from; p + needle.size() <= text.size(); ++p) {
        if (text::ascii_lower(text[p]) != first_lower)
            continue;
        if (text::iequals_ascii(text.substr(p, needle.size()), needle))
            return p;
    }
    return std::nullopt;
}

// Gives the value as a view into the tag. The first place where the name occurs decides: if no '='
// follows it there, the answer is none. An empty value counts as absent.
std::optional<std::string_view> tag_attr(std::string_view tag, std::string_view name) {
    auto at = find_ci(tag, name, 0);
    if (!at)
        return std::nullopt;
    std::string_view rest = text::trim_start(tag.substr(*at + name.size()));
    if (rest.empty() || rest.front() != '=')
        return std::nullopt;
    rest = text::trim_start(rest.substr(1));
    if (rest.empty())
        return std::nullopt;
    std::string_view value;
    if (rest.front() == '"' || rest.front() == '\'') {
        rest.remove_prefix(1);
        value = rest.substr(0, rest.find_first_of("\"'"));
    } else {
        std::size_t end = 0;
        // Unquoted values are read by whole characters, so a multi-byte space ends the value
        // without leaving part of itself in it.
        while (end < rest.size()) {
            std::size_t next = end;
            char32_t c = unicode::next_char(rest, next);
            if (c == '>' || text::is_unicode_space(c))
                break;
            end = next;
        }
        value = rest.substr(0, end);
    }
    if (value.empty())
        return std::nullopt;
    return value;
}

// Expects `from` just after the property name. In "Name:English; lang:en-US" with `from` at 4, the
// colon is skipped and the value ends at the semicolon, giving "English".
std::string_view style_value(std::string_view rule, std::size_t from) {
    while (from < rule.size() && (rule[from] == ':' || rule[from] == ' '))
        ++from;
    if (from >= rule.size())
        return {};
    std::string_view rest = rule.substr(from);
    return text::trim(rest.substr(0, rest.find(';')));
}

// Applies the same rule as OutsideMarkup, so a change to one needs the same change in the other.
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
    // One name goes in, and front() relies on one entry coming back for it.
    return class_language(name, cues, style_languages(style, {name}).front());
}

// The style rule decides first, then the start of the class name, as in "KRCC" for Korean, and the
// letters of the cues only when both are silent.
std::pair<std::string, std::string> class_language(std::string_view name,
                                                   const std::vector<SmiCue>& cues,
                                                   const StyleLanguage& from_style) {
    if (from_style)
        return *from_style;
    for (const auto& p : kPrefixes)
        if (text::istarts_with_ascii(name, p.prefix))
            return {std::string(p.code), language_label(p.code)};
    std::string code = script_language(cues);
    return {code, language_label(code)};
}

// Hands tags and the text between them to the builder in turn. Both branches move i forward, so
// the loop ends; a '<' without its '>' takes the rest of the text as one tag.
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

// Korean classes come first, then those with more cues. Callers that take the first classes depend
// on this order; ties keep the order they came in, which from parse_smi is by name.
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
        // Without a closing tag the style block runs to the end of the text, and without an
        // opening one it stays empty.
        style = text.substr(*s, e ? *e - *s : std::string_view::npos);
    }
    ClassParagraphs paragraphs;
    std::size_t y = 0;
    while (auto sync = find_ci(text, "<sync", y)) {
        std::size_t g = tag_end(text, *sync);
        auto start_attr = tag_attr(text.substr(*sync, g - *sync), "start");
        auto next = find_ci(text, "<sync", g);
        // The last block stops at the end of the body, so what follows is not read as cue text.
        if (!next)
            next = find_ci(text, "</body", g);
        y = next ? *next : text.size();
        auto start = start_attr ? parse_start(*start_attr) : std::nullopt;
        // A block without a readable start is passed over, and the cue before it runs on to the
        // next paragraph that has one.
        if (start)
            read_block(text.substr(g, y - g), *start, paragraphs);
        if (!next)
            break;
    }

    std::vector<SmiClass> classes;
    // Each class's paragraphs are let go once its cues are made.
    while (!paragraphs.empty()) {
        auto node = paragraphs.extract(paragraphs.begin());
        // The view points into the parsed text, so it does not depend on the node.
        std::string_view name = node.key();
        auto& list = node.mapped();
        auto by_start = [](const Paragraph& a, const Paragraph& b) { return a.start < b.start; };
        // Blocks may be out of time order in the file. The stable sort keeps paragraphs with equal
        // starts in file order.
        if (!std::is_sorted(list.begin(), list.end(), by_start))
            std::stable_sort(list.begin(), list.end(), by_start);
        SmiClass smi_class;
        smi_class.name = std::string(name);
        for (std::size_t k = 0; k < list.size(); ++k) {
            Paragraph& p = list[k];
            if (!has_visible_text(p.text))
                continue;
            // The next paragraph of the class ends this one, even if it is blank. Text at 1000, a
            // blank at 3000 and text at 5000 give cues 1000 to 3000 and 5000 to 10000.
            std::uint64_t end =
                k + 1 < list.size() ? list[k + 1].start : saturating_add(p.start, kLastCueMs);
            // Of paragraphs sharing a start, all but the last have no length and are dropped. This
            // also keeps each cue's end after its start.
            if (end <= p.start)
                continue;
            smi_class.cues.push_back({std::move(p.text), p.start, end});
        }
        // A returned class therefore has at least one cue.
        if (!smi_class.cues.empty())
            classes.push_back(std::move(smi_class));
    }
    // The names are views into the class strings and from_style matches classes by index, so
    // classes must not grow or be reordered until the languages are set; class_order has to come
    // last.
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

// Numbers cues from 1 and uses CRLF throughout, line breaks inside a cue included. No cues give an
// empty string.
std::string write_srt(const std::vector<SmiCue>& cues) {
    std::string out;
    for (std::size_t k = 0; k < cues.size(); ++k)
        out += fmt::format("{}\r\n{} --> {}\r\n{}\r\n\r\n", k + 1, srt_time(cues[k].start),
                           srt_time(cues[k].end), text::replace_all(cues[k].text, "\n", "\r\n"));
    return out;
}

// Cuts time at each start and end in either class and joins what shows in each slice, a above b.
// With "Hi" from 0 to 4000 and "Yo" from 1000 to 3000, the result is "Hi", both lines, then "Hi"
// again, changing at 1000 and 3000.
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
        // Calls must come with rising times, as the cursor does not go back. An end is exclusive:
        // a cue ending at t no longer shows at t.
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
    // Written as i + 1 so that an empty list of times does not wrap below zero.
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
        // Slices that touch and show the same text become one cue: "Hi" from 1000 to 2000 and
        // again from 2000 to 3000 is written once, from 1000 to 3000.
        if (!out.empty() && out.back().end == times[i] && out.back().text == text)
            out.back().end = times[i + 1];
        else
            out.push_back({std::move(text), times[i], times[i + 1]});
    }
    return out;
}

} // namespace smi
