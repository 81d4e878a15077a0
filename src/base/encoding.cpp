/*
 * Decodes text in UTF-8, UTF-16 and the web's older encodings into UTF-8, with U+FFFD in place of
 * malformed input. for_label turns a charset label into an Encoding, decode() picks the decoder
 * for it, and decode_unlabelled() works out the encoding from the bytes when no label is known.
 * The decoders for single-byte and most double-byte encodings look code points up in tables, which
 * are filled from glibc's or ICU's converters at first use, corrected by kFixes and only read
 * afterwards. The numeric value of an Encoding indexes both kInfo and the table cache, so the
 * enum's order and kInfo's must agree.
 */
#include "base/encoding.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <iconv.h>
#include <unicode/ucnv.h>

namespace encoding {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Label {
    std::string_view label;
    Encoding encoding;
};

using E = Encoding;
// Entries must be in lower case: for_label lowers the label it is given but compares the entries
// as they stand. Some labels lead to a wider encoding than they name, as the web expects: "latin1"
// and "ascii" both give windows-1252.
constexpr auto kLabels = std::to_array<Label>({
    {"unicode-1-1-utf-8", E::Utf8},
    {"unicode11utf8", E::Utf8},
    {"unicode20utf8", E::Utf8},
    {"utf-8", E::Utf8},
    {"utf8", E::Utf8},
    {"x-unicode20utf8", E::Utf8},
    {"866", E::Ibm866},
    {"cp866", E::Ibm866},
    {"csibm866", E::Ibm866},
    {"ibm866", E::Ibm866},
    {"csisolatin2", E::Iso8859_2},
    {"iso-8859-2", E::Iso8859_2},
    {"iso-ir-101", E::Iso8859_2},
    {"iso8859-2", E::Iso8859_2},
    {"iso88592", E::Iso8859_2},
    {"iso_8859-2", E::Iso8859_2},
    {"iso_8859-2:1987", E::Iso8859_2},
    {"l2", E::Iso8859_2},
    {"latin2", E::Iso8859_2},
    {"csisolatin3", E::Iso8859_3},
    {"iso-8859-3", E::Iso8859_3},
    {"iso-ir-109", E::Iso8859_3},
    {"iso8859-3", E::Iso8859_3},
    {"iso88593", E::Iso8859_3},
    {"iso_8859-3", E::Iso8859_3},
    {"iso_8859-3:1988", E::Iso8859_3},
    {"l3", E::Iso8859_3},
    {"latin3", E::Iso8859_3},
    {"csisolatin4", E::Iso8859_4},
    {"iso-8859-4", E::Iso8859_4},
    {"iso-ir-110", E::Iso8859_4},
    {"iso8859-4", E::Iso8859_4},
    {"iso88594", E::Iso8859_4},
    {"iso_8859-4", E::Iso8859_4},
    {"iso_8859-4:1988", E::Iso8859_4},
    {"l4", E::Iso8859_4},
    {"latin4", E::Iso8859_4},
    {"csisolatincyrillic", E::Iso8859_5},
    {"cyrillic", E::Iso8859_5},
    {"iso-8859-5", E::Iso8859_5},
    {"iso-ir-144", E::Iso8859_5},
    {"iso8859-5", E::Iso8859_5},
    {"iso88595", E::Iso8859_5},
    {"iso_8859-5", E::Iso8859_5},
    {"iso_8859-5:1988", E::Iso8859_5},
    {"arabic", E::Iso8859_6},
    {"asmo-708", E::Iso8859_6},
    {"csiso88596e", E::Iso8859_6},
    {"csiso88596i", E::Iso8859_6},
    {"csisolatinarabic", E::Iso8859_6},
    {"ecma-114", E::Iso8859_6},
    {"iso-8859-6", E::Iso8859_6},
    {"iso-8859-6-e", E::Iso8859_6},
    {"iso-8859-6-i", E::Iso8859_6},
    {"iso-ir-127", E::Iso8859_6},
    {"iso8859-6", E::Iso8859_6},
    {"iso88596", E::Iso8859_6},
    {"iso_8859-6", E::Iso8859_6},
    {"iso_8859-6:1987", E::Iso8859_6},
    {"csisolatingreek", E::Iso8859_7},
    {"ecma-118", E::Iso8859_7},
    {"elot_928", E::Iso8859_7},
    {"greek", E::Iso8859_7},
    {"greek8", E::Iso8859_7},
    {"iso-8859-7", E::Iso8859_7},
    {"iso-ir-126", E::Iso8859_7},
    {"iso8859-7", E::Iso8859_7},
    {"iso88597", E::Iso8859_7},
    {"iso_8859-7", E::Iso8859_7},
    {"iso_8859-7:1987", E::Iso8859_7},
    {"sun_eu_greek", E::Iso8859_7},
    {"csiso88598e", E::Iso8859_8},
    {"csisolatinhebrew", E::Iso8859_8},
    {"hebrew", E::Iso8859_8},
    {"iso-8859-8", E::Iso8859_8},
    {"iso-8859-8-e", E::Iso8859_8},
    {"iso-ir-138", E::Iso8859_8},
    {"iso8859-8", E::Iso8859_8},
    {"iso88598", E::Iso8859_8},
    {"iso_8859-8", E::Iso8859_8},
    {"iso_8859-8:1988", E::Iso8859_8},
    {"visual", E::Iso8859_8},
    {"csiso88598i", E::Iso8859_8I},
    {"iso-8859-8-i", E::Iso8859_8I},
    {"logical", E::Iso8859_8I},
    {"csisolatin6", E::Iso8859_10},
    {"iso-8859-10", E::Iso8859_10},
    {"iso-ir-157", E::Iso8859_10},
    {"iso8859-10", E::Iso8859_10},
    {"iso885910", E::Iso8859_10},
    {"l6", E::Iso8859_10},
    {"latin6", E::Iso8859_10},
    {"iso-8859-13", E::Iso8859_13},
    {"iso8859-13", E::Iso8859_13},
    {"iso885913", E::Iso8859_13},
    {"iso-8859-14", E::Iso8859_14},
    {"iso8859-14", E::Iso8859_14},
    {"iso885914", E::Iso8859_14},
    {"csisolatin9", E::Iso8859_15},
    {"iso-8859-15", E::Iso8859_15},
    {"iso8859-15", E::Iso8859_15},
    {"iso885915", E::Iso8859_15},
    {"iso_8859-15", E::Iso8859_15},
    {"l9", E::Iso8859_15},
    {"iso-8859-16", E::Iso8859_16},
    {"cskoi8r", E::Koi8R},
    {"koi", E::Koi8R},
    {"koi8", E::Koi8R},
    {"koi8-r", E::Koi8R},
    {"koi8_r", E::Koi8R},
    {"koi8-ru", E::Koi8U},
    {"koi8-u", E::Koi8U},
    {"csmacintosh", E::Macintosh},
    {"mac", E::Macintosh},
    {"macintosh", E::Macintosh},
    {"x-mac-roman", E::Macintosh},
    {"dos-874", E::Windows874},
    {"iso-8859-11", E::Windows874},
    {"iso8859-11", E::Windows874},
    {"iso885911", E::Windows874},
    {"tis-620", E::Windows874},
    {"windows-874", E::Windows874},
    {"cp1250", E::Windows1250},
    {"windows-1250", E::Windows1250},
    {"x-cp1250", E::Windows1250},
    {"cp1251", E::Windows1251},
    {"windows-1251", E::Windows1251},
    {"x-cp1251", E::Windows1251},
    {"ansi_x3.4-1968", E::Windows1252},
    {"ascii", E::Windows1252},
    {"cp1252", E::Windows1252},
    {"cp819", E::Windows1252},
    {"csisolatin1", E::Windows1252},
    {"ibm819", E::Windows1252},
    {"iso-8859-1", E::Windows1252},
    {"iso-ir-100", E::Windows1252},
    {"iso8859-1", E::Windows1252},
    {"iso88591", E::Windows1252},
    {"iso_8859-1", E::Windows1252},
    {"iso_8859-1:1987", E::Windows1252},
    {"l1", E::Windows1252},
    {"latin1", E::Windows1252},
    {"us-ascii", E::Windows1252},
    {"windows-1252", E::Windows1252},
    {"x-cp1252", E::Windows1252},
    {"cp1253", E::Windows1253},
    {"windows-1253", E::Windows1253},
    {"x-cp1253", E::Windows1253},
    {"cp1254", E::Windows1254},
    {"csisolatin5", E::Windows1254},
    {"iso-8859-9", E::Windows1254},
    {"iso-ir-148", E::Windows1254},
    {"iso8859-9", E::Windows1254},
    {"iso88599", E::Windows1254},
    {"iso_8859-9", E::Windows1254},
    {"iso_8859-9:1989", E::Windows1254},
    {"l5", E::Windows1254},
    {"latin5", E::Windows1254},
    {"windows-1254", E::Windows1254},
    {"x-cp1254", E::Windows1254},
    {"cp1255", E::Windows1255},
    {"windows-1255", E::Windows1255},
    {"x-cp1255", E::Windows1255},
    {"cp1256", E::Windows1256},
    {"windows-1256", E::Windows1256},
    {"x-cp1256", E::Windows1256},
    {"cp1257", E::Windows1257},
    {"windows-1257", E::Windows1257},
    {"x-cp1257", E::Windows1257},
    {"cp1258", E::Windows1258},
    {"windows-1258", E::Windows1258},
    {"x-cp1258", E::Windows1258},
    {"x-mac-cyrillic", E::XMacCyrillic},
    {"x-mac-ukrainian", E::XMacCyrillic},
    {"chinese", E::Gbk},
    {"csgb2312", E::Gbk},
    {"csiso58gb231280", E::Gbk},
    {"gb2312", E::Gbk},
    {"gb_2312", E::Gbk},
    {"gb_2312-80", E::Gbk},
    {"gbk", E::Gbk},
    {"iso-ir-58", E::Gbk},
    {"x-gbk", E::Gbk},
    {"gb18030", E::Gb18030},
    {"big5", E::Big5},
    {"big5-hkscs", E::Big5},
    {"cn-big5", E::Big5},
    {"csbig5", E::Big5},
    {"x-x-big5", E::Big5},
    {"cseucpkdfmtjapanese", E::EucJp},
    {"euc-jp", E::EucJp},
    {"x-euc-jp", E::EucJp},
    {"csiso2022jp", E::Iso2022Jp},
    {"iso-2022-jp", E::Iso2022Jp},
    {"csshiftjis", E::ShiftJis},
    {"ms932", E::ShiftJis},
    {"ms_kanji", E::ShiftJis},
    {"shift-jis", E::ShiftJis},
    {"shift_jis", E::ShiftJis},
    {"sjis", E::ShiftJis},
    {"windows-31j", E::ShiftJis},
    {"x-sjis", E::ShiftJis},
    {"cseuckr", E::EucKr},
    {"csksc56011987", E::EucKr},
    {"euc-kr", E::EucKr},
    {"iso-ir-149", E::EucKr},
    {"korean", E::EucKr},
    {"ks_c_5601-1987", E::EucKr},
    {"ks_c_5601-1989", E::EucKr},
    {"ksc5601", E::EucKr},
    {"ksc_5601", E::EucKr},
    {"windows-949", E::EucKr},
    {"cp949", E::EucKr},
    {"csiso2022kr", E::Replacement},
    {"hz-gb-2312", E::Replacement},
    {"iso-2022-cn", E::Replacement},
    {"iso-2022-cn-ext", E::Replacement},
    {"iso-2022-kr", E::Replacement},
    {"replacement", E::Replacement},
    {"unicodefffe", E::Utf16Be},
    {"utf-16be", E::Utf16Be},
    {"csunicode", E::Utf16Le},
    {"iso-10646-ucs-2", E::Utf16Le},
    {"ucs-2", E::Utf16Le},
    {"unicode", E::Utf16Le},
    {"unicodefeff", E::Utf16Le},
    {"utf-16", E::Utf16Le},
    {"utf-16le", E::Utf16Le},
    {"x-user-defined", E::XUserDefined},
});

// Name as the standard writes it, and the glibc converter that serves its table.
struct Info {
    std::string_view name;
    // Null where the decoder needs no converter. Only the single-byte tables and Big5 read this
    // field; the other double-byte decoders and ISO-2022-JP name their converter themselves. An
    // encoding that reaches single_byte_table must have a name here.
    const char* iconv_name;
};

// The order is that of the Encoding enum, since name() and the tables index this list by its
// value.
constexpr auto kInfo = std::to_array<Info>({
    {"UTF-8", nullptr},
    {"IBM866", "IBM866"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"ISO-8859-16", "ISO-8859-16"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"macintosh", "MACINTOSH"},
    {"windows-874", "CP874"},
    {"windows-1250", "CP1250"},
    {"windows-1251", "CP1251"},
    {"windows-1252", "CP1252"},
    {"windows-1253", "CP1253"},
    {"windows-1254", "CP1254"},
    {"windows-1255", "CP1255"},
    {"windows-1256", "CP1256"},
    {"windows-1257", "CP1257"},
    {"windows-1258", "CP1258"},
    {"x-mac-cyrillic", "MAC-CYRILLIC"},
    {"GBK", "GB18030"},
    {"gb18030", "GB18030"},
    {"Big5", "icu:ibm-1375_P100-2008"},
    {"EUC-JP", "EUC-JP"},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"Shift_JIS", "CP932"},
    {"EUC-KR", "CP949"},
    {"replacement", nullptr},
    {"UTF-16BE", nullptr},
    {"UTF-16LE", nullptr},
    {"x-user-defined", nullptr},
});
// Catches an entry too many or too few, as long as XUserDefined stays last in the enum. It does
// not notice two entries in the wrong order.
static_assert(kInfo.size() == static_cast<std::size_t>(E::XUserDefined) + 1);

// Entries where glibc's converters differ from the standard's indexes.
struct Fix {
    Encoding encoding;
    std::uint32_t pointer; // the byte for single-byte encodings
    char32_t code_point;   // 0: no mapping
};
// Double-byte pointers are written as row times row width plus cell. For Big5 F9 FE that is 120 *
// 157 + 156 = 18996, the last cell of its row; for A3 A0 in GB18030 it is 34 * 190 + 95 = 6555.
constexpr auto kFixes = std::to_array<Fix>({
    {E::Koi8U, 0xAE, 0x045E},
    {E::Koi8U, 0xBE, 0x040E},
    {E::Macintosh, 0xC6, 0x2206},
    {E::Macintosh, 0xF0, 0xF8FF},
    {E::XMacCyrillic, 0xFF, 0x20AC},
    {E::Windows1253, 0xAA, 0x00AA},
    {E::Big5, (0xF9 - 0x81) * 157 + 0xFE - 0x62, 0x2593},
    // 0xA3 0xA0: the standard keeps the ideographic space of deployed text, not U+E5E5.
    {E::Gb18030, (0xA3 - 0x81) * 190 + 0xA0 - 0x41, 0x3000},
});

constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Changes ASCII letters only, whatever the locale.
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

struct IconvDeleter {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvDeleter>;

IconvHandle open_iconv(const char* from) {
    // UTF-32LE fixes the byte order and brings no byte-order mark, so the output is nothing but
    // code points.
    iconv_t cd = iconv_open("UTF-32LE", from);
    // iconv_open reports failure as -1 and not as null. Turning it into an empty handle lets
    // callers simply test the handle.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return nullptr;
    return IconvHandle(cd);
}

// The code points that a converter gives for one whole byte sequence; empty when it refuses.
std::u32string convert_sequence(void* cd, std::string_view bytes) {
    auto handle = static_cast<iconv_t>(cd);
    // Puts the converter back in its first state, so that a sequence refused earlier cannot affect
    // this one.
    iconv(handle, nullptr, nullptr, nullptr, nullptr);
    std::array<char, 64> out{};
    char* in_ptr = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* out_ptr = out.data();
    std::size_t out_left = out.size();
    // Both an error and input left unread count as a refusal.
    if (iconv(handle, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1) ||
        in_left != 0)
        return {};
    // Some converters hold the last character back in case a combining mark follows; this call
    // makes them write it out. Without it such a letter would look unmapped.
    iconv(handle, nullptr, nullptr, &out_ptr, &out_left);
    std::u32string result;
    for (const char* p = out.data(); p + 4 <= out_ptr; p += 4) {
        auto b = [&](int k) { return char32_t(static_cast<unsigned char>(p[k])); };
        // Four bytes, lowest first: AC 20 00 00 gives U+20AC.
        result.push_back(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
    }
    return result;
}

char32_t single_code_point(void* cd, std::string_view bytes) {
    auto cps = convert_sequence(cd, bytes);
    // A refused sequence and one that gives several code points both become 0, the tables' sign
    // for no mapping.
    return cps.size() == 1 ? cps[0] : 0;
}

// A decoding table: index by pointer (or byte), 0 where the index has no code point.
using Table = std::vector<char32_t>;

// base is the byte or pointer that the table's first slot stands for. The windows-1253 fix for
// byte 0xAA, with base 0x80, goes into slot 0x2A; fixes outside the table are passed over.
void apply_fixes(Encoding encoding, Table& table, std::uint32_t base) {
    for (const auto& fix : kFixes)
        if (fix.encoding == encoding && fix.pointer >= base && fix.pointer - base < table.size())
            table[fix.pointer - base] = fix.code_point;
}

template <class Build> const Table& cached_table(Encoding encoding, int slot, Build build) {
    constexpr std::size_t kSlots = 2;
    // These arrays belong to one Build type, and each lambda has a type of its own, so two call
    // sites never share a table, even for the same encoding and slot. A table that several
    // decoders need must come from one function, as jis0208_table does.
    static std::array<std::array<std::once_flag, kSlots>, kInfo.size()> once;
    static std::array<std::array<Table, kSlots>, kInfo.size()> tables;
    auto index = static_cast<std::size_t>(encoding);
    // The first caller builds the table while others asking for it wait. Afterwards it does not
    // change, so the reference can be read from any thread without a lock. A build that throws
    // leaves the flag unset, and the next call tries again.
    std::call_once(once[index][slot], [&] { tables[index][slot] = build(); });
    return tables[index][slot];
}

const Table& single_byte_table(Encoding encoding) {
    return cached_table(encoding, 0, [encoding] {
        // Covers bytes 0x80 to 0xFF; decode_single_byte passes the lower ones through as ASCII.
        Table table(128, 0);
        auto cd = open_iconv(kInfo[static_cast<std::size_t>(encoding)].iconv_name);
        bool windows = kInfo[static_cast<std::size_t>(encoding)].name.starts_with("windows-");
        for (int b = 0x80; b <= 0xFF; ++b) {
            char byte = static_cast<char>(b);
            // Without a converter the bytes count as unmapped instead of failing the call.
            char32_t cp = cd ? single_code_point(cd.get(), {&byte, 1}) : 0;
            // The windows code pages' unassigned C1 bytes stand for the C1 controls.
            if (cp == 0 && windows && b <= 0x9F)
                cp = char32_t(b);
            table[b - 0x80] = cp;
        }
        // Comes after the loop, so that a fix overrides what the converter gave.
        apply_fixes(encoding, table, 0x80);
        return table;
    });
}

struct IcuDeleter {
    void operator()(UConverter* cnv) const { ucnv_close(cnv); }
};
using IcuHandle = std::unique_ptr<UConverter, IcuDeleter>;

// One code point from ICU's converter for a whole byte sequence, 0 when it has none.
char32_t icu_code_point(UConverter* cnv, std::string_view bytes) {
    std::array<UChar, 8> units{};
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(cnv);
    // With this callback ICU stops with an error at bytes it cannot map; by default it would write
    // a substitute character that looks like a real result.
    ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    int32_t n = ucnv_toUChars(cnv, units.data(), units.size(), bytes.data(),
                              static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status))
        return 0;
    // A single unit counts unless it is half of a surrogate pair.
    if (n == 1 && (units[0] < 0xD800 || units[0] > 0xDFFF))
        return units[0];
    // Two units count only as a proper pair: D840 DC0B gives 0x10000 + (0x40 << 10) + 0x0B =
    // U+2000B. Two separate characters fall through to 0, because a table slot holds one code
    // point.
    if (n == 2 && units[0] >= 0xD800 && units[0] <= 0xDBFF && units[1] >= 0xDC00 &&
        units[1] <= 0xDFFF)
        return 0x10000 + ((char32_t(units[0]) - 0xD800) << 10) + (units[1] - 0xDC00);
    return 0;
}

// A double-byte index filled from a converter ("icu:" names one of ICU's, any other name
// one of glibc's): `bytes_of` gives the byte sequence of a pointer.
template <class BytesOf>
Table double_byte_table(Encoding encoding, std::string_view converter, std::size_t size,
                        BytesOf bytes_of) {
    Table table(size, 0);
    std::function<char32_t(std::string_view)> convert;
    // Both handles are declared out here because convert refers to them after the branch that
    // opens them has ended.
    IconvHandle cd;
    IcuHandle cnv;
    if (converter.starts_with("icu:")) {
        UErrorCode status = U_ZERO_ERROR;
        cnv.reset(ucnv_open(std::string(converter.substr(4)).c_str(), &status));
        if (U_FAILURE(status))
            cnv.reset();
        if (cnv)
            convert = [&](std::string_view b) { return icu_code_point(cnv.get(), b); };
    } else {
        cd = open_iconv(std::string(converter).c_str());
        if (cd)
            convert = [&](std::string_view b) { return single_code_point(cd.get(), b); };
    }
    // Without a converter the table stays all zeros and without fixes, so the pairs looked up in
    // it decode as errors.
    if (!convert)
        return table;
    for (std::size_t pointer = 0; pointer < size; ++pointer) {
        std::string bytes = bytes_of(pointer);
        // An empty sequence marks a pointer that has no bytes; its slot stays 0.
        if (!bytes.empty())
            table[pointer] = convert(bytes);
    }
    apply_fixes(encoding, table, 0);
    return table;
}

std::string two_bytes(std::uint32_t lead, std::uint32_t trail) {
    // The braces make a string of these two characters; round brackets would mean a count and a
    // fill character.
    return {static_cast<char>(lead), static_cast<char>(trail)};
}

// Input bytes with a small stack of bytes put back for another look, as the standard's
// decoders restore bytes to the stream.
class ByteQueue {
  public:
    // Keeps a view only, so the input must outlive the queue.
    explicit ByteQueue(std::string_view in) : in_(in) {}
    bool next(std::uint8_t& byte) {
        // Restored bytes come before the rest of the input, the last one pushed first.
        if (restored_ > 0) {
            byte = back_[--restored_];
            return true;
        }
        if (pos_ >= in_.size())
            return false;
        byte = static_cast<std::uint8_t>(in_[pos_++]);
        return true;
    }
    // Restores bytes so that the first given is read first.
    void restore(std::initializer_list<std::uint8_t> bytes) {
        // Pushed back to front: after restore({second, third, b}) the next call gives second.
        for (auto it = std::rbegin(bytes); it != std::rend(bytes); ++it)
            back_[restored_++] = *it;
    }

  private:
    std::string_view in_;
    std::size_t pos_ = 0;
    // The decoders restore at most three bytes, and always fewer than they have just read for the
    // sequence, so the stack never holds more than three.
    std::array<std::uint8_t, 4> back_{};
    int restored_ = 0;
};

// Both ends belong to the range.
constexpr bool in(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
    return v >= lo && v <= hi;
}

void emit(std::string& out, char32_t cp) {
    append_utf8(out, cp);
}

std::string decode_single_byte(Encoding encoding, std::string_view bytes) {
    const Table& table = single_byte_table(encoding);
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        // Read as unsigned, since a plain char above 0x7F may be negative and would index before
        // the table.
        auto b = static_cast<std::uint8_t>(c);
        if (b < 0x80)
            out.push_back(c);
        else
            emit(out, table[b - 0x80] ? table[b - 0x80] : kReplacement);
    }
    return out;
}

// With `fatal`, the first malformed sequence ends the decoding with nothing.
std::optional<std::string> decode_euc_kr(std::string_view bytes, bool fatal) {
    const Table& table = cached_table(E::EucKr, 0, [] {
        // 126 lead bytes from 0x81 times 190 trail bytes from 0x41. B0 A1 has the pointer (0xB0 -
        // 0x81) * 190 + (0xA1 - 0x41) = 47 * 190 + 96 = 9026, which is U+AC00.
        return double_byte_table(E::EucKr, "CP949", 126 * 190, [](std::size_t p) {
            return two_bytes(0x81 + p / 190, 0x41 + p % 190);
        });
    });
    std::string out;
    // A Korean syllable grows from two bytes to three in UTF-8, hence the half more.
    out.reserve(bytes.size() * 3 / 2);
    ByteQueue q(bytes);
    std::uint8_t lead = 0, b = 0;
    while (q.next(b)) {
        if (lead != 0) {
            // The lead is cleared before the pair is judged, so the next byte starts afresh
            // whether the pair was good or not.
            std::uint32_t l = std::exchange(lead, 0);
            char32_t cp = in(b, 0x41, 0xFE) ? table[(l - 0x81) * 190 + (b - 0x41)] : 0;
            if (cp != 0) {
                emit(out, cp);
                continue;
            }
            if (fatal)
                return std::nullopt;
            // An ASCII byte after a bad lead is read again by itself, so a broken character cannot
            // swallow a line break: B0 0A gives U+FFFD and then the line break. A trail of 0x80 or
            // above is used up with its lead.
            if (b < 0x80)
                q.restore({b});
            emit(out, kReplacement);
        } else if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else if (in(b, 0x81, 0xFE)) {
            lead = b;
        } else {
            if (fatal)
                return std::nullopt;
            emit(out, kReplacement);
        }
    }
    // The input ended in the middle of a character.
    if (lead != 0) {
        if (fatal)
            return std::nullopt;
        emit(out, kReplacement);
    }
    return out;
}

// The index is laid out by Shift_JIS pointers: 60 lead bytes of 188 cells each, 11280 in all.
// decode_euc_jp uses it too.
const Table& jis0208_table() {
    return cached_table(E::ShiftJis, 0, [] {
        return double_byte_table(E::ShiftJis, "CP932", 11280, [](std::size_t p) {
            std::uint32_t lead = p / 188, trail = p % 188;
            // The lead bytes have a gap for the half-width katakana: rows 0 to 30 are 0x81 to
            // 0x9F, and row 31 goes on at 0xE0.
            lead += lead < 0x1F ? 0x81 : 0xC1;
            // Trail bytes leave out 0x7F: cell 62 is 0x7E and cell 63 is 0x80.
            trail += trail < 0x3F ? 0x40 : 0x41;
            return two_bytes(lead, trail);
        });
    });
}

std::string decode_shift_jis(std::string_view bytes) {
    const Table& table = jis0208_table();
    std::string out;
    ByteQueue q(bytes);
    std::uint8_t lead = 0, b = 0;
    while (q.next(b)) {
        if (lead != 0) {
            std::uint32_t l = std::exchange(lead, 0);
            std::uint32_t offset = b < 0x7F ? 0x40 : 0x41;
            std::uint32_t lead_offset = l < 0xA0 ? 0x81 : 0xC1;
            char32_t cp = 0;
            if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFC)) {
                // The reverse of the byte sequence in jis0208_table: 82 A0 gives 1 * 188 + 0xA0 -
                // 0x41 = 283. Pointers 8836 to 10715 become U+E000 to U+E757 without the table.
                std::uint32_t pointer = (l - lead_offset) * 188 + b - offset;
                // The user-defined area maps straight onto the private use area.
                if (in(pointer, 8836, 10715))
                    cp = 0xE000 - 8836 + pointer;
                else if (pointer < table.size())
                    cp = table[pointer];
            }
            // cp is still 0 when the trail is out of range or the index has no character there;
            // both are errors.
            if (cp != 0) {
                emit(out, cp);
                continue;
            }
            if (b < 0x80)
                q.restore({b});
            emit(out, kReplacement);
        } else if (b <= 0x80) {
            emit(out, b);
        } else if (in(b, 0xA1, 0xDF)) {
            // Half-width katakana are single bytes that follow U+FF61 in order: 0xB1 gives U+FF71.
            emit(out, 0xFF61 - 0xA1 + b);
        } else if (in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC)) {
            lead = b;
        } else {
            emit(out, kReplacement);
        }
    }
    if (lead != 0)
        emit(out, kReplacement);
    return out;
}

std::string decode_gb18030(std::string_view bytes) {
    const Table& table = cached_table(E::Gb18030, 0, [] {
        return double_byte_table(E::Gb18030, "GB18030", 126 * 190, [](std::size_t p) {
            std::uint32_t trail = p % 190;
            // As in Shift_JIS the trail leaves out 0x7F, here with 190 cells to a row.
            return two_bytes(0x81 + p / 190, trail + (trail < 0x3F ? 0x40 : 0x41));
        });
    });
    // The table holds the two-byte characters only. Four-byte ones have 126 * 10 * 126 * 10 =
    // 1587600 combinations and go through this converter one at a time; if it cannot be opened
    // they become U+FFFD.
    auto cd = open_iconv("GB18030");
    std::string out;
    ByteQueue q(bytes);
    // The bytes kept so far are also the state: third is set only when second is, and second only
    // when first is. Zero can mean none, because a kept byte is at least 0x30.
    std::uint8_t first = 0, second = 0, third = 0, b = 0;
    while (q.next(b)) {
        if (third != 0) {
            if (!in(b, 0x30, 0x39)) {
                // Only the first byte is given up and the rest is read again. 81 30 81 41 gives
                // U+FFFD, then "0", and then 81 41 is looked up as a pair.
                q.restore({second, third, b});
                first = second = third = 0;
                emit(out, kReplacement);
                continue;
            }
            std::string seq{char(first), char(second), char(third), char(b)};
            first = second = third = 0;
            char32_t cp = cd ? single_code_point(cd.get(), seq) : 0;
            emit(out, cp != 0 ? cp : kReplacement);
        } else if (second != 0) {
            if (in(b, 0x81, 0xFE)) {
                third = b;
                continue;
            }
            // second is an ASCII digit here and is read again as one, followed by the byte that
            // did not fit.
            q.restore({second, b});
            first = second = 0;
            emit(out, kReplacement);
        } else if (first != 0) {
            // A digit in second place starts a four-byte sequence. Two-byte trails begin at 0x40,
            // so the two forms cannot be confused.
            if (in(b, 0x30, 0x39)) {
                second = b;
                continue;
            }
            std::uint32_t lead = std::exchange(first, 0);
            std::uint32_t offset = b < 0x7F ? 0x40 : 0x41;
            char32_t cp = 0;
            if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFE))
                cp = table[(lead - 0x81) * 190 + (b - offset)];
            if (cp != 0) {
                emit(out, cp);
                continue;
            }
            // As in the other decoders, an ASCII byte is not lost together with a bad lead.
            if (b < 0x80)
                q.restore({b});
            emit(out, kReplacement);
        } else if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else if (b == 0x80) {
            // The byte 0x80 alone is the euro sign here, as in the Windows code page for
            // simplified Chinese.
            emit(out, 0x20AC);
        } else if (in(b, 0x81, 0xFE)) {
            first = b;
        } else {
            emit(out, kReplacement);
        }
    }
    // An unfinished sequence at the end gives one U+FFFD, however many bytes of it were read.
    if (first != 0 || second != 0 || third != 0)
        emit(out, kReplacement);
    return out;
}

std::string decode_big5(std::string_view bytes) {
    const Table& table = cached_table(E::Big5, 0, [] {
        Table t = double_byte_table(E::Big5, kInfo[static_cast<std::size_t>(E::Big5)].iconv_name,
                                    126 * 157, [](std::size_t p) {
                                        // A row has 63 trails from 0x40 to 0x7E and 94 from 0xA1
                                        // to 0xFE, 157 together: cell 62 is 0x7E and cell 63 is
                                        // 0x3F + 0x62 = 0xA1.
                                        std::uint32_t trail = p % 157;
                                        return two_bytes(0x81 + p / 157,
                                                         trail + (trail < 0x3F ? 0x40 : 0x62));
                                    });
        // The converter maps the user-defined rows (81 40 and on) to private use; the
        // standard's index has no private-use character: those bytes are errors.
        for (auto& cp : t)
            if (cp >= 0xE000 && cp <= 0xF8FF)
                cp = 0;
        return t;
    });
    struct Pair {
        std::uint32_t pointer;
        char32_t first, second;
    };
    // The four pointers that stand for a letter and a combining mark.
    constexpr std::array<Pair, 4> kPairs{
        {{1133, 0xCA, 0x304}, {1135, 0xCA, 0x30C}, {1164, 0xEA, 0x304}, {1166, 0xEA, 0x30C}}};
    std::string out;
    ByteQueue q(bytes);
    std::uint8_t lead = 0, b = 0;
    while (q.next(b)) {
        if (lead != 0) {
            std::uint32_t l = std::exchange(lead, 0);
            std::uint32_t offset = b < 0x7F ? 0x40 : 0x62;
            // This test also keeps the pointer inside the table: its highest value, for FE FE, is
            // 125 * 157 + 156 = 19781, the last slot.
            if (in(b, 0x40, 0x7E) || in(b, 0xA1, 0xFE)) {
                std::uint32_t pointer = (l - 0x81) * 157 + (b - offset);
                // These come before the table, whose slots hold one code point each. 88 62 gives 7
                // * 157 + 0x22 = 1133, which stands for U+00CA followed by U+0304.
                auto pair = std::find_if(kPairs.begin(), kPairs.end(),
                                         [&](const Pair& p) { return p.pointer == pointer; });
                if (pair != kPairs.end()) {
                    emit(out, pair->first);
                    emit(out, pair->second);
                    continue;
                }
                if (table[pointer] != 0) {
                    emit(out, table[pointer]);
                    continue;
                }
            }
            if (b < 0x80)
                q.restore({b});
            emit(out, kReplacement);
        } else if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else if (in(b, 0x81, 0xFE)) {
            lead = b;
        } else {
            emit(out, kReplacement);
        }
    }
    if (lead != 0)
        emit(out, kReplacement);
    return out;
}

std::string decode_euc_jp(std::string_view bytes) {
    // Both Japanese multi-byte encodings share one JIS X 0208 index, by the same pointer.
    const Table& jis0208 = jis0208_table();
    // The second index holds the three-byte characters, which begin with 0x8F. The prefix is part
    // of the bytes given to the converter but not of the pointer.
    const Table& jis0212 = cached_table(E::EucJp, 1, [] {
        return double_byte_table(E::EucJp, "EUC-JP", 94 * 94, [](std::size_t p) {
            return std::string("\x8F").append(two_bytes(0xA1 + p / 94, 0xA1 + p % 94));
        });
    });
    std::string out;
    ByteQueue q(bytes);
    std::uint8_t lead = 0, b = 0;
    // Tells which index the pair in progress belongs to; it is set by the 0x8F prefix and holds
    // for one character.
    bool use_0212 = false;
    while (q.next(b)) {
        // 0x8E introduces one half-width katakana byte, with the same offset as in Shift_JIS.
        if (lead == 0x8E && in(b, 0xA1, 0xDF)) {
            lead = 0;
            emit(out, 0xFF61 - 0xA1 + b);
        } else if (lead == 0x8F && in(b, 0xA1, 0xFE)) {
            // The byte after 0x8F takes its place as the lead, so the third byte is then handled
            // like the trail of an ordinary pair.
            use_0212 = true;
            lead = b;
        } else if (lead != 0) {
            std::uint32_t l = std::exchange(lead, 0);
            char32_t cp = 0;
            // A4 A2 gives 3 * 94 + 1 = 283, the same pointer as 82 A0 in Shift_JIS. A prefix
            // followed by a wrong byte fails this test, because 0x8E and 0x8F are below 0xA1, and
            // ends as an error.
            if (in(l, 0xA1, 0xFE) && in(b, 0xA1, 0xFE))
                cp = (use_0212 ? jis0212 : jis0208)[(l - 0xA1) * 94 + b - 0xA1];
            // Cleared after good and bad characters alike, so that the next pair uses JIS X 0208
            // again.
            use_0212 = false;
            if (cp != 0) {
                emit(out, cp);
                continue;
            }
            if (b < 0x80)
                q.restore({b});
            emit(out, kReplacement);
        } else if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else if (b == 0x8E || b == 0x8F || in(b, 0xA1, 0xFE)) {
            lead = b;
        } else {
            emit(out, kReplacement);
        }
    }
    if (lead != 0)
        emit(out, kReplacement);
    return out;
}

// ISO-2022-JP is stateful; glibc's converter reads it, and every byte it refuses becomes
// U+FFFD before it goes on.
std::string decode_iso_2022_jp(std::string_view bytes) {
    std::string out;
    auto cd = open_iconv("ISO-2022-JP");
    // Without the converter the bytes are read as UTF-8, which keeps at least the ASCII text.
    if (!cd)
        return decode_utf8(bytes);
    auto handle = static_cast<iconv_t>(cd.get());
    char* in_ptr = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    std::array<char, 4096> buffer{};
    while (true) {
        char* out_ptr = buffer.data();
        std::size_t out_left = buffer.size();
        std::size_t rc = iconv(handle, &in_ptr, &in_left, &out_ptr, &out_left);
        // What was converted before the converter stopped is written out first, so that a U+FFFD
        // for the refused byte lands in its right place.
        for (const char* p = buffer.data(); p + 4 <= out_ptr; p += 4) {
            auto byte = [&](int k) { return char32_t(static_cast<unsigned char>(p[k])); };
            emit(out, byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24);
        }
        if (rc != static_cast<std::size_t>(-1))
            break;
        // A full buffer is no fault in the input: the loop goes on with the buffer empty again.
        if (errno == E2BIG)
            continue;
        emit(out, kReplacement);
        // EINVAL means that the input ends inside a sequence; one U+FFFD stands for that rest.
        if (errno == EINVAL || in_left == 0)
            break;
        // Steps over the refused byte alone; the converter keeps its state and goes on with the
        // next one.
        ++in_ptr;
        --in_left;
    }
    return out;
}

std::string decode_x_user_defined(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        // Bytes from 0x80 become U+F780 to U+F7FF. The low eight bits of the code point stay equal
        // to the byte, so the data can be recovered from the text.
        auto b = static_cast<std::uint8_t>(c);
        if (b < 0x80)
            out.push_back(c);
        else
            emit(out, 0xF780 + b - 0x80);
    }
    return out;
}

// Runs the standard's UTF-8 decoder; `out` null only validates. Returns false on any error.
bool run_utf8(std::string_view bytes, std::string* out) {
    bool ok = true;
    std::size_t i = 0, n = bytes.size();
    while (i < n) {
        auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b < 0x80) {
            // A run of ASCII is copied in one piece instead of byte by byte.
            std::size_t run = i + 1;
            while (run < n && static_cast<std::uint8_t>(bytes[run]) < 0x80)
                ++run;
            if (out)
                out->append(bytes.substr(i, run - i));
            i = run;
            continue;
        }
        int needed = 0;
        // The range allowed for the first byte after the lead. E0 and F0 raise its lower end to
        // refuse overlong forms; ED lowers its upper end to refuse surrogates, and F4 does so to
        // refuse values above U+10FFFF.
        std::uint8_t lower = 0x80, upper = 0xBF;
        char32_t cp = 0;
        // 0xC0 and 0xC1 are left out because they could only start overlong forms. Like stray
        // continuation bytes they leave needed at 0 and end as an error.
        if (in(b, 0xC2, 0xDF)) {
            needed = 1;
            cp = b & 0x1F;
        } else if (in(b, 0xE0, 0xEF)) {
            needed = 2;
            cp = b & 0x0F;
            if (b == 0xE0)
                lower = 0xA0;
            if (b == 0xED)
                upper = 0x9F;
        } else if (in(b, 0xF0, 0xF4)) {
            needed = 3;
            cp = b & 0x07;
            if (b == 0xF0)
                lower = 0x90;
            if (b == 0xF4)
                upper = 0x8F;
        }
        std::size_t start = i++;
        int seen = 0;
        while (needed > 0 && seen < needed && i < n) {
            auto c = static_cast<std::uint8_t>(bytes[i]);
            // The byte that does not fit is not used up, and the outer loop looks at it afresh: E2
            // 82 41 gives one U+FFFD and then "A".
            if (c < lower || c > upper)
                break;
            // The narrowed range holds for the first continuation byte only; later ones may be any
            // from 0x80 to 0xBF.
            lower = 0x80;
            upper = 0xBF;
            cp = cp << 6 | (c & 0x3F);
            ++seen;
            ++i;
        }
        // A complete sequence is copied as it stands, without being encoded again.
        if (needed > 0 && seen == needed) {
            if (out)
                out->append(bytes.substr(start, i - start));
        } else {
            ok = false;
            // When only validating, the first error settles the answer.
            if (!out)
                return false;
            emit(*out, kReplacement);
        }
    }
    return ok;
}

} // namespace

void append_utf8(std::string& out, char32_t cp) {
    ::text::append_utf8(out, cp);
}

std::optional<Encoding> for_label(std::string_view label) {
    // Spaces around the label and the case of its letters do not matter: " UTF-8 " finds "utf-8".
    // An unknown or empty label gives nothing, and the caller chooses what to use then.
    while (!label.empty() && is_ascii_space(label.front()))
        label.remove_prefix(1);
    while (!label.empty() && is_ascii_space(label.back()))
        label.remove_suffix(1);
    for (const auto& entry : kLabels) {
        // Equal sizes also keep the comparison below inside both texts.
        if (entry.label.size() != label.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; same && i < label.size(); ++i)
            same = ascii_lower(label[i]) == entry.label[i];
        if (same)
            return entry.encoding;
    }
    return std::nullopt;
}

std::string_view name(Encoding encoding) {
    return kInfo[static_cast<std::size_t>(encoding)].name;
}

bool is_utf8(std::string_view bytes) {
    return run_utf8(bytes, nullptr);
}

std::string decode_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    run_utf8(bytes, &out);
    return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    // A high surrogate that waits for its other half, or 0.
    char32_t lead_surrogate = 0;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        // Little-endian text has the high byte second.
        auto hi = static_cast<std::uint8_t>(bytes[big_endian ? i : i + 1]);
        auto lo = static_cast<std::uint8_t>(bytes[big_endian ? i + 1 : i]);
        char32_t unit = char32_t(hi) << 8 | lo;
        if (lead_surrogate != 0) {
            char32_t lead = std::exchange(lead_surrogate, 0);
            if (in(unit, 0xDC00, 0xDFFF)) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                emit(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            // The lone high surrogate becomes U+FFFD, and the present unit is still handled below
            // in its own right.
            emit(out, kReplacement);
        }
        if (in(unit, 0xD800, 0xDBFF))
            lead_surrogate = unit;
        else if (in(unit, 0xDC00, 0xDFFF))
            emit(out, kReplacement);
        else
            emit(out, unit);
    }
    // A waiting surrogate, a single byte left over, or both together give one U+FFFD.
    if (lead_surrogate != 0 || i < bytes.size())
        emit(out, kReplacement);
    return out;
}

std::string decode(Encoding encoding, std::string_view bytes) {
    switch (encoding) {
    case E::Utf8:
        return decode_utf8(bytes);
    case E::Utf16Be:
        return decode_utf16(bytes, true);
    case E::Utf16Le:
        return decode_utf16(bytes, false);
    case E::Replacement:
        // This encoding is never really decoded: any input that is not empty becomes a single
        // U+FFFD.
        return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    case E::XUserDefined:
        return decode_x_user_defined(bytes);
    // GBK has no decoder of its own: the one for GB18030 reads its two-byte characters and the
    // four-byte ones besides.
    case E::Gbk:
    case E::Gb18030:
        return decode_gb18030(bytes);
    case E::Big5:
        return decode_big5(bytes);
    case E::EucJp:
        return decode_euc_jp(bytes);
    case E::Iso2022Jp:
        return decode_iso_2022_jp(bytes);
    case E::ShiftJis:
        return decode_shift_jis(bytes);
    case E::EucKr:
        // Without fatal there is always a result, so it can be taken out unchecked.
        return *decode_euc_kr(bytes, false);
    // What is left goes by one table of 128 entries, so a new multi-byte encoding needs its own
    // case above.
    default:
        return decode_single_byte(encoding, bytes);
    }
}

std::optional<std::string> decode_euc_kr_fatal(std::string_view bytes) {
    // For callers that would rather have nothing than text with U+FFFD in it.
    return decode_euc_kr(bytes, true);
}

namespace {

// How much of a text's start tells UTF-16 by its zero bytes: a few lines of any list.
constexpr std::size_t kSniffBytes = 4096;
// An ASCII character in UTF-16 has a zero byte on one side; Korean syllables rarely do.
constexpr std::size_t kZeroSideRatio = 4;
// At least one character in this many of the start is ASCII in a UTF-16 text worth telling.
constexpr std::size_t kMinAsciiShare = 8;
// Legacy text is taken as EUC-KR while no more than one character in this many is a fault.
constexpr std::size_t kEucKrFaultShare = 8;

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    // The search moves on by one byte, which is enough for the one use below: U+FFFD in UTF-8
    // cannot overlap itself.
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

std::optional<Encoding> utf16_by_zeros(std::string_view bytes) {
    std::string_view head = bytes.substr(0, kSniffBytes);
    std::size_t zeros[2] = {0, 0};
    // Counts the zero bytes at even and at odd places separately.
    for (std::size_t i = 0; i < head.size(); ++i)
        if (head[i] == '\0')
            ++zeros[i % 2];
    std::size_t units = head.size() / 2;
    auto one_side = [&](std::size_t side) {
        std::size_t other = zeros[1 - side];
        // Both shares must hold. A full head of 4096 bytes has 2048 units, so one side needs at
        // least 256 zeros and also four times as many as the other.
        return zeros[side] * kMinAsciiShare >= units && zeros[side] >= other * kZeroSideRatio;
    };
    // Under two bytes there is no unit to judge, and without zeros nothing points to UTF-16.
    if (units == 0 || zeros[0] + zeros[1] == 0)
        return std::nullopt;
    // ASCII in little-endian text has its zero in second place, at the odd offsets: "A" is 41 00.
    if (one_side(1))
        return Encoding::Utf16Le;
    if (one_side(0))
        return Encoding::Utf16Be;
    return std::nullopt;
}

std::string decode_unlabelled(std::string_view bytes, std::optional<Encoding> not_korean) {
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return decode_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE"))
        return decode_utf16(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF"))
        return decode_utf16(bytes.substr(2), true);
    // This has to come before the UTF-8 test, because ASCII text in UTF-16 is also valid UTF-8
    // with zero characters in between.
    if (auto utf16 = utf16_by_zeros(bytes))
        return decode(*utf16, bytes);
    if (is_utf8(bytes))
        return std::string(bytes);
    // Bytes that are not UTF-8 are tried as EUC-KR, and that reading is final when the caller
    // names no other encoding.
    std::string korean = *decode_euc_kr(bytes, false);
    if (!not_korean)
        return korean;
    std::size_t faults = count_of(korean, "\xEF\xBF\xBD");
    std::size_t letters = 0;
    // Counts the lead bytes of multi-byte characters, so each character outside ASCII counts once.
    // U+FFFD starts with 0xEF and is counted as well, which is why taking the faults off below
    // cannot go under zero.
    for (unsigned char c : korean)
        letters += c >= 0xC0 ? 1 : 0;
    // Faults are weighed against the good characters outside ASCII. With 80 good ones, 10 faults
    // still pass as Korean (80 <= 80), while 11 do not (88 > 80) and the bytes are decoded again
    // as not_korean.
    if (faults * kEucKrFaultShare <= letters - faults)
        return korean;
    return decode(*not_korean, bytes);
}

} // namespace encoding
