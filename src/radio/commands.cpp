/*
 * Connects the page's commands to the functions that do the work. A handler reads its arguments
 * and the shared state objects from Args, then starts the work with a callback that owns the
 * deferred answer. That callback passes on either the error text or the result converted to JSON,
 * so the handler itself returns nothing and the answer may come after it has ended.
 */
#include "commands/bodies.hpp"

#include "radio/live.hpp"
#include "radio/podcasts.hpp"
#include "radio/radio.hpp"
#include "radio/replay.hpp"

namespace radio {
namespace {

using Ordered = nlohmann::ordered_json;

// Hands a module's result to the page's deferred answer.
template <class T, class Convert> kbox::Done<T> answer_with(lib::Deferred answer, Convert convert) {
    // kbox::Done is a std::function, so whatever is captured here, convert included, must be
    // copyable.
    return [answer = std::move(answer), convert = std::move(convert)](kbox::Result<T> result) {
        if (!result)
            return answer.answer(std::unexpected(std::move(result.error())));
        answer.answer(convert(std::move(*result)));
    };
}

// For modules that already produce JSON: the value passes through unchanged.
kbox::Done<Ordered> answer_json(lib::Deferred answer) {
    return answer_with<Ordered>(std::move(answer), [](Ordered value) { return value; });
}

kbox::Done<Stations> answer_stations(lib::Deferred answer) {
    return answer_with<Stations>(std::move(answer),
                                 [](const Stations& stations) { return stations_json(stations); });
}

} // namespace

void live_channels_command(lib::Args args, lib::Deferred answer) {
    live_channels(args.state_ptr<kbox::KboxState>(), answer_json(std::move(answer)));
}

void radio_stations(lib::Args args, lib::Deferred answer) {
    station_list(args.state_ptr<kbox::KboxState>(), args.state_ptr<RadioState>(),
                 answer_stations(std::move(answer)));
}

void radio_search(lib::Args args, lib::Deferred answer) {
    // A missing country stays empty, which makes the search run without a country filter.
    search(args.state_ptr<kbox::KboxState>(), args.state_ptr<RadioState>(), args.str("query"),
           args.opt_str("country"), answer_stations(std::move(answer)));
}

void kbox_resolve(lib::Args args, lib::Deferred answer) {
    // Without a "fresh" argument this counts as false, so a stored stream address that has not
    // expired may be the answer. The result is a bare JSON string, not an object.
    kbox::resolve(
        args.state_ptr<kbox::KboxState>(), args.str("url"),
        args.opt_boolean("fresh").value_or(false),
        answer_with<std::string>(std::move(answer), [](std::string url) { return Ordered(url); }));
}

void kbox_replay(lib::Args args, lib::Deferred answer) {
    kbox::replay(args.state_ptr<kbox::KboxState>(), answer_json(std::move(answer)));
}

void kbox_podcasts(lib::Args args, lib::Deferred answer) {
    kbox::podcasts(args.state_ptr<kbox::KboxState>(), answer_with<std::vector<kbox::KboxPodcast>>(
                                                          std::move(answer), kbox::podcasts_json));
}

void kbox_show_episodes(lib::Args args, lib::Deferred answer) {
    kbox::show_episodes(args.state_ptr<kbox::KboxState>(), args.str("id"),
                        answer_json(std::move(answer)));
}

} // namespace radio
