/*
 * Answers questions about installed fonts by asking fontconfig: which families exist, which
 * well-known Korean ones are present, and which family stands in for the default subtitle font.
 * Each query loads a fontconfig configuration of its own, lists or matches patterns against it,
 * and copies the names out as UTF-8 before the fontconfig objects are released. The full list is
 * built with one record per family and then passes through the ordering step, while the Korean
 * scan reduces fonts to file names and compares prefixes. A failed load gives an empty list or the
 * default name, not an error. The only state kept between calls is the substitute subtitle font.
 */
#include "platform/fonts.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>

#include <fontconfig/fontconfig.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/encoding.hpp"
#include "base/text.hpp"

namespace fonts {
namespace {

// The deleters let unique_ptr release fontconfig objects on every return path; unique_ptr skips
// them when the pointer is null.
struct PatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct ObjectSetDeleter {
    void operator()(FcObjectSet* s) const { FcObjectSetDestroy(s); }
};
// Destroying a set also destroys the patterns in it, so a pattern taken from `fonts`, or a string
// read from one, must not be used after the set is gone.
struct FontSetDeleter {
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
struct ConfigDeleter {
    void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};

// An empty pattern restricts nothing, so FcFontList reports every font; `objects` names the
// properties the results carry, and a property left out of it cannot be read from them later.
std::unique_ptr<FcFontSet, FontSetDeleter> all_fonts(FcConfig* config, FcObjectSet* objects) {
    std::unique_ptr<FcPattern, PatternDeleter> pattern(FcPatternCreate());
    return std::unique_ptr<FcFontSet, FontSetDeleter>(FcFontList(config, pattern.get(), objects));
}

// Lowers beyond ASCII through ICU. The root locale keeps the sort order independent of the user's
// language; under Turkish rules, for instance, "I" would not become "i".
std::string full_lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// The family name for a language, by fontconfig's familylang list.
std::optional<std::string> family_for(FcPattern* font, std::string_view lang) {
    FcChar8* value = nullptr;
    // The entries of FC_FAMILYLANG and FC_FAMILY run in parallel: language k belongs to name k.
    // The loop ends at the first index without a language.
    for (int k = 0; FcPatternGetString(font, FC_FAMILYLANG, k, &value) == FcResultMatch; ++k) {
        std::string_view l(reinterpret_cast<const char*>(value));
        // A prefix test without regard to case, so "en" also accepts a tag such as "en-US". The
        // length check goes first because a shorter tag cannot match.
        if (l.size() < lang.size() || !text::iequals_ascii(l.substr(0, lang.size()), lang))
            continue;
        FcChar8* name = nullptr;
        if (FcPatternGetString(font, FC_FAMILY, k, &name) == FcResultMatch)
            return encoding::decode_utf8(reinterpret_cast<const char*>(name));
    }
    return std::nullopt;
}

// A lookup that fails leaves its 0 in place. For the weight that means not regular; for the slant
// it equals FC_SLANT_ROMAN, so a font that states no slant can still pass.
bool is_regular(FcPattern* font) {
    int weight = 0, slant = 0;
    FcPatternGetInteger(font, FC_WEIGHT, 0, &weight);
    FcPatternGetInteger(font, FC_SLANT, 0, &slant);
    return weight == FC_WEIGHT_REGULAR && slant == FC_SLANT_ROMAN;
}

// U+AC00 is the first precomposed Hangul syllable and stands for the whole script here. The
// character set still belongs to the pattern and must not be destroyed.
bool has_hangul(FcPattern* font) {
    FcCharSet* chars = nullptr;
    return FcPatternGetCharSet(font, FC_CHARSET, 0, &chars) == FcResultMatch &&
           FcCharSetHasChar(chars, 0xAC00);
}

} // namespace

// Korean families come first, then the others, each group by lowered label. The key is computed
// once per font and not in the comparison, which would run ICU again and again.
void order_system_fonts(std::vector<SystemFont>& list) {
    std::vector<std::pair<std::string, SystemFont>> keyed;
    for (auto& f : list)
        keyed.emplace_back(full_lower(f.label), std::move(f));
    // Stability decides which duplicate survives: entries labelled "Arial" and "arial" share the
    // key "arial", keep their incoming order, and the first of them stays.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.second.korean != b.second.korean)
            return a.second.korean;
        return a.first < b.first;
    });
    list.clear();
    for (auto& [key, font] : keyed) {
        // Only the last entry kept is compared, which relies on the sort having put equal families
        // side by side.
        if (!list.empty() && text::iequals_ascii(list.back().family, font.family))
            continue;
        list.push_back(std::move(font));
    }
}

namespace {

// Asks for one family only; fontconfig compares family names without regard to case. The pattern
// keeps its own copy of the string, so the temporary may end with the statement.
bool has_family(FcConfig* config, std::string_view family) {
    std::unique_ptr<FcPattern, PatternDeleter> pattern(FcPatternCreate());
    FcPatternAddString(pattern.get(), FC_FAMILY,
                       reinterpret_cast<const FcChar8*>(std::string(family).c_str()));
    // The argument list is variadic and ends at a null pointer, which is cast so that it is passed
    // as a char pointer.
    std::unique_ptr<FcObjectSet, ObjectSetDeleter> objects(
        FcObjectSetBuild(FC_FAMILY, static_cast<char*>(nullptr)));
    std::unique_ptr<FcFontSet, FontSetDeleter> set(
        FcFontList(config, pattern.get(), objects.get()));
    return set && set->nfont > 0;
}

// Gives the English family name of fontconfig's best match, or the font's first name when it has
// no English one.
std::optional<std::string> korean_sans(FcConfig* config) {
    std::unique_ptr<FcPattern, PatternDeleter> pattern(
        FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=ko")));
    if (!pattern)
        return std::nullopt;
    // Both substitutions have to run before FcFontMatch: the first applies the configuration's
    // rules, such as what "sans-serif" stands for, the second fills in the properties still unset.
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    std::unique_ptr<FcPattern, PatternDeleter> match(FcFontMatch(config, pattern.get(), &result));
    if (!match)
        return std::nullopt;
    FcChar8* first = nullptr;
    if (FcPatternGetString(match.get(), FC_FAMILY, 0, &first) != FcResultMatch)
        return std::nullopt;
    return family_for(match.get(), "en")
        .value_or(encoding::decode_utf8(reinterpret_cast<const char*>(first)));
}

// Each failure falls back to the Windows name, so the result is a usable family name even without
// fontconfig.
std::string system_sub_font() {
    std::unique_ptr<FcConfig, ConfigDeleter> config(FcInitLoadConfigAndFonts());
    if (!config || has_family(config.get(), kWindowsSubFont))
        return std::string(kWindowsSubFont);
    return korean_sans(config.get()).value_or(std::string(kWindowsSubFont));
}

} // namespace

std::string subtitle_font(std::string_view chosen) {
    if (chosen != kWindowsSubFont)
        return std::string(chosen);
    // Initialised on the first call that needs it, and by one thread only even when several arrive
    // together. A font installed later is not noticed until the program starts again.
    static const std::string font = system_sub_font();
    return font;
}

std::vector<SystemFont> list_system_fonts() {
    std::unique_ptr<FcConfig, ConfigDeleter> config(FcInitLoadConfigAndFonts());
    if (!config)
        return {};
    std::unique_ptr<FcObjectSet, ObjectSetDeleter> objects(FcObjectSetBuild(
        FC_FAMILY, FC_FAMILYLANG, FC_WEIGHT, FC_SLANT, FC_CHARSET, static_cast<char*>(nullptr)));
    auto set = all_fonts(config.get(), objects.get());
    if (!set)
        return {};
    // One record per family, in the order fontconfig lists them; the regular face decides.
    std::vector<SystemFont> list;
    // Runs parallel to `list`: entry i tells whether a regular face has already decided the Korean
    // flag of list[i]. Both must grow together.
    std::vector<bool> from_regular;
    for (int i = 0; i < set->nfont; ++i) {
        FcPattern* font = set->fonts[i];
        FcChar8* first = nullptr;
        if (FcPatternGetString(font, FC_FAMILY, 0, &first) != FcResultMatch)
            continue;
        std::string family =
            family_for(font, "en")
                .value_or(encoding::decode_utf8(reinterpret_cast<const char*>(first)));
        // Names beginning with '@' are left out; Windows uses that mark for the vertical variant
        // of a font.
        if (family.empty() || family.front() == '@')
            continue;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const SystemFont& f) { return f.family == family; });
        bool regular = is_regular(font);
        if (it != list.end()) {
            auto index = static_cast<std::size_t>(it - list.begin());
            // If Bold is listed before Regular, the record starts with Bold's flag and Regular
            // replaces it once; later faces change nothing. The label stays that of the first
            // face.
            if (regular && !from_regular[index]) {
                it->korean = has_hangul(font);
                from_regular[index] = true;
            }
            continue;
        }
        list.push_back({family, family_for(font, "ko").value_or(family), has_hangul(font)});
        from_regular.push_back(regular);
    }
    order_system_fonts(list);
    return list;
}

// File names are lowered because the table's prefixes are lower case. Walking the table on the
// outside gives its order and names a family once, however many files match.
std::vector<std::string> match_korean_fonts(const std::vector<std::string>& file_names) {
    std::vector<std::string> lower;
    for (const auto& n : file_names)
        lower.push_back(text::ascii_lower(n));
    std::vector<std::string> found;
    for (const auto& row : KOREAN_FONTS) {
        bool hit = std::any_of(lower.begin(), lower.end(), [&](const std::string& name) {
            return std::any_of(row.prefixes.begin(), row.prefixes.end(), [&](std::string_view p) {
                // The array has three slots, and an unused one is an empty view, which every name
                // starts with; without the check every family would be found.
                // "NanumGothicBold.ttf" matches "nanumgothicbold", while "NanumGothicCoding.ttf"
                // matches none of the NanumGothic prefixes.
                return !p.empty() && name.starts_with(p);
            });
        });
        if (hit)
            found.emplace_back(row.family);
    }
    return found;
}

std::vector<std::string> scan_korean_fonts() {
    std::unique_ptr<FcConfig, ConfigDeleter> config(FcInitLoadConfigAndFonts());
    if (!config)
        return {};
    std::unique_ptr<FcObjectSet, ObjectSetDeleter> objects(
        FcObjectSetBuild(FC_FILE, static_cast<char*>(nullptr)));
    auto set = all_fonts(config.get(), objects.get());
    if (!set)
        return {};
    std::vector<std::string> names;
    for (int i = 0; i < set->nfont; ++i) {
        FcChar8* file = nullptr;
        if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch)
            continue;
        // The folder is cut off because the prefixes are tested from the start of the name.
        names.push_back(encoding::decode_utf8(
            std::filesystem::path(reinterpret_cast<const char*>(file)).filename().string()));
    }
    return match_korean_fonts(names);
}

} // namespace fonts
