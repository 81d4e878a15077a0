// Feed dates and durations: RFC 2822 with its obsolete zones, RFC 3339, four fixed formats,
// and "h:m:s" durations. Our own readers: no locale, no zone guessing.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>

#include "base/text.hpp"
#include "podcast/podcast.hpp"

namespace podcast {
namespace {

using namespace std::chrono;

// The position in the table is the month number less one. Names are lower-case because
// Cursor::word lowers what it reads; the same holds for the tables below.
constexpr auto kMonths = std::to_array<std::string_view>(
    {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"});
constexpr auto kMonthNames =
    std::to_array<std::string_view>({"january", "february", "march", "april", "may", "june", "july",
                                     "august", "september", "october", "november", "december"});
constexpr auto kDays =
    std::to_array<std::string_view>({"mon", "tue", "wed", "thu", "fri", "sat", "sun"});
constexpr auto kDayNames = std::to_array<std::string_view>(
    {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"});

// Hours are east of UTC, so zones in the Americas are negative.
struct Zone {
    std::string_view name;
    int hours;
};
// RFC 2822's obsolete zone names; military letters count as -0000.
constexpr auto kZones = std::to_array<Zone>({{"ut", 0},
                                             {"gmt", 0},
                                             {"est", -5},
                                             {"edt", -4},
                                             {"cst", -6},
                                             {"cdt", -5},
                                             {"mst", -7},
                                             {"mdt", -6},
                                             {"pst", -8},
                                             {"pdt", -7}});

// One second less than a day: "+2359" is 86,340 and passes, "+2400" is 86,400 and is refused.
constexpr std::int64_t kMaxOffsetSeconds = 86'399;

// A cursor over ASCII text.
struct Cursor {
    std::string_view s;
    std::size_t pos = 0;

    bool done() const { return pos >= s.size(); }
    // The end reads as '\0', so callers can test the next character without a bounds check, and
    // eat fails there for any ordinary character.
    char peek() const { return done() ? '\0' : s[pos]; }
    bool eat(char c) {
        if (peek() != c)
            return false;
        ++pos;
        return true;
    }
    // At least one space or tab.
    bool spaces() {
        std::size_t start = pos;
        while (!done() && (s[pos] == ' ' || s[pos] == '\t'))
            ++pos;
        return pos > start;
    }
    void opt_spaces() { (void)spaces(); }
    // `min` to `max` decimal digits.
    std::optional<int> digits(std::size_t min, std::size_t max) {
        std::size_t start = pos;
        int value = 0;
        while (!done() && pos - start < max && text::is_ascii_digit(s[pos]))
            value = value * 10 + (s[pos++] - '0');
        // Too few digits put the cursor back where it was. Digits beyond `max` are left unread:
        // with a limit of 4, "12345" gives 1234 and leaves "5" for the next step to refuse.
        if (pos - start < min) {
            pos = start;
            return std::nullopt;
        }
        return value;
    }
    // Empty when no letter stands at the cursor; callers use that to tell a name from a number.
    std::string word() {
        std::size_t start = pos;
        while (!done() && text::is_ascii_alpha(s[pos]))
            ++pos;
        return text::ascii_lower(s.substr(start, pos - start));
    }
};

template <std::size_t N>
std::optional<int> index_of(const std::array<std::string_view, N>& names, std::string_view word) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == word)
            return static_cast<int>(i);
    return std::nullopt;
}

// Counts from 0, so callers add 1 before filling a Civil.
std::optional<int> month_of(std::string_view word, bool full_names) {
    if (auto m = index_of(kMonths, word))
        return m;
    return full_names ? index_of(kMonthNames, word) : std::nullopt;
}

bool is_day_name(std::string_view word, bool full_names) {
    return index_of(kDays, word) || (full_names && index_of(kDayNames, word));
}

// Month and day count from 1. The readers fill the fields unchecked; instant judges their ranges.
struct Civil {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    double fraction = 0;
};

// Milliseconds of a valid civil time in UTC, minus the offset.
std::optional<std::int64_t> instant(const Civil& c, std::int64_t offset_seconds) {
    year_month_day date{year{c.year}, month{static_cast<unsigned>(c.month)},
                        day{static_cast<unsigned>(c.day)}};
    // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and runs
    // over: 23:59:60 becomes 00:00:00 of the next day.
    if (!date.ok() || c.hour > 23 || c.minute > 59 || c.second > 60)
        return std::nullopt;
    // Local time less its offset east gives UTC: 09:00 at +0900 (32,400 s) is 00:00.
    auto t = sys_days(date) + hours(c.hour) + minutes(c.minute) + seconds(c.second) -
             seconds(offset_seconds);
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    return ms + static_cast<std::int64_t>(std::floor(c.fraction * 1000));
}

// "+hhmm" / "-hhmm" or an obsolete name; seconds east of UTC.
std::optional<std::int64_t> rfc2822_zone(Cursor& c) {
    char sign = c.peek();
    if (sign == '+' || sign == '-') {
        ++c.pos;
        std::size_t start = c.pos;
        auto value = c.digits(4, 4);
        if (!value || c.pos - start != 4)
            return std::nullopt;
        // "+0530" reads as 530, which splits into 5 hours and 30 minutes, 19,800 seconds.
        int hh = *value / 100, mm = *value % 100;
        if (mm > 59)
            return std::nullopt;
        std::int64_t offset = hh * 3600 + mm * 60;
        return sign == '-' ? -offset : offset;
    }
    auto name = c.word();
    for (const auto& zone : kZones)
        if (zone.name == name)
            return zone.hours * 3600;
    // 'j' is the one letter that is no military zone. An empty name does not get in either, so a
    // missing zone fails.
    if (name.size() == 1 && name != "j")
        return 0;
    return std::nullopt;
}

std::optional<std::int64_t> parse_rfc2822(std::string_view text) {
    Cursor c{text};
    Civil t;
    std::size_t mark = c.pos;
    // The day name is optional but needs its comma, and it is not compared with the date. Full
    // names are left to parse_format.
    if (auto word = c.word(); !word.empty()) {
        if (!is_day_name(word, false))
            return std::nullopt;
        c.opt_spaces();
        if (!c.eat(','))
            return std::nullopt;
        c.opt_spaces();
    } else {
        c.pos = mark;
    }
    auto day = c.digits(1, 2);
    if (!day || !c.spaces())
        return std::nullopt;
    auto month = month_of(c.word(), false);
    if (!month || !c.spaces())
        return std::nullopt;
    std::size_t year_start = c.pos;
    auto year = c.digits(2, 4);
    if (!year || !c.spaces())
        return std::nullopt;
    // Counts the digits, since the value alone cannot tell "99" from "0099". Two digits: 49
    // becomes 2049 and 50 becomes 1950; three digits: 103 becomes 2003.
    std::size_t year_digits = text.substr(year_start).find_first_not_of("0123456789");
    if (year_digits == 2)
        *year += *year < 50 ? 2000 : 1900;
    else if (year_digits == 3)
        *year += 1900;
    auto hour = c.digits(1, 2);
    if (!hour || !c.eat(':'))
        return std::nullopt;
    auto minute = c.digits(2, 2);
    if (!minute)
        return std::nullopt;
    // Seconds may be left out and then count as 0.
    int second = 0;
    if (c.eat(':')) {
        auto s = c.digits(2, 2);
        if (!s)
            return std::nullopt;
        second = *s;
    }
    if (!c.spaces())
        return std::nullopt;
    // A zone is required; a date without one fails here and is tried against kFormats by
    // parse_date.
    auto zone = rfc2822_zone(c);
    c.opt_spaces();
    if (!zone || !c.done() || std::abs(*zone) > kMaxOffsetSeconds)
        return std::nullopt;
    t = {*year, *month + 1, *day, *hour, *minute, second, 0};
    return instant(t, *zone);
}

// "%a, %d %b %Y %H:%M:%S" and its kin: a space matches a run of spaces.
std::optional<std::int64_t> parse_format(std::string_view text, std::string_view format) {
    Cursor c{text};
    // Fields the format does not name keep these values, so "%Y-%m-%d" gives midnight.
    Civil t{1970, 1, 1, 0, 0, 0, 0};
    for (std::size_t i = 0; i < format.size(); ++i) {
        char f = format[i];
        if (f == ' ') {
            if (!c.spaces())
                return std::nullopt;
            continue;
        }
        if (f != '%') {
            if (!c.eat(f))
                return std::nullopt;
            continue;
        }
        std::optional<int> value;
        // Steps onto the letter after '%', so a format must not end in a bare '%'.
        switch (format[++i]) {
        case 'a':
            // The day name must be a real one but is not checked against the date.
            if (!is_day_name(c.word(), true))
                return std::nullopt;
            continue;
        case 'b':
            value = month_of(c.word(), true);
            if (!value)
                return std::nullopt;
            t.month = *value + 1;
            continue;
        case 'Y':
            value = c.digits(4, 4);
            // The 0 is only a filler: a missing number is refused after the switch, before the
            // field is used.
            t.year = value.value_or(0);
            break;
        case 'm':
            value = c.digits(1, 2);
            t.month = value.value_or(0);
            break;
        case 'd':
            value = c.digits(1, 2);
            t.day = value.value_or(0);
            break;
        case 'H':
            value = c.digits(1, 2);
            t.hour = value.value_or(0);
            break;
        case 'M':
            value = c.digits(1, 2);
            t.minute = value.value_or(0);
            break;
        case 'S':
            value = c.digits(1, 2);
            t.second = value.value_or(0);
            break;
        default:
            return std::nullopt;
        }
        if (!value)
            return std::nullopt;
    }
    if (!c.done())
        return std::nullopt;
    // The text is read as UTC; parse_date adds the shift of a zone it has cut off.
    return instant(t, 0);
}

// Tried in this order, and none has a zone part. As a space matches a run, the padded day in "Thu
// Jan  1 00:00:00 1970" is read too.
constexpr auto kFormats = std::to_array<std::string_view>({
    "%a, %d %b %Y %H:%M:%S", "%d %b %Y %H:%M:%S", "%a, %d %b %Y %H:%M", "%Y-%m-%d %H:%M:%S",
    "%a %b %d %H:%M:%S %Y", // asctime
});

// "+hh:mm", "+hhmm", "+hh" or "+h" (or '-'): seconds east of UTC.
std::optional<std::int64_t> numeric_offset(std::string_view s) {
    if (s.empty() || (s.front() != '+' && s.front() != '-'))
        return std::nullopt;
    Cursor c{s, 1};
    std::size_t start = c.pos;
    auto number = c.digits(1, 4);
    if (!number)
        return std::nullopt;
    int hh = *number, mm = 0;
    // The number of digits decides: one or two are hours, so "+9" is 9:00, while three or four
    // carry minutes, so "+930" is 9:30. Only the short form may go on with ":mm".
    if (c.pos - start > 2) {
        hh = *number / 100;
        mm = *number % 100;
    } else if (c.eat(':')) {
        auto minutes = c.digits(2, 2);
        if (!minutes)
            return std::nullopt;
        mm = *minutes;
    }
    if (!c.done() || hh > 23 || mm > 59)
        return std::nullopt;
    std::int64_t offset = hh * 3600 + mm * 60;
    return s.front() == '-' ? -offset : offset;
}

// A zone word that is not all letters: a numeric offset, GMT, UTC or UT followed by one
// ("GMT+2" is two hours east), or a fixed zone as the tz database names them ("Etc/GMT",
// "Etc/GMT-9", whose sign is the other way round). Seconds east of UTC.
std::optional<std::int64_t> zone_word(std::string_view word) {
    constexpr std::string_view kEtc = "etc/";
    const bool etc = word.size() >= kEtc.size() && text::iequals_ascii(word.substr(0, 4), kEtc);
    if (etc)
        word.remove_prefix(kEtc.size());
    Cursor c{word};
    std::string name = c.word();
    // Without letters this must be a plain offset, which "Etc/" may not precede; with letters,
    // only these three names are accepted.
    if (name.empty() ? etc : name != "gmt" && name != "utc" && name != "ut")
        return std::nullopt;
    std::string_view rest = word.substr(c.pos);
    if (rest.empty())
        return name.empty() ? std::nullopt : std::optional<std::int64_t>(0);
    auto offset = numeric_offset(rest);
    // "Etc/GMT-9" first reads as -32,400 and is turned to +32,400, nine hours east.
    if (offset && etc)
        *offset = -*offset;
    return offset;
}

// A decimal number with an optional sign, fraction and exponent; the whole text.
std::optional<double> read_number(std::string_view s) {
    // from_chars accepts '-' but no '+', so one plus is removed here and a second one is refused.
    if (s.starts_with('+'))
        s.remove_prefix(1);
    if (s.empty() || s.starts_with('+'))
        return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Stopping early counts as failure, so "12abc" is no number. "inf" and "nan" do parse, which
    // is why parse_duration tests for finite values.
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
    Cursor c{text};
    Civil t;
    auto year = c.digits(4, 4);
    if (!year || !c.eat('-'))
        return std::nullopt;
    auto month = c.digits(2, 2);
    if (!month || !c.eat('-'))
        return std::nullopt;
    auto day = c.digits(2, 2);
    if (!day)
        return std::nullopt;
    // A space or a small 't' is accepted in place of 'T'.
    char sep = c.peek();
    if (sep != 'T' && sep != 't' && sep != ' ')
        return std::nullopt;
    ++c.pos;
    auto hour = c.digits(2, 2);
    if (!hour || !c.eat(':'))
        return std::nullopt;
    auto minute = c.digits(2, 2);
    if (!minute || !c.eat(':'))
        return std::nullopt;
    auto second = c.digits(2, 2);
    if (!second)
        return std::nullopt;
    if (c.eat('.')) {
        // Each digit weighs a tenth of the one before, so ".25" is 2 × 0.1 + 5 × 0.01. Any number
        // of digits is read, but a point with none is refused.
        double scale = 0.1;
        std::size_t start = c.pos;
        while (!c.done() && text::is_ascii_digit(c.peek())) {
            t.fraction += (c.s[c.pos++] - '0') * scale;
            scale /= 10;
        }
        if (c.pos == start)
            return std::nullopt;
    }
    std::int64_t offset = 0;
    char z = c.peek();
    if (z == 'Z' || z == 'z') {
        ++c.pos;
    } else if (z == '+' || z == '-') {
        ++c.pos;
        auto hh = c.digits(2, 2);
        if (!hh || !c.eat(':'))
            return std::nullopt;
        auto mm = c.digits(2, 2);
        if (!mm || *hh > 23 || *mm > 59)
            return std::nullopt;
        offset = (*hh * 3600 + *mm * 60) * (z == '-' ? -1 : 1);
    } else {
        // A time without 'Z' or an offset is not accepted.
        return std::nullopt;
    }
    if (!c.done())
        return std::nullopt;
    t.year = *year;
    t.month = *month;
    t.day = *day;
    t.hour = *hour;
    t.minute = *minute;
    t.second = *second;
    return instant(t, offset);
}

// Goes from the strictest reader to the loosest and returns UTC milliseconds. 0 means that nothing
// matched, and is also the value of 1970-01-01 00:00 UTC itself.
std::int64_t parse_date(std::string_view raw) {
    std::string_view text = text::trim(raw);
    if (auto t = parse_rfc2822(text))
        return *t;
    if (auto t = parse_rfc3339(text))
        return *t;
    std::string_view date = text;
    std::int64_t offset_ms = 0;
    if (auto space = text.rfind(' '); space != std::string_view::npos) {
        // The last word is cut off only if it reads as a zone. In "2024-03-05 09:00:00" it is the
        // time, which zone_word refuses, so the date stays whole.
        std::string_view word = text.substr(space + 1);
        bool letters =
            std::all_of(word.begin(), word.end(), [](char ch) { return text::is_ascii_alpha(ch); });
        if (letters) {
            date = text::trim(text.substr(0, space));
            // KST is nine hours east, so 09:00 moves back to 00:00 UTC. Any other all-letter word
            // that gets this far is dropped without a shift.
            if (text::iequals_ascii(word, "kst"))
                offset_ms = -32'400'000;
        } else if (auto zone = zone_word(word)) {
            date = text::trim(text.substr(0, space));
            offset_ms = -*zone * 1000;
        }
    }
    for (auto format : kFormats)
        if (auto t = parse_format(date, format))
            return *t + offset_ms;
    // Takes the full text, so a bare date must stand alone, with no zone after it.
    if (auto t = parse_format(text, "%Y-%m-%d"))
        return *t;
    return 0;
}

// Seconds, with each colon multiplying what came before by 60: "1:02:03" goes 1, 62, 3723. Parts
// may exceed 59, so "90:00" is 5400. One bad or empty part makes the whole duration 0.
double parse_duration(std::string_view raw) {
    std::string_view text = text::trim(raw);
    if (text.empty())
        return 0;
    double total = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = text.find(':', start);
        // For the last part colon is npos, and the oversized length is cut to the end of the text
        // by substr.
        auto part = read_number(text::trim(text.substr(start, colon - start)));
        if (!part || !std::isfinite(*part) || *part < 0)
            return 0;
        total = total * 60 + *part;
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    // Each part finite is not enough: "1e307:0" overflows in the sum.
    return std::isfinite(total) ? total : 0;
}

} // namespace podcast
