#include <algorithm>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/hash.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "store/store.hpp"
#include "subtitles/files.hpp"
#include "subtitles/smi.hpp"

namespace smi {
namespace {

// "{hash}-{part}.srt" must fit the file system's 255-byte name limit.
constexpr std::size_t kMaxPartBytes = 255 - 16 - 1 - 4 - 8;

std::string cut_to_bytes(std::string_view s, std::size_t max) {
    std::size_t cut = 0;
    while (cut < s.size()) {
        std::size_t next = cut;
        unicode::next_char(s, next);
        if (next > max)
            break;
        cut = next;
    }
    return std::string(s.substr(0, cut));
}

// File-name parts of the classes: lower case, safe, short enough, and distinct from each
// other and from "both", so no class file replaces another or the two-language file. A
// suffix that tells two names apart is kept whole: the name before it is what gets cut.
std::vector<std::string> class_parts(std::span<const SmiClass> classes) {
    std::set<std::string> used{"both"};
    std::vector<std::string> parts;
    for (const auto& c : classes) {
        const std::string safe = text::file_name_safe(text::ascii_lower(c.name));
        std::string part = cut_to_bytes(safe, kMaxPartBytes);
        for (int n = 2; used.contains(part); ++n) {
            const auto suffix = fmt::format("-{}", n);
            part = cut_to_bytes(safe, kMaxPartBytes - suffix.size()) + suffix;
        }
        used.insert(part);
        parts.push_back(std::move(part));
    }
    return parts;
}

// The files of one split: all of them, or none when one cannot be written.
class Written {
  public:
    ~Written() {
        if (kept_)
            return;
        std::error_code ec;
        for (const auto& file : files_)
            std::filesystem::remove(file, ec);
    }
    std::expected<void, std::string> write(const std::filesystem::path& file,
                                           const std::string& text) {
        auto ok = subfiles::write_file(file, text);
        // A failed write may have left the file cut short; a folder in its place is not ours.
        std::error_code ec;
        if (ok || std::filesystem::is_regular_file(file, ec))
            files_.push_back(file);
        return ok;
    }
    void keep() { kept_ = true; }

  private:
    std::vector<std::filesystem::path> files_;
    bool kept_ = false;
};

} // namespace

std::filesystem::path subs_dir(shell::App& app) {
    return store::data_dir(app) / "cache" / "subs";
}

bool is_sami_path(std::string_view path) {
    auto ext = subfiles::extension(path);
    return ext && (text::iequals_ascii(*ext, "smi") || text::iequals_ascii(*ext, "sami"));
}

std::expected<std::vector<SmiTrack>, std::string> split_to_srt(std::string_view path,
                                                               const std::filesystem::path& dir) {
    auto bytes = subfiles::read_bounded(std::filesystem::path(path));
    if (!bytes) {
        std::string detail = bytes.error().kind == subfiles::ReadFailure::TooLarge
                                 ? subfiles::os_error_text(EFBIG)
                                 : bytes.error().system_text;
        return std::unexpected(
            i18n::localize_with(i18n::msg::common::cant_read_subtitle_file, detail));
    }
    auto classes = parse_smi(decode_text(*bytes));
    if (classes.empty())
        return std::vector<SmiTrack>{};
    if (auto made = subfiles::create_folder(dir); !made)
        return std::unexpected(made.error());

    std::string stem(subfiles::stem(path));
    std::string key = hash::fnv1a64_key(path);
    const auto split = std::span(classes).first(std::min(classes.size(), kMaxSplitClasses));
    const bool rest = split.size() < classes.size();
    auto parts = class_parts(split);
    Written written;
    std::vector<SmiTrack> tracks;
    for (std::size_t k = 0; k < split.size(); ++k) {
        auto file = dir / fmt::format("{}-{}.srt", key, parts[k]);
        if (auto ok = written.write(file, write_srt(split[k].cues)); !ok)
            return std::unexpected(ok.error());
        tracks.push_back({file.string(), split[k].lang,
                          fmt::format("{} · {}", split[k].label, stem), false, rest});
    }
    if (split.size() >= 2) {
        auto file = dir / fmt::format("{}-both.srt", key);
        if (auto ok = written.write(file, write_srt(combine_pair(split[0], split[1]))); !ok)
            return std::unexpected(ok.error());
        tracks.insert(tracks.begin(),
                      {file.string(), split[0].lang,
                       fmt::format("{} + {} · {}", split[0].label, split[1].label, stem), true,
                       rest});
    }
    written.keep();
    return tracks;
}

} // namespace smi
