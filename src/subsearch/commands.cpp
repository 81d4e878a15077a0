/*
 * Turns the arguments of the three subtitle commands into the inputs of probe, search and
 * download. The probe replies at once; the other two pass a callback that holds a copy of the
 * lib::Deferred and answers when the work ends. The API key is taken from the settings at each
 * call.
 */
#include "commands/bodies.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"
#include "subsearch/subsearch.hpp"

namespace subsearch {
namespace {

std::string api_key(const lib::Args& args) {
    return settings::current_settings(args.state<settings::SettingsState>()).opensubtitlesApiKey;
}

} // namespace

lib::Reply subsearch_probe(lib::Args& args) {
    return probe(args.path("media"));
}

void subsearch_search(lib::Args args, lib::Deferred answer) {
    SearchInput input{args.path("media"), args.str("query"), args.strings("langs"), api_key(args),
                      nullptr};
    search(std::move(input), [answer](Result<Ordered> reply) { answer.answer(std::move(reply)); });
}

void subsearch_download(lib::Args args, lib::Deferred answer) {
    std::string key = api_key(args);
    std::string media = args.path("media");
    auto result = args.record<SubResult>("result", read_result);
    if (!result)
        return answer.answer(std::unexpected(result.error()));
    // Beside the media only when the user opened it: the page's text alone never names a folder.
    const bool beside = args.app().opened_files().holds(media);
    // `beside` had to be worked out first, because media is moved from here. The null client makes
    // fetch_subtitle fall back to net::client().
    DownloadInput input{std::move(media),
                        beside,
                        std::move(*result),
                        std::move(key),
                        store::data_dir(args.app()) / "subtitles",
                        nullptr};
    download(std::move(input),
             [answer](Result<Ordered> reply) { answer.answer(std::move(reply)); });
}

} // namespace subsearch
