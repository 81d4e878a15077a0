/*
 * Reads JSON piece by piece through Source, which has two forms: TextSource parses bytes and
 * ValueSource walks a Json tree that is already built. A caller enters a container with
 * begin_object or begin_array, then alternates next_key or next_element with a read of the value,
 * until the end is reported and the frame is popped. The codecs at the bottom work on either form,
 * and parse builds a whole tree from text. Errors travel as strings in the results; those about
 * text end with a line and column.
 */
#include "base/json/json.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/text.hpp"

namespace json {
namespace {

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the well-formed UTF-8 sequence at `s[pos]`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t pos) {
    // Bytes are compared as unsigned, since a plain char from 0x80 up may be negative and would
    // pass the ASCII test.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    // The top bits of the first byte give the length: 0xE2 shifted right by 4 is 0xE, so three
    // bytes. A continuation byte in first place, such as 0x80, matches none and gives 0.
    std::size_t len = b0 < 0x80           ? 1
                      : (b0 >> 5) == 0x6  ? 2
                      : (b0 >> 4) == 0xE  ? 3
                      : (b0 >> 3) == 0x1E ? 4
                                          : 0;
    if (len == 0 || pos + len > s.size())
        return 0;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (byte(pos + i) & 0x3F);
    }
    // Smallest code point that needs each length, indexed by that length. It turns down overlong
    // forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return len;
}

// serde-like magnitude guess for a float that from_chars could not represent.
bool overflows(std::string_view digits) {
    // Called once from_chars has said "out of range", which covers both too large and too small.
    // The count of integer digits plus the exponent tells them apart: 1e400 gives 1 + 400, an
    // overflow, while 1e-400 gives 1 - 400, an underflow. Leading zeros are not counted.
    long long int_digits = 0;
    bool leading = true;
    std::size_t i = digits.front() == '-' ? 1 : 0;
    for (; i < digits.size() && is_digit(digits[i]); ++i) {
        if (digits[i] != '0')
            leading = false;
        if (!leading)
            ++int_digits;
    }
    long long exp = 0;
    auto e = digits.find_first_of("eE");
    if (e != std::string_view::npos) {
        std::size_t j = e + 1;
        bool negative = j < digits.size() && digits[j] == '-';
        if (j < digits.size() && (digits[j] == '-' || digits[j] == '+'))
            ++j;
        // The exponent is capped at 100000 on every digit, so a very long one cannot overflow
        // `exp`.
        for (; j < digits.size(); ++j)
            exp = std::min(exp * 10 + (digits[j] - '0'), 100000LL);
        if (negative)
            exp = -exp;
    }
    return int_digits + exp > 0;
}

// Iterative, so no value can run the checking thread out of stack.
Status depth_at(const Json& value, std::size_t depth) {
    // Each entry pairs a value with the number of containers around it. Children are visited last
    // first, which does not matter because the answer is only pass or fail.
    std::vector<std::pair<const Json*, std::size_t>> pending{{&value, depth}};
    while (!pending.empty()) {
        // The pair is copied out before the pop, since the pop destroys the entry.
        auto [v, at] = pending.back();
        pending.pop_back();
        if (!v->is_structured())
            continue;
        // The same test as in enter and begin_object, so a tree and a text nest equally deep under
        // equal limits. With a limit of 4, three nested containers pass and a fourth fails.
        // Scalars add no depth.
        if (at + 1 >= kDepthLimit)
            return std::unexpected(std::string("recursion limit exceeded"));
        for (const auto& child : *v)
            pending.emplace_back(&child, at + 1);
    }
    return {};
}

} // namespace

// Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
double Number::as_double() const {
    switch (kind) {
    case Kind::Unsigned:
        return static_cast<double>(u);
    case Kind::Signed:
        return static_cast<double>(i);
    case Kind::Float:
        break;
    }
    return d;
}

// Names a value for the "invalid type" messages. Scalars are shown with their content, containers
// only by kind, so a large array or object does not flood the message.
std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
        return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
        // compact adds the quotes and escapes, so a line break inside the string does not break up
        // the message.
        return "string " + compact(value);
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

std::string Source::invalid_type(std::string_view expected) {
    auto found = value();
    if (!found)
        return found.error();
    return located("invalid type: " + describe(*found) + ", expected " + std::string(expected));
}

// ---- TextSource ----------------------------------------------------------------------

void TextSource::skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_]))
        ++pos_;
}

std::string TextSource::error(std::string_view message) const {
    return located(message);
}

std::string TextSource::located(std::string_view message) const {
    return fmt_position(message, pos_);
}

std::string TextSource::fmt_position(std::string_view message, std::size_t at) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return std::string(message) + " at line " + std::to_string(line) + " column " +
           std::to_string(at - line_start);
}

// An error about the byte at the current position, which counts as read.
std::string TextSource::error_here(std::string_view message) {
    // At the end of the text there is no byte to count as read, so the position stays where it is.
    return fmt_position(message, pos_ < text_.size() ? pos_ + 1 : pos_);
}

std::string TextSource::eof_error(std::string_view what) const {
    return located(what);
}

// Skips white space and judges the value by its first byte without consuming it, so it can be
// called repeatedly. It leaves `pos_` on that byte, and literal, parse_number, parse_string and
// enter rely on this. The rest of the value is still unchecked: "txt" is reported as Boolean here
// and fails in literal.
Result<Type> TextSource::peek() {
    skip_ws();
    if (pos_ >= text_.size())
        return std::unexpected(eof_error("EOF while parsing a value"));
    char c = text_[pos_];
    switch (c) {
    case '{':
        return Type::Object;
    case '[':
        return Type::Array;
    case '"':
        return Type::String;
    case 't':
    case 'f':
        return Type::Boolean;
    case 'n':
        return Type::Null;
    default:
        break;
    }
    if (c == '-' || is_digit(c))
        return Type::Number;
    return std::unexpected(error_here("expected value"));
}

// Counts scalars, containers and object keys against one limit for the whole text: {"a":1} counts
// as three. Exactly `limits_.values` of them are allowed.
Status TextSource::count_value() {
    if (++values_ > limits_.values)
        return std::unexpected(
            error_here("more than " + std::to_string(limits_.values) + " values"));
    return {};
}

// Stops right after the word and does not look at what follows. In "truex" the x is turned down by
// the next structural read or by finish.
Status TextSource::literal(std::string_view word) {
    if (auto s = count_value(); !s)
        return s;
    for (char expected : word) {
        if (pos_ >= text_.size())
            return std::unexpected(eof_error("EOF while parsing a value"));
        if (text_[pos_] != expected)
            return std::unexpected(error_here("expected ident"));
        ++pos_;
    }
    return {};
}

Result<bool> TextSource::boolean() {
    auto type = peek();
    if (!type)
        return std::unexpected(type.error());
    if (*type != Type::Boolean)
        return std::unexpected(invalid_type("a boolean"));
    // peek has placed `pos_` on 't' or 'f', so this byte settles which word must follow.
    bool value = text_[pos_] == 't';
    if (auto s = literal(value ? "true" : "false"); !s)
        return std::unexpected(s.error());
    return value;
}

Status TextSource::null() {
    auto type = peek();
    if (!type)
        return std::unexpected(type.error());
    if (*type != Type::Null)
        return std::unexpected(invalid_type("unit"));
    return literal("null");
}

// Expects `pos_` on a minus sign or digit, as peek leaves it. The scan enforces JSON's grammar
// first and the conversion comes after, because from_chars alone would accept forms such as "1."
// that JSON forbids.
Result<Number> TextSource::parse_number() {
    if (auto s = count_value(); !s)
        return std::unexpected(s.error());
    std::size_t start = pos_;
    bool negative = text_[pos_] == '-';
    if (negative)
        ++pos_;
    auto invalid = [&] { return std::unexpected(error_here("invalid number")); };
    if (pos_ >= text_.size() || !is_digit(text_[pos_]))
        return invalid();
    // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
    if (text_[pos_] == '0') {
        ++pos_;
        if (pos_ < text_.size() && is_digit(text_[pos_]))
            return invalid();
    } else {
        while (pos_ < text_.size() && is_digit(text_[pos_]))
            ++pos_;
    }
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (pos_ >= text_.size() || !is_digit(text_[pos_]))
            return invalid();
        while (pos_ < text_.size() && is_digit(text_[pos_]))
            ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
            ++pos_;
        if (pos_ >= text_.size() || !is_digit(text_[pos_]))
            return invalid();
        while (pos_ < text_.size() && is_digit(text_[pos_]))
            ++pos_;
    }
    std::string_view digits = text_.substr(start, pos_ - start);
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    Number n;
    // Integers stay exact where they fit: negative ones as 64-bit signed, others as 64-bit
    // unsigned. One that fits neither, such as 18446744073709551616, falls through and is read as
    // a double.
    if (!is_float) {
        if (negative) {
            if (auto r = std::from_chars(first, last, n.i); r.ec == std::errc{}) {
                n.kind = Number::Kind::Signed;
                return n;
            }
        } else if (auto r = std::from_chars(first, last, n.u); r.ec == std::errc{}) {
            n.kind = Number::Kind::Unsigned;
            return n;
        }
    }
    n.kind = Number::Kind::Float;
    auto r = std::from_chars(first, last, n.d);
    if (r.ec == std::errc::result_out_of_range) {
        if (overflows(digits))
            return std::unexpected(located("number out of range"));
        // Too small for a double, so it becomes zero with its sign kept: -1e-400 gives -0.0.
        n.d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc{}) {
        return invalid();
    }
    return n;
}

Result<Number> TextSource::number() {
    auto type = peek();
    if (!type)
        return std::unexpected(type.error());
    if (*type != Type::Number)
        return std::unexpected(invalid_type("a number"));
    return parse_number();
}

// Starts on the opening quote and ends just behind the closing one. Values and object keys both
// come through here, so both are counted and held to the same checks.
Result<std::string> TextSource::parse_string() {
    if (auto s = count_value(); !s)
        return std::unexpected(s.error());
    ++pos_; // the opening quote
    std::string out;
    for (;;) {
        // Plain ASCII is gathered as a run and appended in one go; the loop stops only at a byte
        // that needs a decision.
        std::size_t run = pos_;
        while (pos_ < text_.size()) {
            auto b = static_cast<unsigned char>(text_[pos_]);
            if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80)
                break;
            ++pos_;
        }
        out.append(text_.substr(run, pos_ - run));
        if (pos_ >= text_.size())
            return std::unexpected(eof_error("EOF while parsing a string"));
        auto b = static_cast<unsigned char>(text_[pos_]);
        if (b == '"') {
            ++pos_;
            return out;
        }
        if (b < 0x20)
            return std::unexpected(
                error_here("control character (\\u0000-\\u001F) found while parsing a string"));
        if (b >= 0x80) {
            // A multi-byte sequence is checked whole before it is copied, so malformed UTF-8 is an
            // error here and does not reach the result.
            std::size_t len = utf8_length(text_, pos_);
            if (len == 0)
                return std::unexpected(error_here("invalid unicode code point"));
            out.append(text_.substr(pos_, len));
            pos_ += len;
            continue;
        }
        // An escape.
        ++pos_;
        if (pos_ >= text_.size())
            return std::unexpected(eof_error("EOF while parsing a string"));
        char e = text_[pos_];
        // The two tables run in parallel: the letter's index in kFrom picks its character in kTo.
        // For \n, 'n' is at index 5, and kTo[5] is the line feed.
        static constexpr std::string_view kFrom = "\"\\/bfnrt";
        static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
        if (auto k = kFrom.find(e); k != std::string_view::npos) {
            out += kTo[k];
            ++pos_;
            continue;
        }
        if (e != 'u')
            return std::unexpected(error_here("invalid escape"));
        ++pos_;
        // Reads exactly four hexadecimal digits and leaves `pos_` behind them; the second half of
        // a surrogate pair uses it too.
        auto hex4 = [&]() -> Result<char32_t> {
            char32_t v = 0;
            for (int i = 0; i < 4; ++i) {
                if (pos_ >= text_.size())
                    return std::unexpected(eof_error("EOF while parsing a string"));
                int h = text::hex_value(text_[pos_]);
                if (h < 0)
                    return std::unexpected(error_here("invalid escape"));
                v = v * 16 + static_cast<char32_t>(h);
                ++pos_;
            }
            return v;
        };
        auto c = hex4();
        if (!c)
            return std::unexpected(c.error());
        // The low half of a pair is consumed together with its high half below, so one met here
        // has no partner.
        if (*c >= 0xDC00 && *c <= 0xDFFF)
            return std::unexpected(located("lone trailing surrogate in hex escape"));
        if (*c >= 0xD800 && *c <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u")
                return std::unexpected(located("lone leading surrogate in hex escape"));
            pos_ += 2;
            auto low = hex4();
            if (!low)
                return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF)
                return std::unexpected(located("lone leading surrogate in hex escape"));
            *c = 0x10000 + ((*c - 0xD800) << 10) + (*low - 0xDC00);
        }
        text::append_utf8(out, *c);
    }
}

Result<std::string> TextSource::string() {
    auto type = peek();
    if (!type)
        return std::unexpected(type.error());
    if (*type != Type::String)
        return std::unexpected(invalid_type("a string"));
    return parse_string();
}

// Expects `pos_` on the opening bracket. The depth test comes before the frame is pushed, and
// since value and skip enter a container before they recurse, it bounds their use of the call
// stack too.
Status TextSource::enter(bool object) {
    if (frames_.size() + 1 >= limits_.depth)
        return std::unexpected(error_here("recursion limit exceeded"));
    if (auto s = count_value(); !s)
        return s;
    ++pos_;
    // `first` starts out true so that no comma is asked for ahead of the first entry.
    frames_.push_back({object, true});
    return {};
}

Status TextSource::begin_object() {
    auto type = peek();
    if (!type)
        return std::unexpected(type.error());
    if (*type != Type::Object)
        return std::unexpected(invalid_type("a map"));
    return enter(true);
}

Status TextSource::begin_array() {
    auto type = peek();
    if (!type)
        return std::unexpected(type.error());
    if (*type != Type::Array)
        return std::unexpected(invalid_type("a sequence"));
    return enter(false);
}

// Valid only inside an object, as it uses the innermost frame. Returns the key with `pos_` behind
// the colon, or an empty optional once the brace has closed the object and its frame is gone. The
// caller must read or skip the value before calling again, or the comma expected next will not be
// found.
Result<std::optional<std::string>> TextSource::next_key() {
    Frame& frame = frames_.back();
    skip_ws();
    auto eof = [&] { return std::unexpected(eof_error("EOF while parsing an object")); };
    if (pos_ >= text_.size())
        return eof();
    // Tested before the comma, which lets {} and the end after a last value through. A brace that
    // comes after a comma is caught further down as a trailing comma.
    if (text_[pos_] == '}') {
        ++pos_;
        frames_.pop_back();
        return std::optional<std::string>{};
    }
    if (!frame.first) {
        if (text_[pos_] != ',')
            return std::unexpected(error_here("expected `,` or `}`"));
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size())
            return eof();
        if (text_[pos_] == '}')
            return std::unexpected(error_here("trailing comma"));
    }
    if (text_[pos_] != '"')
        return std::unexpected(error_here("key must be a string"));
    auto key = parse_string();
    if (!key)
        return std::unexpected(key.error());
    skip_ws();
    if (pos_ >= text_.size())
        return eof();
    if (text_[pos_] != ':')
        return std::unexpected(error_here("expected `:`"));
    ++pos_;
    // The reference is still good here: parse_string does not touch `frames_`.
    frame.first = false;
    return std::optional<std::string>(std::move(*key));
}

// The array counterpart of next_key: true leaves `pos_` ahead of an element that the caller must
// read or skip, false means the array is closed and its frame popped.
Result<bool> TextSource::next_element() {
    Frame& frame = frames_.back();
    skip_ws();
    if (pos_ >= text_.size())
        return std::unexpected(eof_error("EOF while parsing a list"));
    if (text_[pos_] == ']') {
        ++pos_;
        frames_.pop_back();
        return false;
    }
    // [1 2] fails here for want of a comma. In [,1] nothing is asked of the first entry, so the
    // stray comma passes and the read of the element reports "expected value".
    if (!frame.first) {
        if (text_[pos_] != ',')
            return std::unexpected(error_here("expected `,` or `]`"));
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size())
            return std::unexpected(eof_error("EOF while parsing a value"));
        if (text_[pos_] == ']')
            return std::unexpected(error_here("trailing comma"));
    }
    frame.first = false;
    return true;
}

// Builds the next value with everything inside it, calling itself for children. Any error drops
// what was built so far, and the source is then left in the middle of the text.
Result<Json> TextSource::value() {
    auto type = peek();
    if (!type)
        return std::unexpected(type.error());
    switch (*type) {
    case Type::Null:
        if (auto s = literal("null"); !s)
            return std::unexpected(s.error());
        return Json(nullptr);
    case Type::Boolean: {
        auto b = boolean();
        if (!b)
            return std::unexpected(b.error());
        return Json(*b);
    }
    case Type::Number: {
        auto n = parse_number();
        if (!n)
            return std::unexpected(n.error());
        // The number keeps its kind in the tree, so large integers are not rounded through a
        // double and the integer codecs can still tell 3 from 3.0.
        if (n->kind == Number::Kind::Unsigned)
            return Json(n->u);
        if (n->kind == Number::Kind::Signed)
            return Json(n->i);
        return Json(n->d);
    }
    case Type::String: {
        auto s = parse_string();
        if (!s)
            return std::unexpected(s.error());
        return Json(std::move(*s));
    }
    case Type::Array: {
        if (auto s = enter(false); !s)
            return std::unexpected(s.error());
        Json out = Json::array();
        for (;;) {
            auto more = next_element();
            if (!more)
                return std::unexpected(more.error());
            if (!*more)
                return out;
            auto item = value();
            if (!item)
                return item;
            out.push_back(std::move(*item));
        }
    }
    case Type::Object: {
        if (auto s = enter(true); !s)
            return std::unexpected(s.error());
        Json out = Json::object();
        for (;;) {
            auto key = next_key();
            if (!key)
                return std::unexpected(key.error());
            if (!*key)
                return out;
            auto item = value();
            if (!item)
                return item;
            // A repeated key overwrites the earlier value: {"a":1,"a":2} yields 2.
            out[std::move(**key)] = std::move(*item);
        }
    }
    }
    return Json();
}

// Reads past the next value without building it: what is skipped costs no memory.
Status TextSource::skip() {
    // Skipped text is held to the same grammar, value count and depth as text that is read, so a
    // malformed part cannot hide in a field nobody asks for.
    auto type = peek();
    if (!type)
        return std::unexpected(type.error());
    switch (*type) {
    case Type::Null:
        return literal("null");
    case Type::Boolean:
        return literal(text_[pos_] == 't' ? "true" : "false");
    case Type::Number:
        if (auto n = parse_number(); !n)
            return std::unexpected(n.error());
        return {};
    case Type::String:
        if (auto s = parse_string(); !s)
            return std::unexpected(s.error());
        return {};
    case Type::Array:
        if (auto s = enter(false); !s)
            return s;
        for (;;) {
            auto more = next_element();
            if (!more)
                return std::unexpected(more.error());
            if (!*more)
                return {};
            if (auto s = skip(); !s)
                return s;
        }
    case Type::Object:
        if (auto s = enter(true); !s)
            return s;
        for (;;) {
            auto key = next_key();
            if (!key)
                return std::unexpected(key.error());
            if (!*key)
                return {};
            if (auto s = skip(); !s)
                return s;
        }
    }
    return {};
}

// To be called after the top-level value: nothing but white space may remain.
Status TextSource::finish() {
    skip_ws();
    if (pos_ < text_.size())
        return std::unexpected(error_here("trailing characters"));
    return {};
}

// ---- ValueSource ---------------------------------------------------------------------

Result<const Json*> ValueSource::take() {
    // Hands out the pending value once and clears it, so a second read without next_key or
    // next_element between them is an error, not a repeat.
    if (!next_)
        return std::unexpected(std::string("no value to read"));
    return std::exchange(next_, nullptr);
}

Result<Type> ValueSource::peek() {
    // Looks at the pending value without taking it, so the read that follows still finds it.
    if (!next_)
        return std::unexpected(std::string("no value to read"));
    switch (next_->type()) {
    case Json::value_t::null:
        return Type::Null;
    case Json::value_t::boolean:
        return Type::Boolean;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return Type::Number;
    case Json::value_t::string:
        return Type::String;
    case Json::value_t::array:
        return Type::Array;
    case Json::value_t::object:
        return Type::Object;
    // Kinds that JSON text has no form for, such as binary data, end up here.
    default:
        return std::unexpected(std::string("expected value"));
    }
}

Result<bool> ValueSource::boolean() {
    // With no value pending, invalid_type goes through value and take, so the message becomes "no
    // value to read". Otherwise it describes and consumes the value of the wrong type. The other
    // typed reads below follow the same pattern.
    if (!next_ || !next_->is_boolean())
        return std::unexpected(invalid_type("a boolean"));
    return (*take())->get<bool>();
}

Status ValueSource::null() {
    if (!next_ || !next_->is_null())
        return std::unexpected(invalid_type("unit"));
    // A null carries nothing to return; the call only marks it as read.
    take();
    return {};
}

Result<Number> ValueSource::number() {
    if (!next_ || !next_->is_number())
        return std::unexpected(invalid_type("a number"));
    const Json& v = **take();
    Number n;
    // Unsigned must be asked first, because is_number_integer is true for unsigned numbers as
    // well.
    if (v.is_number_unsigned()) {
        n.kind = Number::Kind::Unsigned;
        n.u = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        n.kind = Number::Kind::Signed;
        n.i = v.get<std::int64_t>();
    } else {
        n.kind = Number::Kind::Float;
        n.d = v.get<double>();
    }
    return n;
}

Result<std::string> ValueSource::string() {
    if (!next_ || !next_->is_string())
        return std::unexpected(invalid_type("a string"));
    return (*take())->get<std::string>();
}

Result<Json> ValueSource::value() {
    auto v = take();
    if (!v)
        return std::unexpected(v.error());
    // Depth is counted from the frames already open, so a subtree taken whole meets the same total
    // limit as one walked step by step. The check comes before the copy below, which leaves the
    // source tree untouched.
    if (auto s = depth_at(**v, frames_.size()); !s)
        return std::unexpected(s.error());
    return **v;
}

Status ValueSource::skip() {
    auto v = take();
    if (!v)
        return std::unexpected(v.error());
    // Nothing has to be read past in a tree, but the depth rule still applies, so skipping fails
    // on the same nesting as reading.
    return depth_at(**v, frames_.size());
}

Status ValueSource::begin_object() {
    if (!next_ || !next_->is_object())
        return std::unexpected(invalid_type("a map"));
    if (frames_.size() + 1 >= kDepthLimit)
        return std::unexpected(std::string("recursion limit exceeded"));
    const Json* v = *take();
    // The frame holds a pointer and an iterator into the caller's tree, which must therefore stay
    // alive and unchanged while this source is in use.
    frames_.push_back({v, v->cbegin()});
    return {};
}

Status ValueSource::begin_array() {
    if (!next_ || !next_->is_array())
        return std::unexpected(invalid_type("a sequence"));
    if (frames_.size() + 1 >= kDepthLimit)
        return std::unexpected(std::string("recursion limit exceeded"));
    const Json* v = *take();
    frames_.push_back({v, v->cbegin()});
    return {};
}

// Makes the member's value pending and moves the iterator on before returning. A value the caller
// leaves unread is replaced by the next member's, whereas TextSource would fail at that point;
// code meant for both forms must call skip.
Result<std::optional<std::string>> ValueSource::next_key() {
    Frame& frame = frames_.back();
    if (frame.it == frame.container->cend()) {
        frames_.pop_back();
        return std::optional<std::string>{};
    }
    std::string key = frame.it.key();
    next_ = &frame.it.value();
    ++frame.it;
    return std::optional<std::string>(std::move(key));
}

Result<bool> ValueSource::next_element() {
    Frame& frame = frames_.back();
    if (frame.it == frame.container->cend()) {
        frames_.pop_back();
        return false;
    }
    // Points at the element itself, not at the iterator, so advancing the iterator next does no
    // harm.
    next_ = &*frame.it;
    ++frame.it;
    return true;
}

// A tree has no lines or columns, so the message goes out as it is.
std::string ValueSource::located(std::string_view message) const {
    return std::string(message);
}

// ---- Whole values and writing --------------------------------------------------------

Result<Json> parse(std::string_view text, Limits limits) {
    TextSource src(text, limits);
    // value stops right behind the first complete value; finish then turns down whatever follows,
    // so "1 2" fails with "trailing characters".
    auto value = src.value();
    if (!value)
        return value;
    if (auto s = src.finish(); !s)
        return std::unexpected(s.error());
    return value;
}

Status check_depth(const Json& value) {
    // Starts from 0 because no container surrounds the root.
    return depth_at(value, 0);
}

std::string pretty(const Ordered& value) {
    // Two spaces of indent, with non-ASCII characters written as they are. The replace handler
    // puts U+FFFD for malformed UTF-8, where the default handler would throw. The other writers
    // use the same handler.
    return value.dump(2, ' ', false, Ordered::error_handler_t::replace);
}
std::string pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}
std::string compact(const Ordered& value) {
    // An indent of -1 puts everything on one line.
    return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}
std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- Codecs of the plain types -------------------------------------------------------

Status Codec<std::string>::read(Source& src, std::string& out) {
    // `out` is assigned only after a successful read, so on an error it keeps its former value.
    // The other codecs keep to this too.
    auto v = src.string();
    if (!v)
        return std::unexpected(v.error());
    out = std::move(*v);
    return {};
}

Status Codec<bool>::read(Source& src, bool& out) {
    auto v = src.boolean();
    if (!v)
        return std::unexpected(v.error());
    out = *v;
    return {};
}

Status Codec<double>::read(Source& src, double& out) {
    // The type is looked at first so that the message says "f64"; number alone would say "a
    // number". Integers are accepted and converted: 3 is read as 3.0.
    auto type = src.peek();
    if (!type)
        return std::unexpected(type.error());
    if (*type != Type::Number)
        return std::unexpected(src.invalid_type("f64"));
    auto n = src.number();
    if (!n)
        return std::unexpected(n.error());
    out = n->as_double();
    return {};
}

namespace {

// Reads an integer of type I; floats are a type error, integers out of range a value error.
template <class I> Status read_integer(Source& src, I& out, std::string_view name) {
    auto type = src.peek();
    if (!type)
        return std::unexpected(type.error());
    if (*type != Type::Number)
        return std::unexpected(src.invalid_type(name));
    auto n = src.number();
    if (!n)
        return std::unexpected(n.error());
    // The number has been consumed by now, so in a text the position given is just behind it.
    auto invalid = [&](std::string found) {
        return std::unexpected(src.located(found + ", expected " + std::string(name)));
    };
    switch (n->kind) {
    case Number::Kind::Float:
        // Any float is refused, even one without a fraction: 3.0 does not pass as an integer.
        return invalid("invalid type: floating point `" + Json(n->d).dump() + "`");
    case Number::Kind::Unsigned:
        // Compared in 64 bits before the cast narrows it: for u32, 4294967295 passes and
        // 4294967296 is reported as an invalid value.
        if (n->u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
            return invalid("invalid value: integer `" + std::to_string(n->u) + "`");
        out = static_cast<I>(n->u);
        return {};
    case Number::Kind::Signed:
        // In a text, -0 also arrives as signed; its value is 0, so it is accepted for unsigned
        // types.
        if constexpr (std::is_unsigned_v<I>) {
            // Values built in code hold small non-negative integers as signed.
            if (n->i >= 0 && static_cast<std::uint64_t>(n->i) <= std::numeric_limits<I>::max()) {
                out = static_cast<I>(n->i);
                return {};
            }
            return invalid("invalid value: integer `" + std::to_string(n->i) + "`");
        } else {
            if (n->i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
                return invalid("invalid value: integer `" + std::to_string(n->i) + "`");
            out = static_cast<I>(n->i);
            return {};
        }
    }
    return {};
}

} // namespace

Status Codec<std::int64_t>::read(Source& src, std::int64_t& out) {
    // The name only words the error messages; the range comes from the type of `out`.
    return read_integer(src, out, "i64");
}
Status Codec<std::uint64_t>::read(Source& src, std::uint64_t& out) {
    return read_integer(src, out, "u64");
}
Status Codec<std::uint32_t>::read(Source& src, std::uint32_t& out) {
    return read_integer(src, out, "u32");
}
Status Codec<std::int32_t>::read(Source& src, std::int32_t& out) {
    return read_integer(src, out, "i32");
}

Status Codec<Json>::read(Source& src, Json& out) {
    // Takes any value whole, so a field of unknown shape can be kept as a tree; the source's depth
    // limit still applies.
    auto v = src.value();
    if (!v)
        return std::unexpected(v.error());
    out = std::move(*v);
    return {};
}

} // namespace json
