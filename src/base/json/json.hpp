#pragma once
// The one strict JSON reader and the record-reading helper that every document and every
// command argument goes through.
//
// Strict means exactly the JSON grammar: no byte-order mark, comments, trailing commas or
// text after the value, and at most 127 levels of nesting. Records read through a field
// table: unknown keys are skipped, a key given twice fails, a missing key takes the
// record's default or fails when the field is required.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace json {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
using Status = std::expected<void, std::string>;
template <class T> using Result = std::expected<T, std::string>;

// Arrays and objects nested this deep fail with "recursion limit exceeded" (the outermost
// value is the first level).
inline constexpr std::size_t kDepthLimit = 128;

// What reading one text may build: nesting levels (as kDepthLimit counts them) and values
// (every scalar, key, array and object counts one). Answers from outside get a value budget,
// so what reading them costs follows what a real answer needs, not the shape of the bytes.
struct Limits {
    std::size_t depth = kDepthLimit;
    std::size_t values = std::numeric_limits<std::size_t>::max();
};

// Far above any directory, release list or search answer the program asks for (tens of
// thousands of values), and a few tens of megabytes however the text is shaped.
inline constexpr std::size_t kOutsideValues = 250'000;

enum class Type { Null, Boolean, Number, String, Array, Object };

struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    double as_double() const;
};

// A JSON value being read, from text (with positions) or from a parsed value (without).
// Every error text it returns is final: for text it ends with " at line {} column {}".
class Source {
  public:
    virtual ~Source() = default;

    // The type of the next value, without consuming it.
    virtual Result<Type> peek() = 0;
    virtual Result<bool> boolean() = 0;
    virtual Result<Number> number() = 0;
    virtual Result<std::string> string() = 0;
    // The next value whole; duplicate keys inside it keep their last value.
    virtual Result<Json> value() = 0;
    virtual Status skip() = 0;
    virtual Status null() = 0;

    // Objects: begin_object, then next_key until it gives nothing; each key's value must
    // be consumed before the next key.
    virtual Status begin_object() = 0;
    virtual Result<std::optional<std::string>> next_key() = 0;
    // Arrays: begin_array, then next_element until false.
    virtual Status begin_array() = 0;
    virtual Result<bool> next_element() = 0;

    // `message` with the reader's position appended where it knows one.
    virtual std::string located(std::string_view message) const = 0;

    // "invalid type: {found}, expected {expected}", consuming the offending value.
    std::string invalid_type(std::string_view expected);
};

// Reads JSON text. Call finish() after the root value to refuse trailing text.
class TextSource final : public Source {
  public:
    explicit TextSource(std::string_view text, Limits limits = {}) : text_(text), limits_(limits) {}

    Result<Type> peek() override;
    Result<bool> boolean() override;
    Result<Number> number() override;
    Result<std::string> string() override;
    Result<Json> value() override;
    Status skip() override;
    Status null() override;
    Status begin_object() override;
    Result<std::optional<std::string>> next_key() override;
    Status begin_array() override;
    Result<bool> next_element() override;
    std::string located(std::string_view message) const override;

    // Only white space may follow the root value.
    Status finish();

  private:
    struct Frame {
        bool object = false;
        bool first = true;
    };

    void skip_ws();
    std::string error(std::string_view message) const;
    std::string error_here(std::string_view message);
    std::string eof_error(std::string_view what) const;
    std::string fmt_position(std::string_view message, std::size_t at) const;
    Status enter(bool object);
    Result<std::string> parse_string();
    Result<Number> parse_number();
    Status literal(std::string_view word);
    Status count_value();

    std::string_view text_;
    Limits limits_;
    std::size_t values_ = 0;
    std::size_t pos_ = 0;
    std::vector<Frame> frames_;
};

// Reads an already parsed value (command arguments, patched objects): no positions.
class ValueSource final : public Source {
  public:
    explicit ValueSource(const Json& root) : next_(&root) {}

    Result<Type> peek() override;
    Result<bool> boolean() override;
    Result<Number> number() override;
    Result<std::string> string() override;
    Result<Json> value() override;
    Status skip() override;
    Status null() override;
    Status begin_object() override;
    Result<std::optional<std::string>> next_key() override;
    Status begin_array() override;
    Result<bool> next_element() override;
    std::string located(std::string_view message) const override;

  private:
    struct Frame {
        const Json* container = nullptr;
        Json::const_iterator it;
    };
    Result<const Json*> take();

    const Json* next_;
    std::vector<Frame> frames_;
};

// The whole text as one value, strictly (duplicate keys keep their last value).
Result<Json> parse(std::string_view text, Limits limits = {});
// Fails with "recursion limit exceeded" when `value` nests kDepthLimit levels or more.
Status check_depth(const Json& value);

// How a value of the found type is named in "invalid type" messages.
std::string describe(const Json& value);

// Writing: two-space pretty form without a final newline, and the compact form. Invalid
// UTF-8 from outside is replaced, never an exception.
std::string pretty(const Ordered& value);
std::string pretty(const Json& value);
std::string compact(const Ordered& value);
std::string compact(const Json& value);

// ---- Record helper -----------------------------------------------------------------

template <class V> struct Codec;

// One field of a record: its key, whether it must be present, and how it is read into
// and written from the record.
template <class T> struct Field {
    std::string_view key;
    bool required = false;
    std::function<Status(Source&, T&)> read;
    // Returns false to leave the key out.
    std::function<bool(const T&, Ordered&)> write;
};

// How many values an array form of a record may hold; the missing trailing ones keep
// their values in the output.
struct Positional {
    std::size_t min = 0;
    std::size_t max = 0;
};

template <class T> struct Record {
    Record(std::string_view record_name, std::vector<Field<T>> record_fields,
           std::optional<Positional> array_form = std::nullopt)
        : name(record_name), fields(std::move(record_fields)), positional(array_form) {}

    std::string_view name; // "struct {name}" in type errors
    std::vector<Field<T>> fields;
    // Set when the record may also be written as an array of its values in field order.
    std::optional<Positional> positional;
};

enum class Need { Optional, Required };
enum class Omit { Never, WhenEmpty };

// A field bound to a member; the member's initial value is the default.
template <class T, class M>
Field<T> field(std::string_view key, M T::*member, Need need = Need::Optional,
               Omit omit = Omit::Never) {
    Field<T> f;
    f.key = key;
    f.required = need == Need::Required;
    f.read = [member](Source& src, T& record) { return Codec<M>::read(src, record.*member); };
    f.write = [member, omit](const T& record, Ordered& out) {
        (void)omit; // only records with optional members read it
        if constexpr (requires { (record.*member).has_value(); }) {
            if (omit == Omit::WhenEmpty && !(record.*member).has_value())
                return false;
        }
        out = Codec<M>::write(record.*member);
        return true;
    };
    return f;
}

// Walks an array: `each(i)` reads its element i from `src`; its failure ends the walk.
template <class F> Status for_each_element(Source& src, F&& each) {
    if (auto s = src.begin_array(); !s)
        return s;
    for (std::size_t i = 0;; ++i) {
        auto more = src.next_element();
        if (!more)
            return std::unexpected(more.error());
        if (!*more)
            return {};
        if (auto s = each(i); !s)
            return s;
    }
}

// Reads the array form: values in field order, between the record's minimum and maximum
// count.
template <class T> Status read_positional(Source& src, const Record<T>& record, T& out) {
    const Positional& limits = *record.positional;
    auto invalid_length = [&](std::size_t count) {
        return std::unexpected(src.located("invalid length " + std::to_string(count) +
                                           ", expected struct " + std::string(record.name) +
                                           " with " + std::to_string(limits.max) + " elements"));
    };
    std::size_t count = 0;
    auto s = for_each_element(src, [&](std::size_t i) -> Status {
        if (i == limits.max || i == record.fields.size())
            return invalid_length(i + 1);
        count = i + 1;
        return record.fields[i].read(src, out);
    });
    if (!s)
        return s;
    if (count < limits.min)
        return invalid_length(count);
    return {};
}

// Reads one object (or, where the record allows it, its array form) into `out` by the table;
// fields not present keep their value in `out`.
template <class T> Status read_record(Source& src, const Record<T>& record, T& out) {
    auto type = src.peek();
    if (!type)
        return std::unexpected(type.error());
    if (*type == Type::Array && record.positional)
        return read_positional(src, record, out);
    if (*type != Type::Object)
        return std::unexpected(src.invalid_type(std::string("struct ") + std::string(record.name)));
    if (auto s = src.begin_object(); !s)
        return s;
    std::vector<bool> seen(record.fields.size(), false);
    for (;;) {
        auto key = src.next_key();
        if (!key)
            return std::unexpected(key.error());
        if (!*key)
            break;
        std::size_t index = 0;
        while (index < record.fields.size() && record.fields[index].key != **key)
            ++index;
        if (index == record.fields.size()) {
            if (auto s = src.skip(); !s)
                return s;
            continue;
        }
        if (seen[index])
            return std::unexpected(src.located("duplicate field `" + **key + "`"));
        seen[index] = true;
        if (auto s = record.fields[index].read(src, out); !s)
            return s;
    }
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        if (record.fields[i].required && !seen[i])
            return std::unexpected(
                src.located("missing field `" + std::string(record.fields[i].key) + "`"));
    }
    return {};
}

template <class T> Ordered write_record(const Record<T>& record, const T& value) {
    Ordered out = Ordered::object();
    for (const auto& f : record.fields) {
        Ordered member;
        if (f.write(value, member))
            out[std::string(f.key)] = std::move(member);
    }
    return out;
}

// A type with `static const json::Record<T>& json_record()` is read and written by its table.
template <class T>
concept HasRecord = requires {
    { T::json_record() } -> std::same_as<const Record<T>&>;
};

template <class V> struct Codec;

template <HasRecord T> struct Codec<T> {
    static Status read(Source& src, T& out) { return read_record(src, T::json_record(), out); }
    static Ordered write(const T& value) { return write_record(T::json_record(), value); }
};

template <> struct Codec<std::string> {
    static Status read(Source& src, std::string& out);
    static Ordered write(const std::string& value) { return value; }
};
template <> struct Codec<bool> {
    static Status read(Source& src, bool& out);
    static Ordered write(bool value) { return value; }
};
template <> struct Codec<double> {
    static Status read(Source& src, double& out);
    static Ordered write(double value) { return value; }
};
template <> struct Codec<std::int64_t> {
    static Status read(Source& src, std::int64_t& out);
    static Ordered write(std::int64_t value) { return value; }
};
template <> struct Codec<std::uint64_t> {
    static Status read(Source& src, std::uint64_t& out);
    static Ordered write(std::uint64_t value) { return value; }
};
template <> struct Codec<std::uint32_t> {
    static Status read(Source& src, std::uint32_t& out);
    static Ordered write(std::uint32_t value) { return value; }
};
template <> struct Codec<std::int32_t> {
    static Status read(Source& src, std::int32_t& out);
    static Ordered write(std::int32_t value) { return value; }
};
// A free JSON value; objects inside it keep their keys in byte order.
template <> struct Codec<Json> {
    static Status read(Source& src, Json& out);
    static Ordered write(const Json& value) { return Ordered(value); }
};

// null reads as empty and an empty optional writes null.
template <class V> struct Codec<std::optional<V>> {
    static Status read(Source& src, std::optional<V>& out) {
        auto type = src.peek();
        if (!type)
            return std::unexpected(type.error());
        if (*type == Type::Null) {
            out.reset();
            return src.null();
        }
        V value{};
        if (auto s = Codec<V>::read(src, value); !s)
            return s;
        out = std::move(value);
        return {};
    }
    static Ordered write(const std::optional<V>& value) {
        return value ? Codec<V>::write(*value) : Ordered(nullptr);
    }
};

// The most elements an array may hold: one more fails with "more than <most> <noun>" at its
// place, before it is read.
struct ArrayCap {
    std::size_t most;
    std::string_view noun;
};

// An array's elements into `out`, which is left as it was on a failure.
template <class V>
Status read_elements(Source& src, std::vector<V>& out, std::optional<ArrayCap> cap = {}) {
    std::vector<V> items;
    auto s = for_each_element(src, [&](std::size_t i) -> Status {
        if (cap && i == cap->most)
            return std::unexpected(src.located("more than " + std::to_string(cap->most) + " " +
                                               std::string(cap->noun)));
        return Codec<V>::read(src, items.emplace_back());
    });
    if (!s)
        return s;
    out = std::move(items);
    return {};
}

template <class V> struct Codec<std::vector<V>> {
    static Status read(Source& src, std::vector<V>& out) {
        auto type = src.peek();
        if (!type)
            return std::unexpected(type.error());
        if (*type != Type::Array)
            return std::unexpected(src.invalid_type("a sequence"));
        return read_elements(src, out);
    }
    static Ordered write(const std::vector<V>& value) {
        Ordered out = Ordered::array();
        for (const auto& item : value)
            out.push_back(Codec<V>::write(item));
        return out;
    }
};

// A map by text key (std::map or std::unordered_map), written in its own order (byte order
// for std::map, none for a hash map); a key given twice keeps its last value.
template <class Map> struct MapCodec {
    using V = typename Map::mapped_type;
    static Status read(Source& src, Map& out) {
        auto type = src.peek();
        if (!type)
            return std::unexpected(type.error());
        if (*type != Type::Object)
            return std::unexpected(src.invalid_type("a map"));
        if (auto s = src.begin_object(); !s)
            return s;
        Map items;
        for (;;) {
            auto key = src.next_key();
            if (!key)
                return std::unexpected(key.error());
            if (!*key)
                break;
            V item{};
            if (auto s = Codec<V>::read(src, item); !s)
                return s;
            items.insert_or_assign(std::move(**key), std::move(item));
        }
        out = std::move(items);
        return {};
    }
    static Ordered write(const Map& value) {
        Ordered out = Ordered::object();
        for (const auto& [key, item] : value)
            out[key] = Codec<V>::write(item);
        return out;
    }
};
template <class V, class C>
struct Codec<std::map<std::string, V, C>> : MapCodec<std::map<std::string, V, C>> {};
template <class V, class H, class E>
struct Codec<std::unordered_map<std::string, V, H, E>>
    : MapCodec<std::unordered_map<std::string, V, H, E>> {};

// Reads a whole text as V: strict, with trailing text refused.
template <class V> Result<V> from_text(std::string_view text, V initial = V{}, Limits limits = {}) {
    TextSource src(text, limits);
    if (auto s = Codec<V>::read(src, initial); !s)
        return std::unexpected(s.error());
    if (auto s = src.finish(); !s)
        return std::unexpected(s.error());
    return initial;
}

// Reads a parsed value as V (messages without positions).
template <class V> Result<V> from_value(const Json& value, V initial = V{}) {
    ValueSource src(value);
    if (auto s = Codec<V>::read(src, initial); !s)
        return std::unexpected(s.error());
    return initial;
}

template <class V> Ordered to_ordered(const V& value) {
    return Codec<V>::write(value);
}

} // namespace json
