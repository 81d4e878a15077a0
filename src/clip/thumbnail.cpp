/*
 * Turns a position in a video into a small JPEG data URL by having one detached worker thread
 * drive a windowless libmpv player. thumbnail_at checks the request, builds a key and looks in the
 * cache; on a miss it fills a single pending slot, where a newer request replaces one still
 * waiting. The worker takes the slot, looks in the cache again, creates the player when first
 * needed, then loads or seeks, grabs the raw frame, encodes it and caches the result.
 * ThumbnailShared carries the slot, cache, busy flag and player reference between the threads,
 * while ThumbEngine stays with the worker. Failures reach the caller as an empty optional.
 */
#include "clip/thumbnail.hpp"
#include "commands/bodies.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <variant>

#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>
#include <turbojpeg.h>

#include "base/diag.hpp"
#include "base/log.hpp"
#include "base/rt.hpp"
#include "base/text.hpp"
#include "clip/numbers.hpp"
#include "commands/dispatcher.hpp"

namespace thumbnail {

namespace {

constexpr std::string_view kLog = "clip::thumbnail";
// Doubles as a marker: run_worker compares the error with it to tell an abandoned render from a
// failed one.
constexpr std::string_view kSuperseded = "superseded";
// The height follows from the scale filter's h=-2, which keeps the aspect and an even number:
// 1920x1080 becomes 240x136.
constexpr int kThumbWidth = 240;
constexpr int kMaxSide = 16384; // a raw frame larger than this is not ours
// libmpv 0.35 loads its built-in scripts whatever "load-scripts" says, and the first
// "loadfile" waits for them: about 15 ms of every first thumbnail, and three Lua states kept.
const std::pair<std::string, std::string> kNoBuiltinScripts[] = {
    {"load-stats-overlay", "no"}, {"load-osd-console", "no"}, {"load-auto-profiles", "no"}};

using Outcome = std::expected<std::string, std::string>;

std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

// The worker's own record of its instance.
struct ThumbEngine {
    mpv::InstanceRef instance;
    // Set once a load has reached its first restart. Empty means that the next render must issue
    // loadfile, even for the same path.
    std::optional<std::string> loaded;
    // In seconds; 0 when libmpv gave no number, which turns off the end clamp in render.
    double duration = 0;
};

// Exactly one answer however many paths race to give one.
Reply once(Reply reply) {
    // Held by pointer so that copies of the returned reply share one flag; the first call to swap
    // false for true gives the answer.
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [done, reply = std::move(reply)](std::optional<std::string> url) {
        if (!done->exchange(true))
            reply(std::move(url));
    };
}

double seconds_of(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The worker empties the slot when it takes a request, so whatever is there during a render is
// newer.
bool superseded(ThumbnailShared& s) {
    std::lock_guard lock(s.request_mutex);
    return s.pending.has_value();
}

// Empties the event queue: stops after two polls in a row find nothing.
void drain(const mpv::MpvInstance& mpv) {
    // Left-over events must go, or a restart from an earlier seek would pass for the answer to the
    // next command.
    for (int quiet = 0; quiet < 2;)
        quiet = mpv::wait_event(mpv, 0) ? 0 : quiet + 1;
}

// Waits for the PlaybackRestart that libmpv sends once a load or seek has settled. The deadline is
// a fixed point in time, so a load and the exact seek after it share one budget.
std::expected<void, std::string> wait_for_restart(const ThumbEngine& engine,
                                                  Clock::time_point deadline, ThumbnailShared& s) {
    for (;;) {
        // Worked out anew on each pass, so a stream of unrelated events cannot stretch the wait.
        const auto remaining = deadline - Clock::now();
        if (remaining <= Clock::duration::zero())
            return fail("timeout");
        auto ev = mpv::wait_event(*engine.instance, seconds_of(remaining));
        // No event means either that the time ran out or that thumbnail_at called wakeup. The slot
        // reveals a newer request; the top of the loop deals with the time limit.
        if (!ev) {
            if (superseded(s))
                return fail(std::string(kSuperseded));
            continue;
        }
        if (std::holds_alternative<mpv::event::Shutdown>(*ev))
            return fail("shutdown");
        if (std::holds_alternative<mpv::event::PlaybackRestart>(*ev))
            return {};
        // Other end reasons are passed over: "replace" also ends the previous file, and that event
        // must not fail the new load.
        if (const auto* end = std::get_if<mpv::event::EndFile>(&*ev); end && end->reason == "error")
            return fail(end->error.value_or("error"));
        // libmpv drops a wake-up that comes while events are queued, so a newer request is
        // looked for after every event too, not only when the wait returns none.
        if (superseded(s))
            return fail(std::string(kSuperseded));
    }
}

// Returns from the nearest function or lambda. Inside seek it leaves just the lambda, so calls to
// seek are wrapped again.
#define QUEN_TRY(expr)                                                                             \
    do {                                                                                           \
        if (auto ok_ = (expr); !ok_)                                                               \
            return fail(ok_.error());                                                              \
    } while (false)

// Early returns leave busy set; run_worker clears it after the call.
Outcome render(ThumbnailShared& s, ThumbEngine& e, const ThumbKey& key) {
    // Reverses time_key: an exact key of 123 is 12.3 s, a keyframe key of 7 is 14 s.
    const double t = key.exact ? static_cast<double>(key.time_key) * 0.1
                               : static_cast<double>(key.time_key) * 2.0;
    const auto started = Clock::now();
    // Must come before the slot is checked below. thumbnail_at fills the slot and then reads busy,
    // so a newer request is either seen by that check or sends a wake-up.
    s.busy = true;
    const auto deadline = started + s.timing.engine_deadline;
    const auto& mpv = *e.instance;
    drain(mpv);
    if (superseded(s)) // a wake-up swallowed by the drain
        return fail(std::string(kSuperseded));

    // Stays a second short of the end, where there may be no frame left to show: with a duration
    // of 60, a request for 60 seeks to 59. Unknown or very short durations leave t alone.
    auto target = [&] { return e.duration > 1 ? std::min(t, e.duration - 1) : t; };
    auto seek = [&](double to) -> std::expected<void, std::string> {
        QUEN_TRY(mpv::command(mpv, {"seek", clip::fixed3(std::max(to, 0.0)),
                                    key.exact ? "absolute+exact" : "absolute+keyframes"}));
        return wait_for_restart(e, deadline, s);
    };
    if (e.loaded && *e.loaded == key.path) {
        QUEN_TRY(seek(target()));
    } else {
        // Forgotten before the load starts, so that a failure or a newer request part way through
        // cannot leave a path the player no longer holds.
        e.loaded.reset();
        // Opens the file near t directly, saving a second seek for keyframe requests. It is set
        // back to "none" afterwards so that it does not carry over to later loads.
        QUEN_TRY(mpv::set_property(mpv, "start", clip::fixed3(t)));
        QUEN_TRY(mpv::command(mpv, {"loadfile", key.path, "replace"}));
        QUEN_TRY(wait_for_restart(e, deadline, s));
        e.loaded = key.path;
        // Known only once the file is open, which is why "start" above uses the unclamped t.
        auto duration = mpv::get_property(mpv, "duration");
        e.duration = duration && duration->is_number() ? duration->get<double>() : 0;
        (void)mpv::set_property(mpv, "start", "none");
        // With hr-seek off, "start" may land on a keyframe, so an exact request still needs its
        // own precise seek.
        if (key.exact)
            QUEN_TRY(seek(target()));
    }
    auto raw = mpv::command_ret(mpv, {"screenshot-raw", "video"});
    if (!raw)
        return fail(raw.error());
    auto url = jpeg_data_url(**raw);
    if (!url)
        return url;
    s.busy = false;
    qlog::debug(kLog, "thumbnail {}@{}s exact={} in {:.1f} ms", mpv::valid_utf8(key.path), t,
                key.exact,
                std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    return url;
}

#undef QUEN_TRY

// The first step to fail ends the attempt with its message, and run_worker then starts the
// back-off.
std::expected<ThumbEngine, std::string> create_engine(ThumbnailShared& s) {
    auto api = mpv::find_mpv_library(s.library_dirs);
    if (!api)
        return fail(api.error());
    // The error_code form does not throw, and a folder that already exists is not an error.
    std::error_code ec;
    fs::create_directories(s.folder, ec);
    if (ec)
        return fail(ec.message());
    auto options = engine_options(decoder_threads());
    options.insert(options.end(), std::begin(kNoBuiltinScripts), std::end(kNoBuiltinScripts));
    auto instance = mpv::mpv_create_player(*api, options);
    if (!instance)
        return fail(instance.error());
    {
        // Published under its own mutex because thumbnail_at reads it from other threads to wake
        // the player.
        std::lock_guard lock(s.engine_mutex);
        s.engine = *instance;
    }
    return ThumbEngine{*instance, std::nullopt, 0};
}

// The next request; while none comes, an idle engine lets go of its file.
ThumbRequest next_request(ThumbnailShared& s, std::optional<ThumbEngine>& engine) {
    std::unique_lock lock(s.request_mutex);
    while (!s.pending) {
        // The predicate hides spurious wake-ups, so false means that a whole idle period passed
        // with no request.
        if (s.pending_signal.wait_for(lock, s.timing.idle, [&] { return s.pending.has_value(); }))
            break;
        if (engine) {
            lock.unlock(); // no lock across libmpv work
            (void)mpv::command(*engine->instance, {"stop"});
            // After "stop" the player holds no file, so the next request has to load again, even
            // for the same path.
            engine->loaded.reset();
            // A request may have arrived while the lock was open; the while condition finds it
            // even though its signal was missed.
            lock.lock();
        }
    }
    // Emptied under the lock, which marks the request as taken: from here thumbnail_at no longer
    // answers it as replaced.
    ThumbRequest request = std::move(*s.pending);
    s.pending.reset();
    return request;
}

struct Pixels {
    int format;
    std::string_view name;
};
// The alpha variants map to the X layouts too, so the fourth byte is ignored; JPEG has no alpha.
constexpr Pixels kRawFormats[] = {
    {TJPF_BGRX, "bgr0"}, {TJPF_BGRX, "bgra"}, {TJPF_RGBX, "rgb0"}, {TJPF_RGBX, "rgba"}};

// Returns a pointer into the map's own memory, valid only while the map lives, or null if this is
// not a map or lacks the key.
const mpv_node* member(const mpv_node& map, std::string_view key) {
    if (map.format != MPV_FORMAT_NODE_MAP || map.u.list == nullptr || map.u.list->keys == nullptr)
        return nullptr;
    for (int i = 0; i < map.u.list->num; ++i)
        if (map.u.list->keys[i] != nullptr && key == map.u.list->keys[i])
            return &map.u.list->values[i];
    return nullptr;
}

// A value of another type counts as absent, so callers have one case to check.
std::optional<std::int64_t> int_member(const mpv_node& map, std::string_view key) {
    const auto* n = member(map, key);
    if (n == nullptr || n->format != MPV_FORMAT_INT64)
        return std::nullopt;
    return n->u.int64;
}

struct TjFree {
    void operator()(unsigned char* p) const { tjFree(p); }
};
struct TjDestroy {
    void operator()(void* h) const { tjDestroy(h); }
};

std::string base64(const unsigned char* data, std::size_t size) {
    // GLib allocates the text, so it must go back through g_free after the copy into the returned
    // string.
    std::unique_ptr<gchar, decltype(&g_free)> text(g_base64_encode(data, size), &g_free);
    return text.get();
}

} // namespace

std::size_t KeyHash::operator()(const ThumbKey& key) const {
    // Drawn once per process: hashes agree within a run, as the map needs, but differ between
    // runs.
    static const std::uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    // FNV-1a over the path, a separator, the time key and the flag, from a random basis.
    std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
    auto mix = [&](unsigned char b) { h = (h ^ b) * 0x100000001b3ull; };
    for (unsigned char c : key.path)
        mix(c);
    // This byte cannot occur in valid UTF-8, so it marks the end of the path clearly.
    mix(0xFF);
    for (int i = 0; i < 8; ++i)
        mix(static_cast<unsigned char>(static_cast<std::uint64_t>(key.time_key) >> (8 * i)));
    mix(key.exact ? 1 : 0);
    return static_cast<std::size_t>(h);
}

// Puts the key at the back, which keeps the least recently used one at the front. The caller must
// hold mutex_. A key not yet listed is simply added.
void ResultCache::touch(const ThumbKey& key) {
    if (auto it = std::ranges::find(order_, key); it != order_.end())
        order_.erase(it);
    order_.push_back(key);
}

// A hit counts as a use and moves the key away from eviction. The URL is copied out under the
// lock, so later eviction cannot affect it.
std::optional<std::string> ResultCache::hit(const ThumbKey& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end())
        return std::nullopt;
    touch(key);
    return it->second;
}

namespace {

// Insertion and removal must both use this sum, or bytes_ would drift from what is stored.
std::size_t entry_bytes(const ThumbKey& key, const std::string& url) {
    return key.path.size() + url.size();
}

} // namespace

// Needs mutex_ held and a non-empty order_.
void ResultCache::evict_front() {
    if (auto it = entries_.find(order_.front()); it != entries_.end()) {
        bytes_ -= entry_bytes(it->first, it->second);
        entries_.erase(it);
    }
    order_.pop_front();
}

void ResultCache::insert(const ThumbKey& key, std::string url) {
    std::lock_guard lock(mutex_);
    // The old value goes first, so that a replaced key is not counted twice in bytes_.
    if (auto it = entries_.find(key); it != entries_.end()) {
        bytes_ -= entry_bytes(it->first, it->second);
        entries_.erase(it);
    }
    const std::size_t size = entry_bytes(key, url);
    if (size > max_bytes_) { // never kept, and it does not empty the cache either
        // The entry itself was removed above, so its place in the order has to go as well.
        if (auto it = std::ranges::find(order_, key); it != order_.end())
            order_.erase(it);
        return;
    }
    bytes_ += size;
    entries_.emplace(key, std::move(url));
    touch(key);
    // The new entry sits at the back and older ones go first. With a limit of 100 bytes, holding
    // 40 then 50 and adding 30 makes 120; dropping the 40 leaves 80.
    while (order_.size() > limit_ || bytes_ > max_bytes_)
        evict_front();
}

std::size_t ResultCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

// Unlike hit, this does not count as a use and leaves the order unchanged.
bool ResultCache::contains(const ThumbKey& key) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(key);
}

std::size_t ResultCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// The first attempt is open at once; after a failure, strictly more than window_ must pass.
bool CreationBackoff::may_try(Clock::time_point now) const {
    return !has_failed_ || now - last_failure_ > window_;
}

// The shared part has its own owner count, so the detached worker can outlive the state. No thread
// starts here; the first uncached request does that.
std::shared_ptr<ThumbnailState> make_state(std::vector<fs::path> library_dirs, fs::path folder,
                                           Timing timing) {
    auto state = std::make_shared<ThumbnailState>();
    state->shared = std::make_shared<ThumbnailShared>();
    state->shared->library_dirs = std::move(library_dirs);
    state->shared->folder = std::move(folder);
    state->shared->timing = std::move(timing);
    return state;
}

// "idle" keeps the player alive without a file, "pause" holds it on the sought frame, and
// "keep-open" stops it from closing the file at the end. Skipping the loop filter and
// "vd-lavc-fast" trade picture quality for speed.
mpv::Options engine_options(unsigned threads) {
    threads = std::clamp(threads, 2u, 8u);
    return {{"vo", "null"},
            {"ao", "null"},
            {"aid", "no"},
            {"sid", "no"},
            {"audio-file-auto", "no"},
            {"sub-auto", "no"},
            {"hwdec", "no"},
            {"idle", "yes"},
            {"pause", "yes"},
            {"keep-open", "always"},
            {"force-window", "no"},
            {"config", "no"},
            {"load-scripts", "no"},
            {"ytdl", "no"},
            {"osc", "no"},
            {"terminal", "no"},
            {"input-default-bindings", "no"},
            {"hr-seek", "no"},
            {"cache", "no"},
            {"demuxer-readahead-secs", "0"},
            {"vd-lavc-skiploopfilter", "all"},
            {"vd-lavc-fast", "yes"},
            {"vd-lavc-threads", std::to_string(threads)},
            // One thread for the graph: libmpv builds it anew on every seek, and a threaded
            // scaler's set-up (a context per thread) costs far more than the frame's scaling.
            {"vf", fmt::format("lavfi=[scale=w={}:h=-2,setsar=1]:o=[threads=1]", kThumbWidth)},
            {"screenshot-format", "jpg"},
            {"screenshot-jpeg-quality", "75"},
            {"screenshot-tag-colorspace", "no"},
            {"screenshot-high-bit-depth", "no"}};
}

// Counts the CPUs this process may run on, not those of the machine, and assumes 4 if the call
// fails. One CPU still gives 2 threads, and twelve give 8.
unsigned decoder_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        n = CPU_COUNT(&set);
    return std::clamp(n > 0 ? static_cast<unsigned>(n) : 4u, 2u, 8u);
}

// Loops without end and owns the player through its local engine. Each request taken is answered
// before the next one is fetched.
void run_worker(const std::shared_ptr<ThumbnailShared>& shared) {
    ThumbnailShared& s = *shared;
    std::optional<ThumbEngine> engine;
    CreationBackoff backoff(s.timing.retry_after);
    for (;;) {
        ThumbRequest request = next_request(s, engine);
        // The same frame may have been rendered after thumbnail_at looked, while this request was
        // waiting.
        if (auto hit = s.cache.hit(request.key)) {
            request.reply(std::move(*hit));
            continue;
        }
        if (!engine) {
            // During the back-off requests are refused at once, rather than each one repeating a
            // failing library search.
            if (!backoff.may_try(s.timing.now())) {
                request.reply(std::nullopt);
                continue;
            }
            auto made = create_engine(s);
            if (!made) {
                qlog::warn(kLog, "thumbnail engine unavailable: {}", made.error());
                backoff.failed(s.timing.now());
                request.reply(std::nullopt);
                continue;
            }
            engine = std::move(*made);
        }
        auto url = render(s, *engine, request.key);
        s.busy = false;
        if (!url) {
            // A superseded render keeps loaded as it stands: a seek cut short still has its file
            // open, and a load cut short has already cleared it.
            if (url.error() != kSuperseded) {
                qlog::debug(kLog, "thumbnail {} failed: {}", mpv::valid_utf8(request.key.path),
                            url.error());
                // After a real failure the file's state is in doubt, so the next request loads it
                // afresh; the player itself is kept.
                engine->loaded.reset();
            }
            request.reply(std::nullopt);
            continue;
        }
        // Cached before replying, so a render that outlasts the reply timer still serves the next
        // request.
        s.cache.insert(request.key, *url);
        request.reply(std::move(*url));
    }
}

void start_worker(ThumbnailState& state) {
    if (state.started.exchange(true))
        return;
    try {
        // The thread holds its own reference to the shared part, because nothing joins it when the
        // state goes away.
        std::thread([shared = state.shared] {
            diag::set_thread_name("quen-thumbs");
            diag::panic_guard("thumbnail worker", [&] { run_worker(shared); });
        }).detach();
    } catch (const std::system_error&) {
        // No thread: every request ends by its own time limit.
    }
}

bool acceptable_path(std::string_view path) {
    const auto trimmed = text::trim(path);
    if (trimmed.empty())
        return false;
    const auto at = trimmed.find("://");
    if (at == std::string_view::npos)
        return true;
    return at > 0 && text::iequals_ascii(trimmed.substr(0, at), "file");
}

// Rounds to steps so that nearby positions share one cache entry: 0.1 s when exact, 2 s otherwise.
// Exact 12.34 becomes 123, and 14.6 without exact becomes 7. NaN and infinities give no key; zero
// and negative times give 0.
std::optional<std::int64_t> time_key(double time, bool exact) {
    if (!std::isfinite(time))
        return std::nullopt;
    if (!(time > 0))
        return 0;
    return clip::rounded_i64(exact ? time / 0.1 : time * 0.5);
}

std::string key_path(std::string_view path) {
    if (path.starts_with("file:///"))
        return std::string(path.substr(7)); // the leading "/" stays
    return std::string(path);
}

// Sizes, types and the buffer length are checked before a pixel is read, since the encoder trusts
// the numbers it is given.
std::expected<std::string, std::string> jpeg_data_url(const mpv_node& raw) {
    const auto w = int_member(raw, "w");
    const auto h = int_member(raw, "h");
    const auto stride = int_member(raw, "stride");
    const auto* format = member(raw, "format");
    const auto* data = member(raw, "data");
    if (!w || !h || !stride || format == nullptr || format->format != MPV_FORMAT_STRING ||
        data == nullptr || data->format != MPV_FORMAT_BYTE_ARRAY || data->u.ba == nullptr)
        return fail("no frame");
    const auto* pixels = std::ranges::find_if(kRawFormats, [&](const Pixels& p) {
        return format->u.string && p.name == format->u.string;
    });
    // The upper bounds also keep the size sum below within 64 bits and the later casts within int.
    if (pixels == std::end(kRawFormats) || *w <= 0 || *h <= 0 || *w > kMaxSide || *h > kMaxSide ||
        *stride < *w * 4 || *stride > std::int64_t{kMaxSide} * 16)
        return fail("no frame");
    // The last row needs just its pixels, not a full stride: 240x136 with a stride of 1024 needs
    // 1024 * 135 + 960 = 139200 bytes.
    const auto needed = static_cast<std::uint64_t>(*stride) * static_cast<std::uint64_t>(*h - 1) +
                        static_cast<std::uint64_t>(*w) * 4;
    if (data->u.ba->data == nullptr || data->u.ba->size < needed)
        return fail("no frame");

    std::unique_ptr<void, TjDestroy> tj(tjInitCompress());
    if (!tj)
        return fail("no frame");
    // Null with size 0 asks TurboJPEG to allocate the output itself.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int status =
        tjCompress2(tj.get(), static_cast<const unsigned char*>(data->u.ba->data),
                    static_cast<int>(*w), static_cast<int>(*stride), static_cast<int>(*h),
                    pixels->format, &out, &size, TJSAMP_420, 75, 0);
    // Takes ownership before the status is looked at, so a buffer left by a failed call is freed
    // too.
    std::unique_ptr<unsigned char, TjFree> owned(out);
    if (status != 0 || out == nullptr || size < 4)
        return fail(tjGetErrorStr2(tj.get()));
    return "data:image/jpeg;base64," + base64(out, size);
}

// The reply may run before this returns, on a refusal or a cache hit; otherwise it comes later
// from the worker, the timer or a newer call.
void thumbnail_at(ThumbnailState& state, std::string_view path, double time, bool exact,
                  Reply reply) {
    const auto key_time = time_key(time, exact);
    if (!acceptable_path(path) || !key_time) {
        reply(std::nullopt);
        return;
    }
    ThumbKey key{key_path(path), *key_time, exact};
    auto& s = *state.shared;
    if (auto hit = s.cache.hit(key)) {
        reply(std::move(*hit));
        return;
    }
    // Wrapped before it is copied into the slot and the timer, so both copies share one flag.
    reply = once(std::move(reply));
    start_worker(state);
    {
        std::lock_guard lock(s.request_mutex);
        // The old reply runs with request_mutex held, so a reply must not call back into
        // thumbnail_at.
        if (s.pending)
            s.pending->reply(std::nullopt); // replaced before the worker took it
        s.pending = ThumbRequest{std::move(key), reply};
        s.pending_signal.notify_one();
    }
    // Outside a render the signal above is enough; during one the worker may be blocked in libmpv,
    // which the condition variable cannot interrupt.
    if (s.busy) {
        std::lock_guard lock(s.engine_mutex);
        if (s.engine)
            s.engine->api().wakeup(s.engine->handle());
    }
    // Sets the longest wait for an answer. If one has already been given, this call does nothing.
    rt::after(s.timing.reply_wait, [reply] { reply(std::nullopt); });
}

// The absence of a thumbnail is sent as JSON null, not as an error, and a missing "exact" means
// the keyframe mode.
void thumbnail_at_body(lib::Args a, lib::Deferred answer) {
    auto state = a.state_ptr<ThumbnailState>();
    thumbnail_at(*state, a.path("path"), a.number("time"), a.opt_boolean("exact").value_or(false),
                 [answer](std::optional<std::string> url) {
                     answer.answer(url ? nlohmann::ordered_json(std::move(*url))
                                       : nlohmann::ordered_json(nullptr));
                 });
}

} // namespace thumbnail
