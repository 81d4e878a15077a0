/*
 * Serves the partner's replay catalogue and the episodes of one show as JSON. Both requests go
 * through get_cached and hand their parsed answer to readers that drop unusable objects one at a
 * time, so one bad entry does not spoil a list. Films and episodes share the same video reader and
 * writer, and differ only in the key they are read from. Fetch errors reach the callback
 * unchanged.
 */
#include "radio/replay.hpp"
#include "base/uri.hpp"

namespace kbox {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> http_text(const Json& object, std::string_view key) {
    auto text = json_text(object, key);
    if (text && uri::is_http_address(*text))
        return text;
    return std::nullopt;
}

// Larger numbers wrap instead of failing: 4294967298 gives 2.
std::optional<std::uint32_t> low_bits(const Json& object, std::string_view key) {
    if (auto n = json_unsigned(object, key))
        return static_cast<std::uint32_t>(*n & 0xFFFF'FFFFu);
    return std::nullopt;
}

nlohmann::ordered_json show_json(const ReplayShow& s) {
    nlohmann::ordered_json o = {
        {"id", s.id}, {"name", s.name}, {"kind", s.kind}, {"episodes", s.episodes}};
    if (s.thumbnail)
        o["thumbnail"] = *s.thumbnail;
    return o;
}

} // namespace

std::optional<ReplayShow> read_show(const Json& show) {
    auto id = json_text(show, "id");
    // The segment is only tested here and the id is kept as it came, because show_episodes makes
    // the segment again when the show is opened. A show that could not be opened is thus not
    // listed.
    if (!id || !path_segment(*id))
        return std::nullopt;
    auto name = json_text(show, "name");
    if (!name)
        return std::nullopt;
    ReplayShow s;
    s.id = std::move(*id);
    s.name = std::move(*name);
    s.kind = json_text(show, "kind").value_or("");
    s.episodes = low_bits(show, "episodes").value_or(0);
    s.thumbnail = http_text(show, "thumbnail");
    return s;
}

std::optional<ReplayVideo> read_video(const Json& video, std::size_t position) {
    auto title = json_text(video, "title");
    if (!title)
        return std::nullopt;
    auto id = json_text(video, "videoId");
    if (!id)
        return std::nullopt;
    // The link is built from the video id, and a video whose id yields no link is dropped.
    auto url = youtube_watch_url(*id);
    if (!url)
        return std::nullopt;
    ReplayVideo v;
    v.title = std::move(*title);
    v.url = std::move(*url);
    // Whole and fractional numbers are both taken; a missing duration or one given as text leaves
    // 0.
    if (auto d = video.find("duration"); d != video.end() && d->is_number())
        v.duration = d->get<double>();
    v.thumbnail = http_text(video, "thumbnail");
    v.year = low_bits(video, "year");
    // Without its own number a video gets its place counted from 1. If the second object of a list
    // is dropped, the third still gets 3, so numbers do not shift when entries are skipped.
    v.no = low_bits(video, "no").value_or(static_cast<std::uint32_t>(position + 1));
    return v;
}

nlohmann::ordered_json write_videos(const std::vector<ReplayVideo>& videos) {
    auto out = nlohmann::ordered_json::array();
    for (const ReplayVideo& v : videos) {
        // Title, url, duration and "no" are written for each video; thumbnail and year are left
        // out when unknown, not written as null.
        nlohmann::ordered_json o = {{"title", v.title}, {"url", v.url}, {"duration", v.duration}};
        if (v.thumbnail)
            o["thumbnail"] = *v.thumbnail;
        if (v.year)
            o["year"] = *v.year;
        o["no"] = v.no;
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<ReplayVideo> read_videos(const Json& answer, std::string_view key) {
    std::vector<ReplayVideo> videos;
    auto items = object_items(answer, key);
    // The index is passed on because read_video needs the place in the partner's list, which
    // videos.size() no longer gives once an entry has been dropped.
    for (std::size_t i = 0; i < items.size(); ++i)
        if (auto v = read_video(*items[i], i))
            videos.push_back(std::move(*v));
    return videos;
}

nlohmann::ordered_json catalogue_json(const Json& answer) {
    auto shows = nlohmann::ordered_json::array();
    // Shows keep the partner's order, and repeated ids are not merged.
    for (const Json* object : object_items(answer, "shows"))
        if (auto s = read_show(*object))
            shows.push_back(show_json(*s));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Both keys are written even when their lists are empty, in this order, since ordered_json
    // keeps the order of insertion.
    out["shows"] = std::move(shows);
    out["films"] = write_videos(read_videos(answer, "films"));
    return out;
}

void replay(const State& state, Done<nlohmann::ordered_json> done) {
    get_cached(state, 600s, "/films", {}, [done = std::move(done)](Result<Answer> answer) {
        if (!answer)
            return done(std::unexpected(answer.error()));
        done(catalogue_json(**answer));
    });
}

void show_episodes(const State& state, std::string id, Done<nlohmann::ordered_json> done) {
    // An id that cannot be a path segment ends here with NotFound: the callback runs before this
    // function returns, and no request is made.
    auto segment = path_segment(id);
    if (!segment)
        return done(std::unexpected(message(Message::NotFound)));
    get_cached(state, 1800s, "/films/shows/" + *segment, {},
               [done = std::move(done)](Result<Answer> answer) {
                   if (!answer)
                       return done(std::unexpected(answer.error()));
                   // When no episode is usable the callback gets an empty array, not an error.
                   done(write_videos(read_videos(**answer, "episodes")));
               });
}

} // namespace kbox
