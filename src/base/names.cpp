/*
 * Builds comparison keys from text: each character is decoded, tested, lower-cased and appended as
 * UTF-8. Text with no letters or numbers gives an empty key.
 */
#include "base/names.hpp"

#include <unicode/uchar.h>

#include "base/unicode.hpp"

namespace names {

bool is_name_char(char32_t c) {
    auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC))
        return true;
    auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string fold_name(std::string_view text) {
    std::string out;
    std::u32string lowered;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = unicode::next_char(text, pos);
        // Tested before the mapping, so a combining mark that lower-casing adds stays.
        if (!is_name_char(c))
            continue;
        lowered.clear();
        unicode::lower_char(c, lowered);
        for (char32_t l : lowered)
            unicode::append_utf8(out, l);
    }
    return out;
}

} // namespace names
