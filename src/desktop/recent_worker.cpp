// The recent-files worker: the recent files rebuilt when the history or the language changes.
#include "desktop/recent.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "base/diag.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "i18n/messages.hpp"
#include "platform/install.hpp"
#include "shell/app.hpp"

namespace recent {
namespace fs = std::filesystem;

namespace {

// label_text finds a row by its `ko` text, so that text is the key a caller passes.
constexpr auto kLabels = std::to_array<i18n::LocalizedText>({
    i18n::msg::recent::recent,
    i18n::msg::recent::open_file,
    i18n::msg::recent::music,
    i18n::msg::recent::radio,
    i18n::msg::recent::podcasts,
});

// Works backwards to the last non-empty part, splitting at either slash: "/music/dir/" first gives
// an empty part, then "dir". A path made only of separators comes back whole.
std::string fallback_title(std::string_view path) {
    std::string_view rest = path;
    while (!rest.empty()) {
        auto cut = rest.find_last_of("/\\");
        std::string_view part = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
        if (!part.empty())
            return std::string(part);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    }
    return std::string(path);
}

// A stored value above 3 reads as 0, so a Build holds a language from 0 to 3.
std::uint8_t current_language() {
    std::uint8_t language = i18n::ui_language.load();
    return language > 3 ? 0 : language;
}

} // namespace

const i18n::LocalizedText& label_text(std::string_view key) {
    for (const auto& row : kLabels)
        if (row.ko == key)
            return row;
    // Unknown keys are rare and stay for the run, so each is kept once.
    static std::mutex mutex;
    // Each pair has its own heap block, so references already returned, and the views into
    // `first`, stay valid when the vector grows.
    static std::vector<std::unique_ptr<std::pair<std::string, i18n::LocalizedText>>> unknown;
    std::lock_guard lock(mutex);
    // Search and insertion share one lock, so two threads asking for the same new key cannot both
    // add it.
    for (const auto& entry : unknown)
        if (entry->first == key)
            return entry->second;
    auto& entry =
        unknown.emplace_back(std::make_unique<std::pair<std::string, i18n::LocalizedText>>());
    entry->first = std::string(key);
    // The view is taken from the stored copy, because the caller's buffer behind `key` may not
    // outlive this call.
    std::string_view text = entry->first;
    entry->second = {text, text, text, text};
    return entry->second;
}

std::string label(std::string_view key) {
    return i18n::localize(label_text(key));
}

// Keeps the history's order. Skipped entries do not count towards kMaxRecent.
std::vector<RecentLink> recent_items(const std::vector<HistoryEntry>& history) {
    std::vector<RecentLink> out;
    std::set<std::string_view> seen;
    for (const HistoryEntry& item : history) {
        if (out.size() >= kMaxRecent)
            break;
        const std::string& path = item.url;
        // Absolute local paths pass; a lone "/", a relative path and anything holding "://" do
        // not.
        if (path.size() < 2 || path.find("://") != std::string::npos || path.front() != '/')
            continue;
        // The set holds views into `history`, which outlives it. A path is recorded before the
        // disk is asked, so a repeated missing file is looked up once.
        if (!seen.insert(path).second)
            continue;
        std::error_code error;
        // With an error code, a path that cannot be examined counts as no file and throws nothing.
        if (!fs::is_regular_file(path, error))
            continue;
        std::string title(text::trim(item.title));
        out.push_back({title.empty() ? fallback_title(path) : title, path});
    }
    return out;
}

void Channel::send() {
    std::lock_guard lock(mutex_);
    ++pending_;
    cv_.notify_all();
}

void Channel::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

Signals::Wake Channel::wait(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    auto ready = [this] { return pending_ > 0 || closed_; };
    if (deadline) {
        // wait_until returns the predicate's final value, so a signal already pending when the
        // deadline passes is still reported as a signal.
        if (!cv_.wait_until(lock, *deadline, ready))
            return Wake::Deadline;
    } else {
        cv_.wait(lock, ready);
    }
    // Pending signals go out before the close: two sends and a close give Signal, Signal, Closed.
    if (pending_ > 0) {
        --pending_;
        return Wake::Signal;
    }
    return Wake::Closed;
}

// The first build is due 4 s after the start, and each signal moves the deadline to 2 s after
// itself. Signals at 10, 11 and 11.5 s therefore end in one build at 13.5 s.
void run_worker(Signals& signals, const std::function<std::vector<HistoryEntry>()>& history,
                const std::function<void(const Build&)>& apply) {
    using namespace std::chrono_literals;
    std::optional<Build> last_built;
    std::optional<Signals::Clock::time_point> deadline = signals.now() + 4s;
    for (;;) {
        switch (signals.wait(deadline)) {
        case Signals::Wake::Closed:
            return;
        case Signals::Wake::Signal:
            deadline = signals.now() + 2s;
            continue;
        case Signals::Wake::Deadline:
            break;
        }
        // With no deadline the next wait sleeps until a signal or the close; a deadline left in
        // the past would make the loop spin.
        deadline.reset();
        Build build{current_language(), recent_items(history())};
        // The language is part of the comparison, so a language change is applied even when the
        // files are the same.
        if (last_built == build)
            continue;
        apply(build);
        last_built = std::move(build);
    }
}

void start(shell::App& app, std::function<std::vector<HistoryEntry>()> history) {
    auto channel = std::make_shared<Channel>();
    // The hook's callback and the worker thread share ownership of the channel, so it outlives
    // this function.
    if (!connect_once([channel] { channel->send(); }))
        return; // one worker a run
    auto exe = install::executable_path();
    std::string exe_path = exe ? exe->string() : std::string();
    try {
        std::thread([&app, channel, history = std::move(history), exe_path] {
            diag::set_thread_name("quen-recent");
            diag::panic_guard("quen-recent", [&] {
                run_worker(*channel, history, [&](const Build& build) {
                    // The links and the path are copied into the task, which may run on the main
                    // loop after this build is gone.
                    app.post_to_main(
                        [links = build.links, exe_path] { apply_recent(links, exe_path); });
                });
            });
        }).detach();
    } catch (const std::system_error& error) {
        qlog::warn("desktop::recent", "recent files worker: {}", error.what());
    }
}

} // namespace recent
