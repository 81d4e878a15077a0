/*
 * Records the playing network stream by pointing mpv's stream-record at a private working file,
 * then turns that into a named audio file in the recordings folder. A start fills the shared state
 * under its mutex and leaves a watchdog thread polling the player; a user stop, a stream-changing
 * command, the exit path and the watchdog all end in stop_impl, where whoever takes the active
 * recording first finalises it. The finished file comes from mpv's cache when that still covers
 * the recording, otherwise from the working file. Durations go to recordings.json under a separate
 * lock, and the listing and delete commands read them back or remove them.
 */
#include "player/recorder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <glib.h>

#include "base/diag.hpp"
#include "base/endings.hpp"
#include "base/identity.hpp"
#include "base/json/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "player/events.hpp"
#include "player/names.hpp"
#include "player/player.hpp"
#include "store/storage.hpp"
#include "store/store.hpp"

namespace recorder {

namespace {

using OJson = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kDefaultTitle = "라디오";
constexpr std::size_t kTitleChars = 80;
// Smallest file that counts as a recording: a cache dump below this is rejected, and a finished
// file below it is deleted and reported as nothing saved.
constexpr std::uintmax_t kMinSavedBytes = 1024;
constexpr auto kWatchInterval = std::chrono::milliseconds(400);
constexpr auto kReleasePoll = std::chrono::milliseconds(30);
// Numbered names run from (2) to (9999); after that the search for a free name gives up.
constexpr int kMaxNameNumber = 9999;

constexpr auto kRecordingExtensions = endings::select<endings::kRecording>();

struct CodecRow {
    std::string_view codec, extension;
};
// Keys must be lower case, because output_extension lower-cases the codec before looking it up; a
// codec with no row gets "mka".
constexpr auto kCodecExtensions = std::to_array<CodecRow>({
    {"mp3", "mp3"},
    {"mp3adu", "mp3"},
    {"mp3on4", "mp3"},
    {"mp3float", "mp3"},
    {"aac", "aac"},
    {"aac_fixed", "aac"},
    {"aac_latm", "aac"},
    {"opus", "ogg"},
    {"libopus", "ogg"},
    {"vorbis", "ogg"},
    {"libvorbis", "ogg"},
});

// Commands that leave the current stream; any argument equal to one of them counts.
constexpr auto kStreamChanging =
    std::to_array<std::string_view>({"stop", "quit", "loadfile", "loadlist", "playlist-next",
                                     "playlist-prev", "playlist-play-index"});

player::SetOnce<shell::App*> app_handle;

// Also makes the keys of recordings.json, so writing, looking up and erasing a duration must all
// go through it, or a name with invalid UTF-8 would not match its own entry.
std::string path_text(const fs::path& p) {
    return mpv::valid_utf8(p.string());
}

std::string os_error(const std::error_code& ec) {
    return ec.message();
}

std::optional<std::string> string_property(const mpv::MpvInstance& mpv, std::string_view name) {
    auto v = mpv::get_property(mpv, name);
    if (v && v->is_string())
        return v->get<std::string>();
    return std::nullopt;
}

// None covers both a failed read and a value of another type; callers treat the two alike.
std::optional<double> number_property(const mpv::MpvInstance& mpv, std::string_view name) {
    auto v = mpv::get_property(mpv, name);
    if (v && v->is_number())
        return v->get<double>();
    return std::nullopt;
}

// `missing` is the answer when the property can't be read as a boolean. A start passes true for
// idle-active, so an unreadable state refuses to record; the watchdog passes false, so one failed
// read does not end a recording.
bool flag_property(const mpv::MpvInstance& mpv, std::string_view name, bool missing) {
    auto v = mpv::get_property(mpv, name);
    if (v && v->is_boolean())
        return v->get<bool>();
    return missing;
}

// A clock set before 1970 gives 0 rather than a negative time.
std::int64_t millis_since_epoch(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    return std::max<std::int64_t>(0, ms.count());
}

// Looks at the link itself, so a dangling symbolic link still counts as a taken name.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The first free name; names of stops still finishing count as taken. None when every name
// is taken: a file the recorder did not make is never replaced.
std::optional<fs::path> free_output_path(const fs::path& dir, const std::string& stem,
                                         std::string_view extension,
                                         const std::vector<fs::path>& reserved) {
    auto taken = [&](const fs::path& p) {
        return exists_no_follow(p) || std::ranges::find(reserved, p) != reserved.end();
    };
    fs::path candidate = dir / fmt::format("{}.{}", stem, extension);
    // With "News.mp3" and "News (2).mp3" taken, the loop tries n = 2, then n = 3, and returns
    // "News (3).mp3".
    for (int n = 2; taken(candidate); ++n) {
        if (n > kMaxNameNumber)
            return std::nullopt;
        candidate = dir / fmt::format("{} ({}).{}", stem, n, extension);
    }
    return candidate;
}

OJson entry_or_null(const std::optional<RecordingEntry>& entry) {
    return entry ? entry_json(*entry) : OJson();
}

// Does nothing until set_app_handle has run.
void emit_state(const OJson& payload) {
    if (auto* const* app = app_handle.get())
        (*app)->emit("record-state", payload);
}

// dump-cache can only rebuild the recording while the cache still holds all of it; the end it
// can dump to. At the end of a stream the position runs a little past the last cached packet.
std::optional<double> cached_end(const mpv::MpvInstance& mpv, double start, double end) {
    // For a recording from 12.0 to 100.4 and a cached range of 5.0 to 99.8, the range starts early
    // enough and 99.8 is at least 99.4, so the dump may run to 99.8. A range ending at 99.0 would
    // be refused.
    constexpr double kTailSlack = 1.0;
    auto state = mpv::get_property(mpv, "demuxer-cache-state");
    if (!state || !state->is_object())
        return std::nullopt;
    auto ranges = state->find("seekable-ranges");
    if (ranges == state->end() || !ranges->is_array())
        return std::nullopt;
    for (const Json& r : *ranges) {
        if (!r.is_object())
            continue;
        // The defaults make a range that lacks either bound fail the test below.
        const double from = r.value("start", 1e300);
        const double to = r.value("end", -1e300);
        if (from <= start && to >= end - kTailSlack)
            return std::min(end, to);
    }
    return std::nullopt;
}

// The working file sits in the cache folder and the result in the music folder, which may be
// different file systems, where a rename fails. The copy is the fallback, and the working file is
// removed only once that copy succeeded.
void move_into_place(const fs::path& work, const fs::path& final_path) {
    std::error_code ec;
    // A rejected cache dump may have left a file under this name; the name is reserved for this
    // recording, so clearing it touches no other one.
    fs::remove(final_path, ec);
    fs::rename(work, final_path, ec);
    if (!ec)
        return;
    if (fs::copy_file(work, final_path, fs::copy_options::overwrite_existing, ec))
        fs::remove(work, ec);
}

void store_duration(const fs::path& final_path, double length) {
    auto* const* app = app_handle.get();
    if (app == nullptr)
        return;
    const auto data_dir = store::data_dir(**app);
    std::lock_guard lock(index_mutex());
    auto index = store::load_recordings_document(data_dir);
    if (!index.writable()) // a file that could not be read is never replaced
        return;
    // The key is the bare file name, which is what recordings_list looks up.
    index.document[path_text(final_path.filename())] = length;
    (void)store::write_atomic(data_dir / "recordings.json",
                              store::recordings_to_json(index.document));
}

// Gives the name back to free_output_path; from here only a file on disk keeps it taken.
void unreserve(const fs::path& final_path) {
    auto& r = state();
    std::lock_guard lock(r.mutex);
    std::erase(r.reserved, final_path);
}

// With a serial, only that recording is stopped: a watchdog's check and its stop are apart.
std::optional<RecordingEntry> stop_impl(const mpv::InstanceRef& player,
                                        std::optional<std::string> reason, bool dump_allowed,
                                        std::string_view log_reason,
                                        std::optional<std::uint64_t> serial = std::nullopt) {
    std::optional<ActiveRecording> taken;
    std::optional<double> end_pos;
    {
        auto& r = state();
        std::lock_guard lock(r.mutex);
        if (serial && (!r.active || r.active->serial != *serial))
            return std::nullopt;
        // Taking the recording out under the lock decides which of several concurrent stops
        // finalises it; the others find nothing active and return none.
        taken = std::exchange(r.active, std::nullopt);
        if (!taken)
            return std::nullopt;
        // Reserved before the lock is released: the waits and the dump below run without it, and a
        // start in that time must choose another name even though the file may not exist yet.
        r.reserved.push_back(taken->path);
        // Under the lock: a start that follows sets its own file, and this clear must not
        // come after it.
        end_pos = number_property(*player, "time-pos");
        if (auto ok = mpv::set_property(*player, "stream-record", ""); !ok)
            qlog::warn(kLog, "clear stream-record failed: {}", ok.error());
    }
    const auto& rec = *taken;
    const auto elapsed = SteadyClock::now() - rec.started_at;
    // Wall time since the start is the fallback length; a successful dump replaces it with the
    // exact span it wrote.
    double length = std::max(0.0, std::chrono::duration<double>(elapsed).count());
    // mpv may still be writing after the property is cleared, so the file is moved or measured
    // only after its descriptor closes or the wait runs out.
    wait_file_released(rec.work_path, std::chrono::seconds(3));

    bool dumped = false;
    // At the end of a stream its cache is still there, while the working file may hold nothing:
    // libmpv starts that file anew when a dropped connection is reopened.
    const bool from_cache = !reason || *reason == "stream-ended";
    std::optional<double> dump_end;
    // Spans of half a second or less are not dumped. The test is repeated below because cached_end
    // may shorten the end: positions 12.0 and 100.4 with a cache ending at 99.8 give a dump from
    // 12.000 to 99.800 and a length of 87.8 seconds.
    if (dump_allowed && from_cache && rec.start_pos && end_pos && *end_pos > *rec.start_pos + 0.5)
        dump_end = cached_end(*player, *rec.start_pos, *end_pos);
    if (dump_end && *dump_end > *rec.start_pos + 0.5) {
        auto ok = mpv::command(*player, {"dump-cache", fmt::format("{:.3f}", *rec.start_pos),
                                         fmt::format("{:.3f}", *dump_end), path_text(rec.path)});
        // Waits before looking at the outcome, since the size is only meaningful once the file is
        // complete.
        wait_file_released(rec.path, std::chrono::seconds(5));
        std::error_code ec;
        // The dump counts only if the command succeeded and the file reaches kMinSavedBytes. Until
        // then the working file stays, so either failure still leaves a recording to move into
        // place.
        if (!ok) {
            qlog::warn(kLog, "dump-cache failed ({}); keeping the stream-record copy", ok.error());
        } else if (const auto size = fs::file_size(rec.path, ec); !ec && size >= kMinSavedBytes) {
            length = *dump_end - *rec.start_pos;
            fs::remove(rec.work_path, ec);
            dumped = true;
        }
    }
    if (!dumped)
        move_into_place(rec.work_path, rec.path);

    // None when no file ended up at the final path; the event then carries a null "saved".
    auto entry = recording_entry(rec.path, length);
    if (entry && entry->size < kMinSavedBytes) {
        std::error_code ec;
        fs::remove(rec.path, ec);
        qlog::info(kLog, "recording {} was empty; removed", path_text(rec.path));
        entry.reset();
    }
    if (entry)
        store_duration(rec.path, length);
    // Released only after the file is in place or removed, so there is no moment when a finished
    // recording's name looks free.
    unreserve(rec.path);
    qlog::info(kLog, "recording stopped ({}): {} after {:.0f}s",
               reason ? std::string_view(*reason) : log_reason, path_text(rec.path), length);
    // Has the same keys as snapshot, so a listener can read both alike; only here can "saved" and
    // "reason" be filled.
    OJson payload{{"recording", false},
                  {"path", nullptr},
                  {"title", nullptr},
                  {"started", nullptr},
                  {"saved", entry_or_null(entry)},
                  {"reason", reason ? OJson(*reason) : OJson()}};
    emit_state(payload);
    return entry;
}

// A leading dot is not an extension: ".mp3" has none, "a.tar.gz" has "gz", and "song." has an
// empty one.
std::optional<std::string> extension_of(const fs::path& path) {
    const auto name = path.filename().string();
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    return name.substr(dot + 1);
}

// Follows the same dot rule as extension_of, so ".mp3" stays whole and "News (2).mp3" becomes
// "News (2)".
std::string name_without_extension(const fs::path& path) {
    const auto name = path.filename().string();
    const auto dot = name.rfind('.');
    if (name == ".." || dot == std::string::npos || dot == 0)
        return mpv::valid_utf8(name);
    return mpv::valid_utf8(name.substr(0, dot));
}

// Milliseconds since 1970, or 0 when the time can't be read, is zero or lies before 1970. For
// example, 1700000000 s and 250000000 ns give 1700000000250.
std::int64_t created_ms(const fs::path& path) {
    // statx gives the birth time where the file system keeps one; else the change time.
    struct statx sx {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &sx) != 0)
        return 0;
    const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
    if (t.tv_sec < 0 || (t.tv_sec == 0 && t.tv_nsec == 0))
        return 0;
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Compares the paths as written, piece by piece, without touching the disk, so it also works for a
// file that does not exist yet.
bool same_components(const fs::path& a, const fs::path& b) {
    return std::ranges::equal(a, b);
}

// Returns a copy, so callers can do their disk work without holding the recorder's mutex.
std::optional<fs::path> current_target() {
    auto& r = state();
    std::lock_guard lock(r.mutex);
    if (!r.active)
        return std::nullopt;
    return r.active->path;
}

} // namespace

Recorder& state() {
    static Recorder recorder;
    return recorder;
}

void set_app_handle(shell::App& app) {
    app_handle.set(&app);
}

// Not held together with the recorder's mutex: a stop has released that one before it stores the
// duration, and a delete copies the active path before locking here. Keep it so, or the two could
// deadlock.
std::mutex& index_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Only names the folder; start_recording and recordings_open_folder create it.
fs::path recordings_dir() {
    auto music = player::music_dir();
    return (music.empty() ? fs::temp_directory_path() : music) / storage::kRecordingsFolder;
}

fs::path work_dir() {
    return fs::path(g_get_user_cache_dir()) / identity::kIdentifier / "quen-rec";
}

// An extension that is not valid UTF-8 is refused outright; otherwise ASCII case is ignored.
bool is_recording_file(const fs::path& path) {
    auto ext = extension_of(path);
    if (!ext || mpv::valid_utf8(*ext) != *ext)
        return false;
    return std::ranges::find(kRecordingExtensions, text::ascii_lower(*ext)) !=
           kRecordingExtensions.end();
}

// The duration is passed in, since nothing here reads it from the audio itself. None when the size
// can't be read, as for a missing file.
std::optional<RecordingEntry> recording_entry(const fs::path& path,
                                              std::optional<double> duration) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec)
        return std::nullopt;
    return RecordingEntry{path_text(path), name_without_extension(path), size, duration,
                          created_ms(path)};
}

OJson entry_json(const RecordingEntry& e) {
    // JSON has no NaN or infinity, so such a duration is sent as null, like an unknown one.
    const bool has = e.duration && std::isfinite(*e.duration);
    return OJson{{"path", e.path},
                 {"name", e.name},
                 {"size", e.size},
                 {"duration", has ? OJson(*e.duration) : OJson()},
                 {"created", e.created}};
}

// The replace handler matters: by default the library throws on invalid UTF-8.
std::string write_recording_entry(const RecordingEntry& entry) {
    return entry_json(entry).dump(-1, ' ', false, OJson::error_handler_t::replace);
}

// A title with nothing left after cleaning becomes the default one, so a file name never starts
// with an empty title.
std::string sanitize_title(std::string_view title) {
    auto clean = player::strip_chars(player::clean_file_title(title, kTitleChars), " .", false);
    return clean.empty() ? std::string(kDefaultTitle) : clean;
}

// " MP3Float " gives "mp3"; "flac" or an empty codec gives "mka", the Matroska audio container,
// which can hold many codecs.
std::string output_extension(std::string_view codec) {
    const auto key = text::ascii_lower(text::trim(codec));
    auto it = std::ranges::find(kCodecExtensions, std::string_view(key), &CodecRow::codec);
    return std::string(it == kCodecExtensions.end() ? "mka" : it->extension);
}

OJson snapshot(const std::optional<ActiveRecording>& active) {
    if (!active)
        return OJson{{"recording", false}, {"path", nullptr},  {"title", nullptr},
                     {"started", nullptr}, {"saved", nullptr}, {"reason", nullptr}};
    return OJson{{"recording", true},      {"path", path_text(active->path)},
                 {"title", active->title}, {"started", active->started},
                 {"saved", nullptr},       {"reason", nullptr}};
}

std::expected<OJson, std::string> start_recording(shell::App& app, const mpv::InstanceRef& player,
                                                  const std::string& title) {
    (void)app;
    auto& r = state();
    // Held through the whole setup, engine calls included, so two starts can't both pass the check
    // below. The second one gets the running recording's snapshot as a success, without a new
    // event.
    std::unique_lock lock(r.mutex);
    if (r.active)
        return snapshot(r.active);
    const auto& mpv = *player;
    const bool idle = flag_property(mpv, "idle-active", true);
    const auto address = string_property(mpv, "path");
    if (!address || idle)
        return std::unexpected(i18n::localize(i18n::msg::player::nothing_playing));
    if (!player::is_network_address(*address))
        return std::unexpected(i18n::localize(i18n::msg::player::not_online));
    // The track's own codec is the second choice; if neither is known the empty string leads to
    // "mka".
    const auto codec =
        string_property(mpv, "audio-codec-name")
            .or_else([&] { return string_property(mpv, "current-tracks/audio/codec"); })
            .value_or("");
    const auto folder = recordings_dir();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected(fmt::format(
            "{}: {}", i18n::localize(i18n::msg::player::recorder_folder_failed), os_error(ec)));
    const auto stem =
        fmt::format("{} {}", sanitize_title(title), player::local_time_text("%Y-%m-%d %H%M"));
    // Reads the reserved names, which is another reason the lock must already be held.
    const auto free_path = free_output_path(folder, stem, output_extension(codec), r.reserved);
    if (!free_path)
        return std::unexpected(fmt::format("{}: {}",
                                           i18n::localize(i18n::msg::player::start_failed),
                                           store::os_error_text(EEXIST)));
    const auto& final_path = *free_path;
    qlog::info(kLog, "recording {} ({}) -> {}", *address, codec, path_text(final_path));
    const auto work = work_dir();
    if (auto ok = store::create_private_dirs(work); !ok)
        return std::unexpected(
            fmt::format("{}: {}", i18n::localize(i18n::msg::player::start_failed), ok.error()));
    const auto work_path = work / final_path.filename();
    // Clears a leftover from an earlier run, so whatever a stop finds under this name belongs to
    // this recording.
    fs::remove(work_path, ec);
    // May be unknown; the stop then skips the cache dump and keeps the working file.
    const auto start_pos = number_property(mpv, "time-pos");
    // A refusal returns before `active` is set, so a failed start leaves no recording behind to be
    // stopped.
    if (auto ok = mpv::set_property(mpv, "stream-record", path_text(work_path)); !ok)
        return std::unexpected(
            fmt::format("{}: {}", i18n::localize(i18n::msg::player::start_failed), ok.error()));
    // Tells one recording from the next, even at the same address, so a watchdog left over from an
    // earlier recording can't stop a later one.
    static std::atomic<std::uint64_t> next_serial{0};
    const auto serial = next_serial.fetch_add(1);
    // Set before the watchdog starts, which would otherwise find nothing active and quit. The
    // steady clock measures the length, so a changed system time does not distort it; the system
    // clock supplies only the start time shown outside.
    r.active = ActiveRecording{start_pos,
                               final_path,
                               work_path,
                               title,
                               SteadyClock::now(),
                               serial,
                               millis_since_epoch(std::chrono::system_clock::now())};
    try {
        // The thread is detached and outlives this call, so it takes its own copies of the
        // address, the player reference and the serial.
        std::thread([address = *address, player, serial] {
            diag::set_thread_name("quen-rec-watch");
            diag::panic_guard("quen-rec-watch", [&] { watch_stream(address, player, serial); });
        }).detach();
    } catch (const std::system_error&) {
        // The recording runs without a watchdog; a command or the gateway still stops it.
    }
    auto result = snapshot(r.active);
    // The snapshot is taken under the lock but sent after it is released, so no event handler runs
    // while the recorder is locked.
    lock.unlock();
    emit_state(result);
    return result;
}

// No reason means the user asked for the stop; together with "stream-ended" that is the case where
// the cache dump is tried.
std::optional<RecordingEntry> stop_recording(const mpv::InstanceRef& player,
                                             std::optional<std::string> reason) {
    return stop_impl(player, std::move(reason), true, "user");
}

void finish_at_exit(const mpv::InstanceRef& player) {
    (void)stop_impl(player, std::nullopt, false, "exit");
}

// Ends by itself: either its recording is no longer the active one, or it sees the stream change
// or end and stops the recording. It sleeps before its first check, so a change is noticed about
// one kWatchInterval late at most, plus the time of the calls.
void watch_stream(std::string address, mpv::InstanceRef player, std::uint64_t serial) {
    auto still_mine = [&] {
        auto& r = state();
        std::lock_guard lock(r.mutex);
        return r.active && r.active->serial == serial;
    };
    for (;;) {
        std::this_thread::sleep_for(kWatchInterval);
        if (!still_mine())
            return;
        const auto path = string_property(*player, "path");
        const bool idle = flag_property(*player, "idle-active", false);
        const bool eof = flag_property(*player, "eof-reached", false);
        std::optional<std::string> reason;
        // The address is checked before the idle and end flags, so a path that has vanished counts
        // as "stream-changed" even if the player is idle. That choice matters: only "stream-ended"
        // lets stop_impl use the cache.
        if (!path || *path != address)
            reason = "stream-changed";
        else if (idle || eof)
            reason = "stream-ended";
        if (!reason)
            continue;
        (void)stop_impl(player, reason, true, "user", serial);
        return;
    }
}

void wait_file_released(const fs::path& path, std::chrono::seconds limit) {
    // No exclusive open here: the file is released once no descriptor of ours points at it.
    const auto deadline = SteadyClock::now() + limit;
    std::error_code ec;
    // The links in /proc/self/fd show resolved paths, so the path is resolved the same way before
    // comparing; the weak form accepts parts that do not exist.
    const auto target = fs::weakly_canonical(path, ec);
    for (;;) {
        if (!exists_no_follow(path))
            return;
        bool open = false;
        for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
            std::error_code link_ec;
            // A descriptor can close between the listing and this read; the link then reads as an
            // empty path and does not match.
            if (fs::read_symlink(fd.path(), link_ec) == target) {
                open = true;
                break;
            }
        }
        // Running out of time is not reported: the caller goes on with the file as it is.
        if (!open || SteadyClock::now() >= deadline)
            return;
        std::this_thread::sleep_for(kReleasePoll);
    }
}

Reply recordings_list(const fs::path& data_dir) {
    const auto folder = recordings_dir();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that can't be opened, such as one not created yet, is an empty list and not an
    // error.
    if (ec)
        return OJson::array();
    const auto target = current_target();
    const auto index = store::load_recordings(data_dir);
    std::vector<RecordingEntry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const auto path = folder / it->path().filename();
        std::error_code st;
        if (!fs::is_regular_file(fs::status(path, st)) || !is_recording_file(path))
            continue;
        // The file being recorded stays out of the list until its stop has finished taking it
        // over.
        if (target && same_components(path, *target))
            continue;
        const auto key = path_text(path.filename());
        const auto found = index.find(key);
        // A file without an index entry, such as one copied in by hand, is still listed, with an
        // unknown duration.
        auto entry = recording_entry(path, found == index.end() ? std::nullopt
                                                                : std::optional(found->second));
        if (entry)
            entries.push_back(std::move(*entry));
    }
    // Newest first, and for equal times by name in descending order; files whose time could not be
    // read have 0 and come last.
    std::ranges::stable_sort(entries, [](const RecordingEntry& a, const RecordingEntry& b) {
        if (a.created != b.created)
            return a.created > b.created;
        return a.name > b.name;
    });
    OJson out = OJson::array();
    for (const auto& e : entries)
        out.push_back(entry_json(e));
    return out;
}

Reply recording_delete(const fs::path& data_dir, const std::string& given) {
    const auto refuse = [] {
        return std::unexpected(i18n::localize(i18n::msg::player::only_recordings));
    };
    const fs::path path(given);
    std::error_code ec1, ec2;
    // Both paths are resolved before they are compared, so links and ".." are judged by where they
    // lead. Resolving fails for a missing file, which gets the same refusal as one outside the
    // folder.
    const auto folder = fs::canonical(recordings_dir(), ec1);
    const auto resolved = fs::canonical(path, ec2);
    if (ec1 || ec2 || resolved == folder)
        return refuse();
    // Compares whole path components: with the folder /m/rec, /m/rec/a.mp3 uses up every folder
    // component and passes, while /m/rec2/a.mp3 differs at "rec2" and is refused.
    auto [f, r] = std::ranges::mismatch(folder, resolved);
    if (f != folder.end())
        return refuse();
    std::error_code st;
    if (!fs::is_regular_file(fs::status(path, st)) || !is_recording_file(path))
        return refuse();
    if (const auto target = current_target()) {
        std::error_code te;
        const auto target_resolved = fs::canonical(*target, te);
        // The final file of a running recording often does not exist yet, so it can't be resolved;
        // the paths are then compared as written.
        const bool same = te ? same_components(*target, path) : target_resolved == resolved;
        if (same)
            return std::unexpected(i18n::localize(i18n::msg::player::being_recorded));
    }
    std::error_code del;
    // A false result without an error code means the file vanished after the checks above.
    if (!fs::remove(path, del) || del)
        return std::unexpected(fmt::format("{}: {}",
                                           i18n::localize(i18n::msg::common::couldnt_delete),
                                           del ? os_error(del) : "not found"));
    std::lock_guard lock(index_mutex());
    auto index = store::load_recordings_document(data_dir);
    // Rewritten only when an entry was really erased. The delete succeeds even if this write
    // fails, since the list is built from the files and not from the index.
    if (index.writable() && index.document.erase(path_text(path.filename())) > 0)
        (void)store::write_atomic(data_dir / "recordings.json",
                                  store::recordings_to_json(index.document));
    return nullptr;
}

Reply recordings_open_folder(shell::App& app) {
    const auto folder = recordings_dir();
    std::error_code ec;
    // Created first, so there is a folder to show even before the first recording.
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected(os_error(ec));
    if (auto ok = app.open_with_system(folder.string()); !ok)
        return std::unexpected(fmt::format(
            "{}: {}", i18n::localize(i18n::msg::common::file_manager_failed), ok.error()));
    return nullptr;
}

} // namespace recorder

namespace store {

Loaded<RecordingsIndex> load_recordings_document(const std::filesystem::path& data_dir) {
    using Result = std::expected<RecordingsIndex, std::string>;
    std::function<Result(std::string_view)> read = [](std::string_view text) -> Result {
        // The strict reader, as for every document: a byte-order mark is an error.
        auto parsed = json::parse(text);
        if (!parsed)
            return std::unexpected(parsed.error());
        const auto& doc = *parsed;
        if (!doc.is_object())
            return std::unexpected(std::string("expected an object"));
        RecordingsIndex index;
        for (const auto& [name, value] : doc.items()) {
            // One wrong value rejects the whole document; skipping it instead would let the next
            // rewrite drop that entry.
            if (!value.is_number())
                return std::unexpected(fmt::format("{}: expected a number", name));
            index[name] = value.get<double>();
        }
        return index;
    };
    return load_document<RecordingsIndex>(data_dir / "recordings.json", read,
                                          [] { return RecordingsIndex{}; });
}

// For readers only: it drops the information on whether the index may be written back.
RecordingsIndex load_recordings(const std::filesystem::path& data_dir) {
    return load_recordings_document(data_dir).document;
}

// One entry per line in name order, so an index with a.mp3 at 12.5 becomes an opening brace, an
// indented line with the pair, and a closing brace.
std::string recordings_to_json(const RecordingsIndex& index) {
    if (index.empty())
        return "{}";
    std::string out = "{";
    bool first = true;
    for (const auto& [name, duration] : index) {
        // JSON can't hold such a number. `first` changes only when an entry is written, so skipped
        // ones leave no stray comma, and an index of nothing but these gives "{}".
        if (!std::isfinite(duration))
            continue;
        out += first ? "\n" : ",\n";
        first = false;
        out += fmt::format(
            "  {}: {}",
            nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            nlohmann::json(duration).dump());
    }
    return first ? "{}" : out + "\n}";
}

} // namespace store

namespace player {

void stop_recording_on_switch(const mpv::InstanceRef& player,
                              const std::vector<std::string>& args) {
    // Looks at every argument, not just the command name, so a prefix before the command does not
    // hide it.
    const bool changes = std::ranges::any_of(args, [](const std::string& a) {
        return std::ranges::find(recorder::kStreamChanging, a) != recorder::kStreamChanging.end();
    });
    if (!changes)
        return;
    {
        auto& r = recorder::state();
        // Kept to this inner block because stop_recording locks the same mutex, and locking it
        // twice on one thread would deadlock. If the recording ends in between, that call just
        // finds nothing to stop.
        std::lock_guard lock(r.mutex);
        if (!r.active)
            return;
    }
    (void)recorder::stop_recording(player, "stream-changed");
}

} // namespace player
