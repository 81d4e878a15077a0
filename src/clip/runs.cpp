// The encoding runs: each attempt is one private libmpv instance, driven synchronously on
// the export's own thread until its file is written or it fails.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/endings.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "clip/clip.hpp"
#include "clip/numbers.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"

namespace clip {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLog = "clip";

// In bytes: at most 3 GiB of cache, 64 MiB on top of the source's size, and 16 MiB as the distance
// from the cap at which the cache counts as full.
constexpr std::uint64_t kCacheCapMax = 3'221'225'472;
constexpr std::uint64_t kCacheHeadroom = 67'108'864;
constexpr std::uint64_t kCacheSlack = 16'777'216;

std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

void append(mpv::Options& to, const mpv::Options& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// The reservation exists, empty, before the run starts, so a file being there proves nothing; it
// must have bytes in it.
bool output_written(const fs::path& output) {
    std::error_code ec;
    const auto size = fs::file_size(output, ec);
    return !ec && size > 0;
}

// Creates the run's instance with its error log requested and the source loaded.
std::expected<mpv::InstanceRef, std::string>
start_run(const mpv::ApiRef& api, const mpv::Options& options, const fs::path& source) {
    auto instance = mpv::mpv_create_player(api, options);
    if (!instance)
        return fail(instance.error());
    const auto& mpv = **instance;
    (void)mpv.api().request_log_messages(mpv.handle(), "error");
    // An accepted command only means that loading was asked for. Whether the source opens shows
    // later, as a FileLoaded or EndFile event. The log is requested first, so errors while opening
    // reach the caller's loop too.
    if (auto ok = mpv::command(mpv, {"loadfile", source.string()}); !ok)
        return fail(ok.error());
    return instance;
}

std::optional<double> number_of(const nlohmann::json& v) {
    if (v.is_number())
        return v.get<double>();
    return std::nullopt;
}

std::optional<double> read_number(const mpv::MpvInstance& mpv, const char* name) {
    auto value = mpv::get_property(mpv, name);
    if (!value)
        return std::nullopt;
    return number_of(*value);
}

// The source's duration once it is loaded, when the engine knows it.
std::optional<double> loaded_duration(const mpv::MpvInstance& mpv) {
    return read_number(mpv, "duration");
}

// The demuxer's state, read only when the run's bar has a reading share.
nlohmann::json read_state(const mpv::MpvInstance& mpv, double read_share) {
    // encode_fraction doesn't look at the state without a share, so the query is saved on each
    // turn of the loop.
    if (read_share <= 0)
        return {};
    auto value = mpv::get_property(mpv, "demuxer-cache-state");
    return value ? *value : nlohmann::json();
}

} // namespace

// Start 10, end 1e300 and a duration of 60 give 60. An unknown or non-finite duration leaves the
// end as it was.
double known_end(double start, double end, std::optional<double> duration) {
    if (!duration || !std::isfinite(*duration) || *duration >= end)
        return end;
    // A start past the file's end gives an empty range, not a negative one: start 70 with a
    // duration of 60 gives 70.
    return std::max(*duration, start);
}

std::string copy_extension(const fs::path& source) {
    const fs::path name = source.filename();
    const std::string text = name.string();
    std::string ext;
    if (!text.empty() && text != ".." && text != ".") {
        const auto dot = text.rfind('.');
        // A dot in first place marks a hidden file, not an ending: ".mkv" has none, while "a.MKV"
        // gives "mkv".
        if (dot != std::string::npos && dot != 0)
            ext = text::ascii_lower(text.substr(dot + 1));
    }
    const auto row = endings::find(ext);
    // An ending that is unknown, or has no copy container in its row, is written as Matroska.
    return row && !row->copy_as.empty() ? std::string(row->copy_as) : "mkv";
}

// Shuts out the user's configuration, scripts and saved positions, so an export depends only on
// the options given here. "idle" keeps the instance alive while no file is loaded, before loadfile
// and after the file's end.
mpv::Options base_options() {
    return {{"config", "no"},
            {"terminal", "no"},
            {"load-scripts", "no"},
            {"ytdl", "no"},
            {"osc", "no"},
            {"input-default-bindings", "no"},
            {"idle", "yes"},
            {"hwdec", "no"},
            {"sid", "no"},
            {"sub-auto", "no"},
            {"audio-file-auto", "no"},
            {"resume-playback", "no"},
            {"save-position-on-quit", "no"}};
}

mpv::Options gif_options(std::string_view graph) {
    return {
        {"of", "gif"}, {"ovc", "gif"}, {"vf", std::string(graph)}, {"audio", "no"}, {"aid", "no"}};
}

// The frames are split in two: one branch is read to its end to build the palette, the other is
// then drawn with it. The end is written by fixed3, so 15 gives "trim=end=15.000".
std::string palette_graph(double end) {
    return fmt::format(
        "lavfi=[trim=end={},fps=12,scale=480:-2:flags=lanczos,split[s0][s1];[s0]"
        "palettegen=stats_mode=diff[p];[s1][p]paletteuse=dither=bayer:bayer_scale=4]",
        fixed3(end));
}

std::uint64_t cache_cap(std::optional<std::uint64_t> source_size) {
    // Compared before adding, so a huge size can't wrap around. A source of 1 GiB gets
    // 1,140,850,688 bytes; from 3 GiB less 64 MiB upward the cap is 3 GiB.
    if (!source_size || *source_size >= kCacheCapMax - kCacheHeadroom)
        return kCacheCapMax;
    return *source_size + kCacheHeadroom;
}

// The exact seek is possible because an encode decodes from the keyframe and drops what lies
// before the start; a copy can't do that and turns it off.
mpv::Options encode_options(const std::string& output, double start, double end) {
    return {{"o", output}, {"start", fixed3(start)}, {"end", fixed3(end)}, {"hr-seek", "yes"}};
}

// Playback stays paused with no video or sound output while the demuxer reads ahead into its
// cache, which is what gets written. The read-ahead is the range plus 10 s, more than the 0.5 s
// past the end that check_cache waits for: 5 to 25 gives "30". Skipping all frames spares the
// decoder work nobody sees.
mpv::Options copy_options(double start, double end, std::uint64_t cap) {
    return {{"vo", "null"},
            {"ao", "null"},
            {"pause", "yes"},
            {"start", fixed3(start)},
            {"hr-seek", "no"},
            {"cache", "yes"},
            {"demuxer-seekable-cache", "yes"},
            {"demuxer-max-bytes", std::to_string(cap)},
            {"demuxer-max-back-bytes", "64MiB"},
            {"demuxer-readahead-secs", std::to_string(rounded_i64((end - start) + 10))},
            {"demuxer-cache-wait", "no"},
            {"vd-lavc-skipframe", "all"}};
}

bool unindexed(const fs::path& source) {
    static constexpr std::string_view kUnindexed[] = {"ts",  "m2ts", "mts",  "m2t", "tp",
                                                      "trp", "mpg",  "mpeg", "vob"};
    const std::string name = source.filename().string();
    const auto dot = name.rfind('.');
    // The ending is compared in lower case, so "A.M2TS" counts; a leading dot starts no ending, as
    // in copy_extension.
    return dot != std::string::npos && dot != 0 &&
           std::ranges::find(kUnindexed, text::ascii_lower(name.substr(dot + 1))) !=
               std::end(kUnindexed);
}

mpv::Options seek_options(const fs::path& source) {
    // The engine's seek in a stream without an index lands on the first keyframe after its
    // target, so it is aimed this far earlier and decodes up to the start. It covers keyframes
    // up to 5 s apart (broadcasts keep them within 1 s).
    if (!unindexed(source))
        return {};
    return {{"hr-seek-demuxer-offset", "5"}};
}

// With k = 20, a range from 10 to 25 gets 120 + 300 = 420 s; with k = 4 it gets 180 s.
Clock::time_point run_deadline(Clock::time_point now, int k, double start, double end) {
    const std::int64_t extra = saturating_i64(std::floor(k * (end - start)));
    // extra may already be the largest int64, so the 120 is added only where it fits;
    // saturating_after then bounds the sum by the clock.
    const std::int64_t total = extra > INT64_MAX - 120 ? INT64_MAX : 120 + extra;
    return saturating_after(now, total);
}

// A call within the gap is dropped, not stored; the run's next turn brings a newer value.
void report(ClipProgressReporter& reporter, double fraction, Clock::time_point now) {
    if (reporter.last > now || now - reporter.last < 150ms)
        return;
    reporter.last = now;
    // NaN is handled first, because std::clamp would pass it through.
    const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, kRunCeiling);
    // If a palette run reached 0.6 and its retry reports 0.1, the callback gets 0.6 again.
    reporter.high = std::max(reporter.high, f);
    if (reporter.callback)
        reporter.callback(reporter.high);
}

// Joins two measures: how far the source is read, weighted by read_share, and how far frames have
// come out, weighted by the rest. For 10 to 20 with a share of 0.8, reading at 15 gives 0.4; once
// "time-pos" is at 15, it is 0.8 + 0.2 * 0.5 = 0.9.
std::optional<double> encode_fraction(const nlohmann::json& cache_state,
                                      std::optional<double> time_pos, double start, double end,
                                      double read_share) {
    auto share = [&](double t) {
        const double f = (t - start) / (end - start);
        // An empty range divides by zero: 0/0 is NaN and counts as 0, an infinity is clamped.
        return std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0);
    };
    const double written = time_pos ? share(*time_pos) : 0.0;
    if (read_share <= 0)
        return time_pos ? std::optional(written) : std::nullopt;
    std::optional<double> read;
    if (written > 0)
        read = 1.0; // frames leave the graph only once the palette is made
    else if (cache_state.is_object()) {
        if (auto it = cache_state.find("eof");
            it != cache_state.end() && it->is_boolean() && it->get<bool>())
            read = 1.0;
        else if (auto at = cache_state.find("reader-pts"); at != cache_state.end())
            if (auto t = number_of(*at))
                read = share(*t);
    }
    if (!read && !time_pos)
        return std::nullopt;
    return read_share * read.value_or(0) + (1 - read_share) * written;
}

// Starts a short-lived instance without a source just to ask for the list. If that fails the list
// stays empty for the rest of the process, as call_once doesn't run again after a normal return.
// The reference stays valid because the list is static.
const std::vector<std::string>& encoder_list(const mpv::ApiRef& api) {
    static std::once_flag once;
    static std::vector<std::string> list; // the process-wide encoder list, never changed
    std::call_once(once, [&] {
        auto instance = mpv::mpv_create_player(api, {{"config", "no"},
                                                     {"terminal", "no"},
                                                     {"idle", "yes"},
                                                     {"vo", "null"},
                                                     {"ao", "null"}});
        if (!instance)
            return;
        auto value = mpv::get_property(**instance, "encoder-list");
        if (!value || !value->is_array())
            return;
        for (const auto& e : *value)
            if (e.is_object() && e.contains("driver") && e["driver"].is_string())
                list.push_back(e["driver"].get<std::string>());
    });
    return list;
}

EncoderChoice choose_encoders(const std::vector<std::string>& list) {
    struct VideoRow {
        std::string_view name, options;
    };
    // The order is the preference: the first row that the library holds wins. With "mpeg4" and
    // "aac" in the list, the choice is mpeg4 with "qscale=3" and aac.
    static constexpr VideoRow kVideo[] = {
        {"libx264", "preset=veryfast,crf=20,profile=high,pix_fmt=yuv420p"},
        {"h264_mf", "b=8M,rate_control=quality,quality=75"},
        {"mpeg4", "qscale=3"}};
    static constexpr std::string_view kAudio[] = {"aac", "aac_mf", "libmp3lame"};
    auto holds = [&](std::string_view name) { return std::ranges::find(list, name) != list.end(); };
    // When no name is found the first row stands, so an empty list still leads to an attempt.
    const VideoRow* video = &kVideo[0];
    for (const auto& row : kVideo)
        if (holds(row.name)) {
            video = &row;
            break;
        }
    std::string_view audio = kAudio[0];
    for (auto name : kAudio)
        if (holds(name)) {
            audio = name;
            break;
        }
    return {std::string(video->name), std::string(audio), std::string(video->options)};
}

// Drives one instance to the end of its file. Each turn checks the deadline, waits up to 0.2 s for
// one event, acts on it and reports the progress, so an engine that falls silent is still stopped
// by the deadline.
Result encode(const mpv::ApiRef& api, const fs::path& source, const fs::path& output,
              mpv::Options mode_options, double start, double end, ClipProgressReporter& reporter,
              double read_share) {
    // The output is the export's reservation: it is written over, never deleted here.
    auto options = base_options();
    append(options, encode_options(output.string(), start, end));
    append(options, seek_options(source));
    append(options, mode_options);
    auto instance = start_run(api, options, source);
    if (!instance)
        return fail(instance.error());
    const auto started = Clock::now();
    // Until the file is loaded the requested end counts, which may lie far past the file.
    auto deadline = run_deadline(started, 20, start, end);
    bool loaded = false;
    std::optional<std::string> last_error;
    for (;;) {
        if (Clock::now() > deadline)
            return fail(i18n::localize(i18n::msg::clip::too_long));
        if (auto ev = mpv::wait_event(**instance, 0.2)) {
            if (std::holds_alternative<mpv::event::Shutdown>(*ev))
                return fail("shutdown");
            if (std::holds_alternative<mpv::event::FileLoaded>(*ev)) {
                loaded = true;
                end = known_end(start, end, loaded_duration(**instance));
                // Counted from the same start as before, so the time spent on loading is not given
                // back.
                deadline = run_deadline(started, 20, start, end);
            }
            if (const auto* log = std::get_if<mpv::event::Log>(&*ev)) {
                qlog::warn(kLog, "clip encode [{}] {}", log->prefix, log->text);
                // Kept because an end of file carries no reason of its own: if the output turns
                // out empty, this is the best explanation there is.
                last_error = log->text;
            }
            if (const auto* end_file = std::get_if<mpv::event::EndFile>(&*ev)) {
                // An end of file before FileLoaded is no success; it falls through to the error
                // paths below.
                if (end_file->reason == "eof" && loaded) {
                    instance->reset(); // finishes the file
                    // Checked only after the instance is gone, since its last bytes are written
                    // while it closes.
                    if (output_written(output))
                        return {};
                    return fail(last_error.value_or(i18n::localize(i18n::msg::clip::not_created)));
                }
                // The engine's own error comes first, then the last logged line, then the bare
                // reason.
                if (end_file->error)
                    return fail(*end_file->error);
                return fail(last_error.value_or(end_file->reason));
            }
        }
        if (auto f = encode_fraction(read_state(**instance, read_share),
                                     read_number(**instance, "time-pos"), start, end, read_share))
            report(reporter, *f);
    }
}

// Decides whether the cache holds the range yet: Dump when it does or the source has ended,
// TooLong when it is full too early, Wait otherwise. It touches no engine, so it depends on its
// arguments alone.
CacheCheck check_cache(const nlohmann::json& state, double start, double end, std::uint64_t cap) {
    CacheCheck check;
    if (!state.is_object() || state.empty())
        return check;
    auto flag = [&](const char* key) {
        auto it = state.find(key);
        return it != state.end() && it->is_boolean() && it->get<bool>();
    };
    const bool eof = flag("eof");
    const bool idle = flag("idle");
    std::optional<double> cache_end;
    if (auto it = state.find("cache-end"); it != state.end())
        cache_end = number_of(*it);
    // The last twentieth is left for the dump. For 10 to 30, a cache end of 20 gives 0.475. The
    // value isn't clamped here; report() does that.
    if (cache_end)
        check.fraction = (*cache_end - start) / (end - start) * 0.95;
    // Nothing more will come, so what is cached is dumped even if it ends before the range does.
    if (eof) {
        check.verdict = CacheCheck::Dump;
        return check;
    }
    if (!cache_end)
        return check;
    // Half a second more than asked for: a range ending at 30 waits for a cache end of 30.5.
    if (*cache_end >= end + 0.5) {
        check.verdict = CacheCheck::Dump;
        return check;
    }
    // Idle short of the end can be a full cache or just a pause in reading; only the fill level
    // tells them apart.
    if (*cache_end < end && idle) {
        std::uint64_t total = 0;
        if (auto it = state.find("total-bytes");
            it != state.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
            total = it->get<std::uint64_t>();
        // The first test keeps the unsigned subtraction from wrapping. With a cap of 1,140,850,688
        // bytes, the cache counts as full from 1,124,073,472.
        if (total >= cap || cap - total <= kCacheSlack)
            check.verdict = CacheCheck::TooLong;
    }
    return check;
}

// Fills the cache with the range while paused, then has the engine write the cached packets out
// without encoding them. Until the file is loaded it only waits for events; after that each turn
// also looks at the cache.
Result copy_range(const mpv::ApiRef& api, const fs::path& source, const fs::path& output,
                  double start, double end, ClipProgressReporter& reporter) {
    std::error_code ec;
    const auto size = fs::file_size(source, ec);
    // A size that can't be read is passed on as unknown and gets the largest cap.
    const std::uint64_t cap = cache_cap(ec ? std::nullopt : std::optional<std::uint64_t>(size));
    auto options = base_options();
    append(options, copy_options(start, end, cap));
    auto instance = start_run(api, options, source);
    if (!instance)
        return fail(instance.error());
    // A change of the cache state wakes the loop, but libmpv sends one at most every 0.25 s
    // while the demuxer reads; so while the cache fills, it is also read every 20 ms, and a
    // short range is dumped as soon as it is in.
    (void)mpv::observe_property(**instance, 1, "demuxer-cache-state");
    const auto started = Clock::now();
    // 4 s per second of range against the 20 of an encode, since this run only reads and writes.
    auto deadline = run_deadline(started, 4, start, end);
    bool checking = false;
    for (;;) {
        if (Clock::now() > deadline)
            return fail(i18n::localize(i18n::msg::clip::too_long));
        if (auto ev = mpv::wait_event(**instance, checking ? 0.02 : 0.1)) {
            if (std::holds_alternative<mpv::event::Shutdown>(*ev))
                return fail("shutdown");
            if (const auto* end_file = std::get_if<mpv::event::EndFile>(&*ev);
                end_file && end_file->reason == "error")
                return fail(end_file->error.value_or("error"));
            if (std::holds_alternative<mpv::event::FileLoaded>(*ev)) {
                checking = true;
                // The cut end is used from here on by the deadline, the cache check and the dump,
                // so a range past the file's end doesn't wait for data that can't come.
                end = known_end(start, end, loaded_duration(**instance));
                deadline = run_deadline(started, 4, start, end);
            }
        }
        if (!checking)
            continue;
        auto state = mpv::get_property(**instance, "demuxer-cache-state");
        // A state that can't be read becomes null, which check_cache answers with Wait.
        const auto check = check_cache(state ? *state : nlohmann::json(), start, end, cap);
        if (check.fraction)
            report(reporter, *check.fraction);
        if (check.verdict == CacheCheck::TooLong)
            return fail(i18n::localize(i18n::msg::clip::range_too_long));
        if (check.verdict != CacheCheck::Dump)
            continue;
        if (auto ok = mpv::command(**instance,
                                   {"dump-cache", fixed3(start), fixed3(end), output.string()});
            !ok)
            return fail(ok.error());
        // As in encode, the instance is closed before the file's size is looked at.
        instance->reset();
        if (output_written(output))
            return {};
        return fail(i18n::localize(i18n::msg::clip::not_created));
    }
}

// Without a detail the plain sentence is used, so no empty reason is shown.
std::string not_created_text(std::string_view detail) {
    return detail.empty() ? i18n::localize(i18n::msg::clip::not_created)
                          : i18n::localize_with(i18n::msg::clip::not_created, detail);
}

} // namespace clip
