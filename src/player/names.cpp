/*
 * Turns titles and times into text fit for file names. Cleaning walks the title one scalar value
 * at a time, maps forbidden characters to spaces and writes a run of spaces as one, then trims the
 * end; the time functions format local time through strftime.
 */
#include "player/names.hpp"

#include <ctime>

#include "base/text.hpp"
#include "mpv/ffi.hpp"

namespace player {

namespace {

constexpr std::u32string_view kForbidden = U"<>:\"/\\|?*";

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

} // namespace

std::string clean_file_title(std::string_view title, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    bool pending_space = false;
    for (std::size_t pos = 0; pos < title.size() && chars < max_chars;) {
        char32_t c = mpv::next_char(title, pos);
        if (is_control(c) || kForbidden.find(c) != std::u32string_view::npos)
            c = U' ';
        if (text::is_unicode_space(c)) {
            // White space before the first kept character is dropped, as out is still empty.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out += ' ';
            pending_space = false;
            // The space counts towards the limit: "ab cd" with max_chars 3 stops at "ab " and the
            // final strip gives "ab".
            if (++chars == max_chars)
                break;
        }
        mpv::append_utf8(out, c);
        ++chars;
    }
    return strip_chars(std::move(out), " ", false);
}

std::string strip_chars(std::string s, std::string_view set, bool both) {
    const auto end = s.find_last_not_of(set);
    s.erase(end == std::string::npos ? 0 : end + 1);
    if (both)
        s.erase(0, s.find_first_not_of(set) == std::string::npos ? s.size()
                                                                 : s.find_first_not_of(set));
    return s;
}

std::string local_time_text(const char* format) {
    return local_time_text(format, std::chrono::system_clock::now());
}

std::string local_time_text(const char* format, std::chrono::system_clock::time_point when) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    std::tm local{};
    localtime_r(&seconds, &local);
    char buf[64];
    // strftime returns 0 when the result does not fit in buf, which gives an empty string.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

} // namespace player
