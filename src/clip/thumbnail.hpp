#pragma once
// Seek-bar and tile previews: one background worker, "quen-thumbs", with its own headless
// libmpv instance renders JPEG data URLs into an in-memory cache; of a quick series of
// requests only the newest is rendered.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mpv/instance.hpp"

namespace thumbnail {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct ThumbKey {
    std::string path;
    std::int64_t time_key = 0;
    bool exact = false;
    bool operator==(const ThumbKey&) const = default;
};
// Over all three members, seeded once per process.
struct KeyHash {
    std::size_t operator()(const ThumbKey& key) const;
};

// Gets exactly one answer per request: the data URL, or nothing.
using Reply = std::function<void(std::optional<std::string>)>;

struct ThumbRequest {
    ThumbKey key;
    Reply reply;
};

// The bytes of data URLs the cache holds at most: a crafted tall video makes frames of
// several MiB each, and 256 of them would stay for the life of the process.
inline constexpr std::size_t kCacheBytes = std::size_t{32} << 20;

// The results kept in memory, least recently used first out, within both bounds.
class ResultCache {
  public:
    explicit ResultCache(std::size_t limit, std::size_t max_bytes = kCacheBytes)
        : limit_(limit), max_bytes_(max_bytes) {}
    // The entry, moved to the most recently used end.
    std::optional<std::string> hit(const ThumbKey& key);
    void insert(const ThumbKey& key, std::string url);
    bool contains(const ThumbKey& key) const;
    std::size_t size() const;
    std::size_t bytes() const; // of the entries' texts and paths

  private:
    void touch(const ThumbKey& key); // with mutex_ held
    void evict_front();              // with mutex_ held

    mutable std::mutex mutex_; // the cache lock: guards entries_, order_ and bytes_
    std::unordered_map<ThumbKey, std::string, KeyHash> entries_;
    std::deque<ThumbKey> order_;
    std::size_t bytes_ = 0;
    std::size_t limit_;
    std::size_t max_bytes_;
};

// Waits of the worker; tests shorten them and drive the creation back-off's clock.
struct Timing {
    std::chrono::milliseconds idle{20'000};
    std::chrono::milliseconds retry_after{30'000};
    std::chrono::milliseconds engine_deadline{4'000};
    std::chrono::milliseconds reply_wait{6'000}; // the command's answer is null after this
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

struct ThumbnailShared {
    std::vector<fs::path> library_dirs;
    fs::path folder; // created with the engine, not before
    Timing timing;

    std::mutex request_mutex; // the request lock: guards pending
    std::condition_variable pending_signal;
    std::optional<ThumbRequest> pending;

    ResultCache cache{256};

    std::mutex engine_mutex; // the engine lock: guards engine
    mpv::InstanceRef engine; // published for the wake-up only

    std::atomic<bool> busy{false};
};

struct ThumbnailState {
    static constexpr std::string_view kStateName = "ThumbnailState";
    std::shared_ptr<ThumbnailShared> shared;
    std::atomic<bool> started{false}; // the worker was started (or its start was tried)
};

std::shared_ptr<ThumbnailState> make_state(std::vector<fs::path> library_dirs, fs::path folder,
                                           Timing timing = {});

// Starts "quen-thumbs" once per state; later calls do nothing.
void start_worker(ThumbnailState& state);
// The worker loop; returns only by a panic.
void run_worker(const std::shared_ptr<ThumbnailShared>& shared);

// No new engine attempt until more than `window` has passed since a failed one.
class CreationBackoff {
  public:
    explicit CreationBackoff(std::chrono::milliseconds window) : window_(window) {}
    bool may_try(Clock::time_point now) const;
    void failed(Clock::time_point now) {
        last_failure_ = now;
        has_failed_ = true;
    }

  private:
    std::chrono::milliseconds window_;
    // A flag beside a plain instant: g++ 12 warns falsely on an optional instant here.
    bool has_failed_ = false;
    Clock::time_point last_failure_{};
};

// The 28 options of the worker's instance; `threads` is clamped to 2..8.
mpv::Options engine_options(unsigned threads);
// Logical processors the process may run on, 4 when unknown, clamped to 2..8.
unsigned decoder_threads();

// The command's checks: a non-blank path whose scheme, if any, is "file".
bool acceptable_path(std::string_view path);
// Tenths of a second when exact, else units of two seconds; none for NaN and infinities.
std::optional<std::int64_t> time_key(double time, bool exact);
// "file:///x" becomes "/x" (escapes kept); anything else stays as given.
std::string key_path(std::string_view path);

// "data:image/jpeg;base64,…" of a "screenshot-raw" answer; "no frame" when it is not a
// well-formed 8-bit 4-byte-per-pixel image.
std::expected<std::string, std::string> jpeg_data_url(const mpv_node& raw);

// The whole command: `reply` gets exactly one answer, at once or from the worker, and null
// once the reply wait has passed.
void thumbnail_at(ThumbnailState& state, std::string_view path, double time, bool exact,
                  Reply reply);

} // namespace thumbnail
