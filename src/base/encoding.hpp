#pragma once
// Text decoding as the WHATWG Encoding Standard defines it: its labels, its UTF-8 and
// UTF-16 decoders and its legacy encodings. Every decoder gives valid UTF-8 and replaces
// malformed input with U+FFFD; none of them fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace encoding {

enum class Encoding : std::uint8_t {
    Utf8,
    Ibm866,
    Iso8859_2,
    Iso8859_3,
    Iso8859_4,
    Iso8859_5,
    Iso8859_6,
    Iso8859_7,
    Iso8859_8,
    Iso8859_8I,
    Iso8859_10,
    Iso8859_13,
    Iso8859_14,
    Iso8859_15,
    Iso8859_16,
    Koi8R,
    Koi8U,
    Macintosh,
    Windows874,
    Windows1250,
    Windows1251,
    Windows1252,
    Windows1253,
    Windows1254,
    Windows1255,
    Windows1256,
    Windows1257,
    Windows1258,
    XMacCyrillic,
    Gbk,
    Gb18030,
    Big5,
    EucJp,
    Iso2022Jp,
    ShiftJis,
    EucKr,
    Replacement,
    Utf16Be,
    Utf16Le,
    XUserDefined,
};

// "Get an encoding": ASCII white space around the label is ignored and letters match in any
// case. "cp949" is taken as a label of EUC-KR as well.
std::optional<Encoding> for_label(std::string_view label);

// The encoding's name as the standard writes it ("EUC-KR", "windows-1252").
std::string_view name(Encoding encoding);

// Decodes the whole input with `encoding`; a byte-order mark is not looked for.
std::string decode(Encoding encoding, std::string_view bytes);

// EUC-KR that fails on the first malformed sequence instead of replacing it.
std::optional<std::string> decode_euc_kr_fatal(std::string_view bytes);

// UTF-16 without a byte-order mark, told by the zero bytes that its ASCII characters carry on
// one side; nothing for other texts.
std::optional<Encoding> utf16_by_zeros(std::string_view bytes);

// A text file that names no encoding: its byte-order mark, else UTF-16 told by its zero bytes,
// else UTF-8, else EUC-KR; with `not_korean`, bytes that are mostly faults as EUC-KR are read in
// that encoding instead.
std::string decode_unlabelled(std::string_view bytes,
                              std::optional<Encoding> not_korean = std::nullopt);

bool is_utf8(std::string_view bytes);
// Each maximal ill-formed subsequence becomes one U+FFFD.
std::string decode_utf8(std::string_view bytes);
// Unpaired surrogates and a trailing odd byte become U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian);

void append_utf8(std::string& out, char32_t code_point);

} // namespace encoding
