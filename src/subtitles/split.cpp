#include <set>

#include <fmt/format.h>

#include "history/hash.hpp"
#include "i18n/i18n.hpp"
#include "store/store.hpp"
#include "subtitles/files.hpp"
#include "subtitles/smi.hpp"
#include "subtitles/text.hpp"

namespace smi {
namespace {

constexpr i18n::LocalizedText kCantRead{"자막 파일을 읽지 못했어요",
                                        "Couldn't read the subtitle file",
                                        "字幕ファイルを読み込めませんでした", "无法读取字幕文件"};

// "{hash}-{part}.srt" must fit the file system's 255-byte name limit.
constexpr std::size_t kMaxPartBytes = 255 - 16 - 1 - 4 - 8;

std::string cut_to_bytes(std::string_view s, std::size_t max) {
    std::size_t cut = 0;
    while (cut < s.size()) {
        std::size_t next = cut;
        utext::next(s, next);
        if (next > max)
            break;
        cut = next;
    }
    return std::string(s.substr(0, cut));
}

// File-name parts of the classes: lower case, safe, short enough, and distinct from each
// other and from "both", so no class file replaces another or the two-language file.
std::vector<std::string> class_parts(const std::vector<SmiClass>& classes) {
    std::set<std::string> used{"both"};
    std::vector<std::string> parts;
    for (const auto& c : classes) {
        std::string base =
            cut_to_bytes(utext::file_name_safe(utext::ascii_lower(c.name)), kMaxPartBytes);
        std::string part = base;
        for (int n = 2; used.contains(part); ++n)
            part = fmt::format("{}-{}", base, n);
        used.insert(part);
        parts.push_back(std::move(part));
    }
    return parts;
}

} // namespace

std::filesystem::path subs_dir(shell::App& app) {
    return store::data_dir(app) / "cache" / "subs";
}

bool is_sami_path(std::string_view path) {
    auto ext = subfiles::extension(path);
    return ext && (utext::iequals(*ext, "smi") || utext::iequals(*ext, "sami"));
}

std::expected<std::vector<SmiTrack>, std::string> split_to_srt(std::string_view path,
                                                               const std::filesystem::path& dir) {
    auto bytes = subfiles::read_bounded(std::filesystem::path(path));
    if (!bytes) {
        std::string detail = bytes.error().kind == subfiles::ReadFailure::TooLarge
                                 ? subfiles::os_error_text(EFBIG)
                                 : bytes.error().system_text;
        return std::unexpected(i18n::localize_with(kCantRead, detail));
    }
    auto classes = parse_smi(decode_text(*bytes));
    if (classes.empty())
        return std::vector<SmiTrack>{};
    if (auto made = subfiles::create_folder(dir); !made)
        return std::unexpected(made.error());

    std::string stem(subfiles::stem(path));
    std::string key = hash::fnv1a64_key(path);
    auto parts = class_parts(classes);
    std::vector<SmiTrack> tracks;
    for (std::size_t k = 0; k < classes.size(); ++k) {
        auto file = dir / fmt::format("{}-{}.srt", key, parts[k]);
        if (auto written = subfiles::write_file(file, write_srt(classes[k].cues)); !written)
            return std::unexpected(written.error());
        tracks.push_back({file.string(), classes[k].lang,
                          fmt::format("{} · {}", classes[k].label, stem), false});
    }
    if (classes.size() >= 2) {
        auto file = dir / fmt::format("{}-both.srt", key);
        if (auto written =
                subfiles::write_file(file, write_srt(combine_pair(classes[0], classes[1])));
            !written)
            return std::unexpected(written.error());
        tracks.insert(tracks.begin(),
                      {file.string(), classes[0].lang,
                       fmt::format("{} + {} · {}", classes[0].label, classes[1].label, stem),
                       true});
    }
    return tracks;
}

} // namespace smi
