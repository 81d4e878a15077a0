#include <cerrno>
#include <exception>

#include "base/heap.hpp"
#include "commands/bodies.hpp"
#include "platform/fonts.hpp"
#include "store/store.hpp"
#include "subtitles/smi.hpp"
#include "subtitles/subcues.hpp"

namespace subcues {
namespace {

using lib::Args;
using lib::Reply;
using Ordered = nlohmann::ordered_json;

// A list this long comes from a file of megabytes: a long series' or a whole season's lines.
constexpr std::size_t kManyCues = 20'000;

template <class T> Reply to_reply(std::expected<T, std::string> result, auto&& convert) {
    if (!result)
        return std::unexpected(result.error());
    return convert(*result);
}

Ordered tracks_json(const std::vector<smi::SmiTrack>& tracks) {
    auto array = Ordered::array();
    for (const auto& t : tracks) {
        Ordered track{
            {"path", t.path}, {"lang", t.lang}, {"title", t.title}, {"combined", t.combined}};
        if (t.rest)
            track["rest"] = true;
        array.push_back(std::move(track));
    }
    return array;
}

} // namespace

Reply sub_cues(Args& args) {
    std::string path = args.path("path");
    auto track = args.opt_integer("mkvTrack");
    auto codepage = args.opt_str("codepage");
    double fps = args.opt_number("fps").value_or(0);
    auto cues =
        track ? read_mkv_track(path, *track)
              : parse_subtitle(path,
                               codepage ? std::optional<std::string_view>(*codepage) : std::nullopt,
                               fps);
    // The reading and the reply of a long film's lines pass through far more memory than they
    // keep; malloc would hold on to it.
    if (cues && cues->size() >= kManyCues)
        heap::give_back_soon();
    return to_reply(std::move(cues), [](const Cues& c) { return to_json(c); });
}

Reply sub_prepare(Args& args) {
    std::string path = args.path("path");
    auto dir = smi::subs_dir(args.app());
    auto result = prepare(path, dir);
    return to_reply(std::move(result), [](const std::string& p) { return Ordered(p); });
}

Reply smi_split(Args& args) {
    std::string path = args.path("path");
    if (!smi::is_sami_path(path))
        return Ordered::array();
    auto dir = smi::subs_dir(args.app());
    auto result = smi::split_to_srt(path, dir);
    return to_reply(std::move(result), tracks_json);
}

Reply text_save(Args& args) {
    std::string path = args.path("path");
    // Only where the user chose in the save dialog: the page's text never names the file.
    if (!args.app().write_grants().take(path))
        return std::unexpected(store::os_error_text(EACCES));
    auto saved = save_text(path, args.str("text"));
    if (!saved)
        return std::unexpected(saved.error());
    return Ordered(nullptr);
}

namespace {

// A font task that fails answers an empty list, never an error.
template <class F> Ordered font_list(F body) {
    try {
        return body();
    } catch (const std::exception&) {
        return Ordered::array();
    }
}

} // namespace

Reply sub_fonts(Args&) {
    return font_list([] { return Ordered(fonts::scan_korean_fonts()); });
}

Reply system_fonts(Args&) {
    return font_list([] {
        auto array = Ordered::array();
        for (const auto& f : fonts::list_system_fonts())
            array.push_back({{"family", f.family}, {"label", f.label}, {"korean", f.korean}});
        return array;
    });
}

} // namespace subcues
