/*
 * Decides what a finished transcription is called and where it goes, and puts it there. The
 * language code from output_language becomes part of the file name that output_candidates builds,
 * and save_srt tries the resulting paths in order until one accepts the bytes. The order of the
 * list matters, because its last entry is treated as the subtitles folder.
 */
#include "transcribe/output.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "store/store.hpp"
#include "subtitles/files.hpp"
#include "subtitles/subcues.hpp"

namespace fs = std::filesystem;

namespace transcribe {

std::string output_language(std::string_view requested, bool translate,
                            const std::optional<std::string>& detected) {
    // Translation outranks the other inputs: a request for "de" with translate set still gives
    // "en".
    if (translate)
        return "en";
    if (requested == "auto")
        return detected ? *detected : std::string("auto");
    return std::string(requested);
}

std::vector<fs::path> output_candidates(std::string_view source, std::string_view lang,
                                        const fs::path& subtitles) {
    // For "en" the suffix is ".en.quen.srt", 12 bytes; the 5 added below is the length of ".part".
    const std::string suffix = fmt::format(".{}.quen.srt", lang);
    // The name and its temporary ".part" must fit in one file name.
    std::string name =
        subcues::fitted_stem(subcues::media_base_name(source), suffix.size() + 5) + suffix;
    std::vector<fs::path> targets;
    if (auto path = subcues::file_url_to_path(source)) {
        fs::path parent = fs::path(*path).parent_path();
        // A bare file name has no parent path, and then only the subtitles folder is offered.
        if (!parent.empty())
            targets.push_back(parent / name);
    }
    targets.push_back(subtitles / name);
    return targets;
}

std::expected<fs::path, std::string> save_srt(const fs::path& work_srt,
                                              const std::vector<fs::path>& targets) {
    auto bytes = subfiles::read_bounded(work_srt);
    if (!bytes)
        return std::unexpected(i18n::localize_with(i18n::msg::common::cant_read_subtitle_file,
                                                   bytes.error().system_text));
    std::string last_error;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const fs::path& target = targets[i];
        // Only the subtitles folder is created; the source's folder must be there already.
        const bool last = i + 1 == targets.size();
        auto written = store::write_user_file_plain(
            target, *bytes, {.temp_suffix = ".part", .create_folders = last});
        if (written)
            return target;
        // Each failure replaces the one before, so the user is told why the last target refused.
        last_error = std::move(written.error());
        qlog::info(kLogTarget, "cannot write {}: {}", target.string(), last_error);
    }
    return std::unexpected(
        i18n::localize_with(i18n::msg::common::cant_save_subtitle_file, last_error));
}

} // namespace transcribe
