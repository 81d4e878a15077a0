// Document store figures: writing a history-sized document, a burst of changes against the
// debounce, and the setup hook's document loading with large documents.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <stdlib.h>

#include "app/setup/documents.hpp"
#include "history/history.hpp"
#include "history/marks.hpp"
#include "settings/settings.hpp"
#include "shell/fake.hpp"
#include "store/document.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Declared first in each benchmark, so it is destroyed last, after the locals that use its files.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the unique name over the six X's in place, so the string cannot be const.
        std::string pattern = (fs::temp_directory_path() / "quen-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error code keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

history::History large_history(int entries) {
    history::History h;
    for (int i = 0; i < entries; ++i) {
        history::HistoryItem item;
        item.id = std::to_string(i);
        item.url = "file:///home/user/Videos/Series/Season 1/Episode " + std::to_string(i) + ".mkv";
        item.title = "Episode " + std::to_string(i);
        item.kind = "video";
        item.position = i * 1.5;
        item.duration = 2700;
        item.updated_at = 1'700'000'000'000 + i;
        h.items.push_back(std::move(item));
    }
    return h;
}

// The text is made once, before the loop, so only the write is timed. The path stays the same, so
// after the first pass each write replaces an existing file.
void BM_WriteAtomicHistory5000(benchmark::State& state) {
    TempDir dir;
    std::string bytes = history::file_text(large_history(5000));
    for (auto _ : state) {
        auto written = store::write_atomic(dir.path / "history.json", bytes);
        if (!written)
            state.SkipWithError(written.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_WriteAtomicHistory5000)->Unit(benchmark::kMillisecond);

// 1,000 changes spread over one second against the 300 ms debounce: the figure is the
// number of writes once the burst has settled.
void BM_BurstOfChanges(benchmark::State& state) {
    TempDir dir;
    for (auto _ : state) {
        std::mutex mutex; // guards writes
        std::condition_variable written;
        int writes = 0;
        // Writes are counted where the value is turned into text. The callback refers to the three
        // locals above, which therefore have to outlive its last call.
        auto doc = std::make_shared<store::DocumentStore<int>>(dir.path / "doc.json", 0,
                                                               [&](const int& v) {
                                                                   {
                                                                       // Released before the notify, so the woken waiter
                                                                       // need not wait for the lock.
                                                                       std::lock_guard lock(mutex);
                                                                       ++writes;
                                                                   }
                                                                   written.notify_all();
                                                                   return std::to_string(v);
                                                               });
        store::start_saver(doc, 300ms);
        // 1,000 sleeps of at least 1 ms make a burst of a second or more, over three times the
        // debounce, with gaps far shorter than it.
        for (int i = 0; i < 1000; ++i) {
            doc->with_document([i](int& v) { v = i; });
            doc->mark_dirty();
            std::this_thread::sleep_for(1ms);
        }
        std::unique_lock lock(mutex);
        // Returns at once if a write already came during the burst; otherwise waits up to 5 s for
        // the first.
        written.wait_for(lock, 5s, [&] { return writes > 0; });
        // Must be let go before save, which may run the callback: that takes the same mutex, and
        // this thread would block itself.
        lock.unlock();
        (void)doc->save(); // waits for a write in progress
        doc->close();
        state.counters["writes"] = writes;
    }
}
BENCHMARK(BM_BurstOfChanges)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SetupDocumentsLarge(benchmark::State& state) {
    TempDir dir;
    settings::Settings s;
    for (int i = 0; i < 2000; ++i)
        s.folders.push_back("/media/folder/" + std::to_string(i));
    for (int i = 0; i < 2000; ++i)
        s.stationEdits["station-" + std::to_string(i)] = {{"name", "Station"}, {"genre", "pop"}};
    // value() throws if a write failed, so the loop does not go on to time the loading of absent
    // documents.
    store::write_atomic(dir.path / "settings.json", settings::settings_file_text(s)).value();
    store::write_atomic(dir.path / "history.json", history::file_text(large_history(5000))).value();
    marks::Marks m;
    for (int i = 0; i < 5000; ++i)
        m.bookmarks["/media/file-" + std::to_string(i)] = {marks::Bookmark{12.5, "mark", i}};
    store::write_atomic(dir.path / "marks.json", json::pretty(store::write_marks(m))).value();
    ::setenv("QUEN_DATA_DIR", dir.path.c_str(), 1);
    // The files are written once and loaded in each pass by a new app, which finds them through
    // the variable set above.
    for (auto _ : state) {
        shell::FakeApp app;
        (void)lib::setup_documents(app);
        // Closing the stores is left out of the time; the app's destruction comes after timing
        // resumes and is counted.
        state.PauseTiming();
        app.state<settings::SettingsState>()->store->close();
        app.state<history::HistoryState>()->store->close();
        app.state<marks::MarksState>()->store->close();
        state.ResumeTiming();
    }
    ::unsetenv("QUEN_DATA_DIR");
}
BENCHMARK(BM_SetupDocumentsLarge)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
