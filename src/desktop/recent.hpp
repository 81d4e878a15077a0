#pragma once
// The desktop's recent files, rebuilt from the watch history when it or the language changes,
// and the labels of the desktop entry's actions.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/i18n.hpp"

namespace shell {
class App;
}

namespace recent {

// Connects the recent-files worker: set once by the setup hook; later calls are ignored.
void connect(std::function<void()> sender);

// Connects the sender unless one is connected; false when one was.
bool connect_once(std::function<void()> sender);

// Asks the worker to rebuild; never blocks, and does nothing while no worker is connected.
void notify();

// The labels keyed by their Korean text; any other key is returned unchanged.
std::string label(std::string_view key);
// The four texts of a label; an unknown key gives itself in every language.
const i18n::LocalizedText& label_text(std::string_view key);

struct HistoryEntry {
    std::string url;
    std::string title;
};

struct RecentLink {
    std::string title;
    std::string path;
    bool operator==(const RecentLink&) const = default;
};

inline constexpr std::size_t kMaxRecent = 10;

// Newest first: existing absolute local files, each once, at most 10.
std::vector<RecentLink> recent_items(const std::vector<HistoryEntry>& history);

// What the worker waits on; a test drives it with its own clock.
class Signals {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Wake { Signal, Deadline, Closed };
    virtual ~Signals() = default;
    virtual Wake wait(std::optional<Clock::time_point> deadline) = 0;
    virtual Clock::time_point now() = 0;
};

// The real channel: signals counted under a lock, woken by a condition variable.
class Channel : public Signals {
  public:
    void send();
    void close();
    Wake wait(std::optional<Clock::time_point> deadline) override;
    Clock::time_point now() override { return Clock::now(); }

  private:
    std::mutex mutex_; // guards pending_ and closed_
    std::condition_variable cv_;
    std::size_t pending_ = 0;
    bool closed_ = false;
};

struct Build {
    std::uint8_t language = 0;
    std::vector<RecentLink> links;
    bool operator==(const Build&) const = default;
};

// The worker's loop: the first build 4 s after start, later ones 2 s after the last signal,
// none when the list and the language are what was last applied.
void run_worker(Signals& signals, const std::function<std::vector<HistoryEntry>()>& history,
                const std::function<void(const Build&)>& apply);

// Applies a build to the desktop's recent files (GtkRecentManager; main thread): adds those not
// listed yet, removes our earlier items that left the list and that no other application
// registered.
void apply_recent(const std::vector<RecentLink>& links, const std::string& exe);

// Setup: connects the channel and starts "quen-recent" over the history source.
void start(shell::App& app, std::function<std::vector<HistoryEntry>()> history);

} // namespace recent
