/*
 * Fetches the partner's "/podcasts" answer and turns it into a list of shows. The answer arrives
 * through get_cached, read_podcasts filters it entry by entry, and the result goes to the caller's
 * callback; a failed fetch passes its error on unchanged. Writing the list as JSON is a separate
 * step for the caller.
 */
#include "radio/podcasts.hpp"
#include "base/uri.hpp"

#include <unordered_set>

namespace kbox {
namespace {

using namespace std::chrono_literals;

std::optional<KboxPodcast> read_podcast(const Json& object) {
    auto id = json_text(object, "id");
    if (!id)
        return std::nullopt;
    auto segment = path_segment(*id);
    if (!segment)
        return std::nullopt;
    auto title = json_text(object, "name");
    if (!title)
        return std::nullopt;
    KboxPodcast p;
    // The address is built from the checked segment, not from the raw id.
    p.feed_url = std::string(kPodcastPrefix) + *segment;
    p.title = std::move(*title);
    p.author = json_text(object, "author").value_or("");
    p.genre = json_text(object, "genre").value_or("");
    // An unusable artwork address costs the show its picture, not its place in the list.
    if (auto art = json_text(object, "art"); art && uri::is_http_address(*art))
        p.artwork = std::move(*art);
    // Only the low 32 bits are kept, so 4294967297 becomes 1; without a count the field stays 0.
    if (auto n = json_unsigned(object, "episodes"))
        p.episodes = static_cast<std::uint32_t>(*n & 0xFFFF'FFFFu);
    return p;
}

} // namespace

std::vector<KboxPodcast> read_podcasts(const Json& answer) {
    std::vector<KboxPodcast> list;
    std::unordered_set<std::string> taken;
    for (const Json* object : object_items(answer, "podcasts")) {
        auto entry = read_podcast(*object);
        // The address is claimed only by an entry that was read successfully, and the first one to
        // claim it stays.
        if (entry && taken.insert(entry->feed_url).second)
            list.push_back(std::move(*entry));
    }
    return list;
}

nlohmann::ordered_json podcasts_json(const std::vector<KboxPodcast>& list) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& p : list) {
        nlohmann::ordered_json o = {
            {"feedUrl", p.feed_url}, {"title", p.title}, {"author", p.author}, {"genre", p.genre}};
        if (p.artwork)
            o["artwork"] = *p.artwork;
        o["episodes"] = p.episodes;
        out.push_back(std::move(o));
    }
    return out;
}

void podcasts(const State& state, Done<std::vector<KboxPodcast>> done) {
    get_cached(state, 600s, "/podcasts", {}, [done = std::move(done)](Result<Answer> answer) {
        if (!answer)
            return done(std::unexpected(answer.error()));
        // The first star opens the Result, the second the shared pointer to the parsed answer.
        done(read_podcasts(**answer));
    });
}

} // namespace kbox
