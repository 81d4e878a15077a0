/*
 * Derives file names and paths for subtitles from what names the media, and writes subtitle text
 * to disk. media_base_name takes a path or an address, tries file_url_to_path first and falls back
 * to url_stem when that gives nothing. fitted_stem then serves callers that add a suffix to a stem
 * and must keep within the length of a file name.
 */
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "store/store.hpp"
#include "subtitles/files.hpp"
#include "subtitles/subcues.hpp"

namespace subcues {
namespace {

constexpr std::size_t kMaxBaseNameScalars = 120;

// The last segment of a network address, before its query or fragment.
std::string url_stem(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    while (!url.empty() && url.back() == '/')
        url.remove_suffix(1);
    std::size_t slash = url.rfind('/');
    std::string name =
        percent_decode(slash == std::string_view::npos ? url : url.substr(slash + 1));
    // Only the last extension goes: clip.en.mkv becomes clip.en. A dot in front is part of the
    // name, so .hidden stays whole.
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0)
        name.resize(dot);
    return name;
}

} // namespace

std::string percent_decode(std::string_view text) {
    return encoding::decode_utf8(::text::percent_decode(text));
}

std::optional<std::string> file_url_to_path(std::string_view text) {
    text = text::trim(text);
    if (text.starts_with("file:///") || text.starts_with("FILE:///")) {
        // file:///home/a is /home/a: the third slash is the root.
        return std::string("/").append(percent_decode(text.substr(8)));
    }
    if (text.find("://") != std::string_view::npos)
        return std::nullopt;
    return std::string(text);
}

// `rest` is the number of bytes the caller will add to the stem. With rest = 10 the stem may take
// 245 bytes; the cut falls between characters, so no UTF-8 sequence is split.
std::string fitted_stem(std::string stem, std::size_t rest) {
    constexpr std::size_t kMaxFileName = 255;
    const std::size_t budget = rest < kMaxFileName ? kMaxFileName - rest : 0;
    if (stem.size() <= budget)
        return stem;
    std::size_t cut = 0;
    for (std::size_t pos = 0; pos < stem.size();) {
        std::size_t next = pos;
        unicode::next_char(stem, next);
        if (next > budget)
            break;
        cut = pos = next;
    }
    stem.resize(cut);
    return stem;
}

std::string media_base_name(std::string_view media) {
    auto path = file_url_to_path(media);
    std::string raw = path ? std::string(subfiles::stem(*path)) : url_stem(media);
    std::string name = text::file_name_safe(raw);
    std::string_view trimmed = text::trim(name);
    while (!trimmed.empty() && trimmed.back() == '.')
        trimmed.remove_suffix(1);
    std::string result(unicode::prefix_chars(trimmed, kMaxBaseNameScalars));
    return result.empty() ? "subtitle" : result;
}

std::expected<void, std::string> save_text(const std::filesystem::path& path,
                                           std::string_view text) {
    // CRLF is folded to LF first; otherwise the second replacement would turn an existing CRLF
    // into CR CR LF.
    std::string body = text::replace_all(text::replace_all(text, "\r\n", "\n"), "\n", "\r\n");
    return store::write_user_file_plain(path, std::string("\xEF\xBB\xBF").append(body));
}

} // namespace subcues
