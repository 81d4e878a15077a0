// The station list with its Radio Browser fallback, and radio search across both.
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "net/endpoint.hpp"
#include "net/net.hpp"
#include "radio/radio.hpp"

namespace radio {
namespace {

using namespace std::chrono_literals;

// Six hours. Past this age the kept list is requested again, but it still answers when that
// request fails.
constexpr auto kKeptLifetime = std::chrono::seconds(21'600);

// Both Radio Browser requests use these options, with the same 4 MiB limit on the body as KBOX
// answers.
net::GetOptions browser_options(const RadioState& state) {
    net::GetOptions options;
    options.max_body = kbox::kBodyLimit;
    options.via = state.client;
    return options;
}

std::string search_address(const RadioState& state) {
    return browser_base(state) + "/stations/search";
}

// The Radio Browser list of `net::get`'s answer, or its failure text.
Result<Stations> browser_answer(Result<std::string> body) {
    if (!body)
        return std::unexpected(body.error());
    return parse_rb_list(*body);
}

// Asks for up to 80 Korean stations, most clicked first. A list that arrives replaces the kept
// one. On failure the kept list answers whatever its age, and the error reaches the caller only
// when nothing was ever kept.
void fetch_fallback(const std::shared_ptr<RadioState>& radio, Done<Stations> done) {
    net::Query query{{"countrycode", "KR"},
                     {"hidebroken", "true"},
                     {"order", "clickcount"},
                     {"reverse", "true"},
                     {"limit", "80"}};
    net::get(
        search_address(*radio), std::move(query),
        [radio, done = std::move(done)](Result<std::string> body) {
            // From here on, a failed request and an answer that does not parse are handled alike.
            auto list = browser_answer(std::move(body));
            if (list) {
                auto fetched = radio->now();
                {
                    std::lock_guard lock(radio->mutex);
                    // Stores a copy, because the list itself is moved into done below.
                    radio->kept = RadioState::Kept{fetched, *list};
                }
                return done(std::move(list));
            }
            std::optional<Stations> kept;
            {
                std::lock_guard lock(radio->mutex);
                if (radio->kept)
                    kept = radio->kept->stations;
            }
            if (kept)
                return done(std::move(*kept));
            done(
                std::unexpected(fmt::format("{}: {}", message(Message::ListFailed), list.error())));
        },
        browser_options(*radio));
}

// Answers from the kept list while it is fresh, without a request; otherwise fetch_fallback takes
// over.
void fall_back(const std::shared_ptr<RadioState>& radio, Done<Stations> done) {
    std::optional<Stations> fresh;
    {
        auto now = radio->now();
        std::lock_guard lock(radio->mutex);
        if (radio->kept) {
            // A clock that went backwards gives age zero, so the list counts as fresh.
            auto age = now > radio->kept->fetched ? now - radio->kept->fetched : Clock::duration{};
            // The cast drops fractions: 21,599.9 s counts as 21,599 and is still fresh, 21,600 s
            // is not.
            if (std::chrono::duration_cast<std::chrono::seconds>(age) < kKeptLifetime)
                fresh = radio->kept->stations;
        }
    }
    if (fresh)
        return done(std::move(*fresh));
    fetch_fallback(radio, std::move(done));
}

// The caller must pass the query already lowered with to_lower_full; only the station's name is
// lowered here.
bool name_holds(const Station& s, std::string_view lowered_query) {
    return unicode::to_lower_full(s.name).find(lowered_query) != std::string::npos;
}

// Raises ASCII letters only, so "kr" becomes "KR" whatever the locale. A missing or blank country
// gives nothing, and the search then has no country filter.
std::optional<std::string> country_code(const std::optional<std::string>& country) {
    if (!country)
        return std::nullopt;
    auto trimmed = non_blank(*country);
    if (!trimmed)
        return std::nullopt;
    for (char& c : *trimmed)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - ('a' - 'A'));
    return trimmed;
}

// KBOX hits come first and win over Radio Browser stations with the same folded name.
Stations merged(Stations hits, Stations found) {
    std::unordered_set<std::string> names;
    for (const Station& s : hits)
        names.insert(names::fold_name(s.name));
    // The set holds the names of the hits alone and does not grow here. With hits A and found A,
    // B, B the result is A, B, B.
    for (Station& s : found)
        if (!names.contains(names::fold_name(s.name)))
            hits.push_back(std::move(s));
    return hits;
}

} // namespace

std::string browser_base(const RadioState& state) {
    if (state.browser_base)
        return *state.browser_base;
    // Read on the first call that finds no address in the state, then kept for the life of the
    // process.
    static const std::string configured = net::endpoint(kBrowserVariable, kBrowserBase);
    return configured;
}

void kbox_stations(const kbox::State& kbox, Done<Stations> done) {
    kbox::channels(kbox, "radio", [done = std::move(done)](Result<kbox::Answer> answer) {
        if (!answer)
            return done(std::unexpected(answer.error()));
        done(from_kbox_channels(**answer));
    });
}

// An empty KBOX list is treated like a failure: both lead to Radio Browser, with a different log
// line. The KBOX error itself does not reach the caller.
void station_list(const kbox::State& kbox, const std::shared_ptr<RadioState>& radio,
                  Done<Stations> done) {
    kbox_stations(kbox, [radio, done = std::move(done)](Result<Stations> stations) mutable {
        if (stations && !stations->empty())
            return done(std::move(stations));
        if (!stations)
            qlog::warn(kLogTarget, "{}; falling back to Radio Browser", stations.error());
        else
            qlog::warn(kLogTarget,
                       "KBOX returned no radio stations; falling back to Radio Browser");
        fall_back(radio, std::move(done));
    });
}

void search(const kbox::State& kbox, const std::shared_ptr<RadioState>& radio, std::string query,
            std::optional<std::string> country, Done<Stations> done) {
    // A blank query asks for the normal station list, and the country is then ignored.
    auto trimmed = non_blank(query);
    if (!trimmed)
        return station_list(kbox, radio, std::move(done));
    kbox_stations(kbox, [radio, query = std::move(*trimmed), country = std::move(country),
                         done = std::move(done)](Result<Stations> stations) mutable {
        std::string lowered = unicode::to_lower_full(query);
        Stations hits;
        // A KBOX failure merely leaves hits empty; the search goes on with Radio Browser.
        if (stations)
            for (Station& s : *stations)
                if (name_holds(s, lowered))
                    hits.push_back(std::move(s));
        // Radio Browser gets the query in its given case; the lowered form is for matching KBOX
        // names.
        net::Query pairs{{"name", query},
                         {"hidebroken", "true"},
                         {"order", "clickcount"},
                         {"reverse", "true"},
                         {"limit", "60"}};
        if (auto code = country_code(country))
            pairs.emplace_back("countrycode", std::move(*code));
        net::get(
            search_address(*radio), std::move(pairs),
            [hits = std::move(hits), done = std::move(done)](Result<std::string> body) mutable {
                auto found = browser_answer(std::move(body));
                // With KBOX hits in hand, a Radio Browser failure is not reported and the hits
                // alone are the answer. Without hits its error is passed on.
                if (!found) {
                    if (!hits.empty())
                        return done(std::move(hits));
                    return done(std::unexpected(found.error()));
                }
                done(merged(std::move(hits), std::move(*found)));
            },
            browser_options(*radio));
    });
}

} // namespace radio
