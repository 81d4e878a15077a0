/*
 * Reads subtitle results from JSON, writes them back, and normalises the language codes, numbers
 * and file extensions that come with them. A result comes in through read_result, which follows
 * the field list of json_record, and goes out through result_json, which builds its object by
 * hand. The language table and the provider list are constant, so the functions here depend on no
 * call order.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "subsearch/subsearch.hpp"

namespace subsearch {

// Columns are code, legacy, rest. normalize_langs keeps only codes found in the first column, so a
// language can be searched once it has a row here.
const std::array<Language, 19> LANGUAGE_TABLE{{
    {"ko", "kor", "ko"},    {"en", "eng", "en"},    {"ja", "jpn", "ja"},    {"zh", "chi", "zh-cn"},
    {"zt", "zht", "zh-tw"}, {"es", "spa", "es"},    {"fr", "fre", "fr"},    {"de", "ger", "de"},
    {"it", "ita", "it"},    {"pt", "por", "pt-pt"}, {"pb", "pob", "pt-br"}, {"ru", "rus", "ru"},
    {"vi", "vie", "vi"},    {"th", "tha", "th"},    {"id", "ind", "id"},    {"ar", "ara", "ar"},
    {"tr", "tur", "tr"},    {"pl", "pol", "pl"},    {"nl", "dut", "nl"},
}};

namespace {

// The match is exact: "KO" and "kor" find no row. The pointer leads into the constant table, so
// callers may keep it.
const Language* language_row(std::string_view code) {
    if (code.size() != 2)
        return nullptr;
    auto it = std::ranges::find(LANGUAGE_TABLE, code, &Language::code);
    return it == LANGUAGE_TABLE.end() ? nullptr : &*it;
}

// The order must match the Provider enum: read_provider turns a position here into the enum value,
// and provider_text uses that value as an index.
constexpr auto kProviders = std::to_array<std::string_view>({"osorg", "oscom", "gestdown"});

using json::Field;
using json::Source;
using json::Status;

// For members that need a check or a narrowing while being read. The write callback adds nothing
// and returns false; output comes from result_json.
template <class F> Field<SubResult> custom(std::string_view key, bool required, F read) {
    Field<SubResult> f;
    f.key = key;
    f.required = required;
    f.read = std::move(read);
    f.write = [](const SubResult&, json::Ordered&) { return false; };
    return f;
}

template <class M>
Field<SubResult> plain(std::string_view key, M SubResult::*member, bool required = true) {
    return json::field(key, member, required ? json::Need::Required : json::Need::Optional);
}

Status read_provider(Source& src, SubResult& r) {
    std::string text;
    if (auto s = json::Codec<std::string>::read(src, text); !s)
        return s;
    auto it = std::ranges::find(kProviders, text);
    if (it == kProviders.end())
        return std::unexpected(src.located(fmt::format(
            "unknown variant `{}`, expected one of `osorg`, `oscom`, `gestdown`", text)));
    r.provider = static_cast<Provider>(it - kProviders.begin());
    return {};
}

Status read_year(Source& src, SubResult& r) {
    std::optional<std::uint32_t> value;
    if (auto s = json::Codec<std::optional<std::uint32_t>>::read(src, value); !s)
        return s;
    // Checked before the cast below, which would wrap 65536 to year 0.
    if (value && *value > 65535)
        return std::unexpected(
            src.located(fmt::format("invalid value: integer `{}`, expected u16", *value)));
    r.year =
        value ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*value)) : std::nullopt;
    return {};
}

Status read_rating(Source& src, SubResult& r) {
    double value = 0;
    if (auto s = json::Codec<double>::read(src, value); !s)
        return s;
    r.rating = static_cast<float>(value);
    return {};
}

// A float written by its shortest text, as the page would read it back.
double float_value(float f) {
    // JSON has no infinity or NaN, so both become 0.
    if (!std::isfinite(f))
        return 0;
    // Widening 7.3f directly gives about 7.3000002; its shortest text is "7.3", and parsing that
    // gives the double nearest to 7.3.
    return std::stod(fmt::format("{}", f));
}

// The letter e is let through because it can mark an exponent: "1e3" holds no word, "inf" and
// "nan" do.
bool has_word(std::string_view s) {
    return std::ranges::any_of(s, [](char c) {
        return (c >= 'a' && c <= 'z' && c != 'e') || (c >= 'A' && c <= 'Z' && c != 'E');
    });
}

} // namespace

std::string_view provider_text(Provider provider) {
    return kProviders[static_cast<std::size_t>(provider)];
}

const json::Record<SubResult>& SubResult::json_record() {
    // Built on the first call and shared from then on. Year, season, episode, encoding and score
    // may be absent; the other fields are required.
    static const json::Record<SubResult> record{
        "SubResult",
        {plain("id", &SubResult::id), custom("provider", true, read_provider),
         plain("name", &SubResult::name), plain("title", &SubResult::title),
         custom("year", false, read_year), plain("season", &SubResult::season, false),
         plain("episode", &SubResult::episode, false), plain("lang", &SubResult::lang),
         plain("format", &SubResult::format), plain("downloads", &SubResult::downloads),
         custom("rating", true, read_rating), plain("hashMatch", &SubResult::hash_match),
         plain("hi", &SubResult::hi), plain("download", &SubResult::download),
         plain("encoding", &SubResult::encoding, false), plain("score", &SubResult::score, false)}};
    return record;
}

Result<SubResult> read_result(const Json& value) {
    return json::from_value<SubResult>(value);
}

Ordered result_json(const SubResult& r) {
    // An absent number is written as null, not left out, so every result has the same keys.
    auto opt = [](const auto& v) { return v ? Ordered(*v) : Ordered(nullptr); };
    return Ordered{{"id", r.id},
                   {"provider", provider_text(r.provider)},
                   {"name", r.name},
                   {"title", r.title},
                   {"year", opt(r.year)},
                   {"season", opt(r.season)},
                   {"episode", opt(r.episode)},
                   {"lang", r.lang},
                   {"format", r.format},
                   {"downloads", r.downloads},
                   {"rating", float_value(r.rating)},
                   {"hashMatch", r.hash_match},
                   {"hi", r.hi},
                   {"download", r.download},
                   {"encoding", r.encoding},
                   {"score", std::isfinite(r.score) ? r.score : 0.0}};
}

std::optional<std::string_view> legacy_lang_code(std::string_view code) {
    const Language* row = language_row(code);
    return row ? std::optional(row->legacy) : std::nullopt;
}

std::optional<std::string_view> oscom_lang_code(std::string_view code) {
    const Language* row = language_row(code);
    return row ? std::optional(row->rest) : std::nullopt;
}

// {"ko", "xx", "ko"} gives {"ko"}, and {"KO"} gives {"en"} because case counts. The list is never
// empty, so a search always has a language to ask for.
std::vector<std::string> normalize_langs(const std::vector<std::string>& langs) {
    std::vector<std::string> kept;
    for (const auto& code : langs)
        if (legacy_lang_code(code) && std::ranges::find(kept, code) == kept.end())
            kept.push_back(code);
    if (kept.empty())
        kept.emplace_back("en");
    return kept;
}

// Takes a JSON number or a string that holds one, trimmed first. A null pointer or another JSON
// type gives none.
std::optional<double> json_number(const Json* value) {
    if (!value)
        return std::nullopt;
    if (value->is_number())
        return value->get<double>();
    if (!value->is_string())
        return std::nullopt;
    std::string_view s = text::trim(value->get_ref<const std::string&>());
    // Only decimal notation: "inf" and "nan" spelled in words are no numbers.
    if (has_word(s))
        return std::nullopt;
    return text::parse_decimal(s);
}

std::optional<std::uint32_t> json_positive_u32(const Json& object, std::string_view member) {
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(member);
    if (it == object.end())
        return std::nullopt;
    auto n = json_number(&*it);
    // Written as a negation so that NaN, which fails every comparison, is refused together with
    // zero and negatives.
    if (!n || !(*n > 0))
        return std::nullopt;
    // Saturates before the cast, since converting a double beyond the target's range is undefined:
    // 3.9 gives 3, 5e9 gives 4294967295.
    return *n >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(*n);
}

std::uint64_t to_count(double value) {
    if (std::isnan(value) || value <= 0)
        return 0;
    // 2^64 is the first double past the range.
    if (value >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    // The value now lies above 0 and below 2^64, so the cast is defined and only drops the
    // fraction: 12.9 gives 12.
    return static_cast<std::uint64_t>(value);
}

// "Dir/Movie.KO.SRT/" gives "srt". A last component with no dot, only a leading one such as
// ".srt", or a final one gives an empty string.
std::string lower_extension(std::string_view text) {
    std::string valid = text::ascii_lower(unicode::to_valid_utf8(text));
    std::string_view s = valid;
    // Trailing separators go first, otherwise the last component of "Dir/a.srt/" would be empty.
    while (!s.empty() && (s.back() == '/' || s.back() == '\\'))
        s.remove_suffix(1);
    auto sep = s.find_last_of("/\\");
    std::string_view last = sep == std::string_view::npos ? s : s.substr(sep + 1);
    if (last == "..")
        return {};
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return std::string(last.substr(dot + 1));
}

} // namespace subsearch
