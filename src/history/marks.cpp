#include "history/marks.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "history/unicode.hpp"

namespace marks {

namespace {

const json::Record<Bookmark>& bookmark_record() {
    static const json::Record<Bookmark> record{
        "Bookmark",
        {json::field("time", &Bookmark::time, json::Need::Required),
         json::field("name", &Bookmark::name), json::field("created", &Bookmark::created)}};
    return record;
}

const json::Record<FolderSkip>& folder_skip_record() {
    static const json::Record<FolderSkip> record{
        "FolderSkip",
        {json::field("introStart", &FolderSkip::intro_start),
         json::field("introEnd", &FolderSkip::intro_end),
         json::field("outroLen", &FolderSkip::outro_len),
         json::field("auto", &FolderSkip::auto_skip)}};
    return record;
}

const json::Record<Marks>& marks_record() {
    static const json::Record<Marks> record{
        "Marks",
        {json::field("bookmarks", &Marks::bookmarks), json::field("folders", &Marks::folders)}};
    return record;
}

// A record given as an array of its values in field order: the missing trailing ones keep
// their defaults, but a required field must be there and no element may be left over.
template <class T>
json::Status read_values(json::Source& src, const json::Record<T>& record, T& out) {
    if (auto s = src.begin_array(); !s)
        return s;
    std::size_t required = 0;
    for (std::size_t i = 0; i < record.fields.size(); ++i)
        if (record.fields[i].required)
            required = i + 1;
    auto expected = [&] {
        return "struct " + std::string(record.name) + " with " +
               std::to_string(record.fields.size()) + " elements";
    };
    std::size_t count = 0;
    for (;;) {
        auto more = src.next_element();
        if (!more)
            return std::unexpected(more.error());
        if (!*more)
            break;
        if (count == record.fields.size())
            return std::unexpected(src.located("invalid length " + std::to_string(count + 1) +
                                               ", expected " + expected()));
        if (auto s = record.fields[count].read(src, out); !s)
            return s;
        ++count;
    }
    if (count < required)
        return std::unexpected(
            src.located("invalid length " + std::to_string(count) + ", expected " + expected()));
    return {};
}

template <class T>
json::Status read_object_or_values(json::Source& src, const json::Record<T>& record, T& out) {
    auto type = src.peek();
    if (!type)
        return std::unexpected(type.error());
    if (*type == json::Type::Array)
        return read_values(src, record, out);
    return json::read_record(src, record, out);
}

} // namespace

std::string normalize_key(std::string_view path) {
    std::string key(text::trim(path));
    std::replace(key.begin(), key.end(), '/', '\\');
    while (!key.empty() && key.back() == '\\')
        key.pop_back();
    return unicode::to_lower_full(key);
}

json::Result<Marks> read_marks(std::string_view text) {
    return json::from_text<Marks>(text);
}

} // namespace marks

namespace json {

Status Codec<marks::Bookmark>::read(Source& src, marks::Bookmark& out) {
    return marks::read_object_or_values(src, marks::bookmark_record(), out);
}
Ordered Codec<marks::Bookmark>::write(const marks::Bookmark& value) {
    return write_record(marks::bookmark_record(), value);
}

Status Codec<marks::FolderSkip>::read(Source& src, marks::FolderSkip& out) {
    return marks::read_object_or_values(src, marks::folder_skip_record(), out);
}
Ordered Codec<marks::FolderSkip>::write(const marks::FolderSkip& value) {
    return write_record(marks::folder_skip_record(), value);
}

Status Codec<marks::Marks>::read(Source& src, marks::Marks& out) {
    return marks::read_object_or_values(src, marks::marks_record(), out);
}
Ordered Codec<marks::Marks>::write(const marks::Marks& value) {
    return write_record(marks::marks_record(), value);
}

} // namespace json

namespace store {

json::Ordered write_marks(const marks::Marks& value) {
    return json::to_ordered(value);
}

} // namespace store
