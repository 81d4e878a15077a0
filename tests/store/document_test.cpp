#include "store/document.hpp"

#include <atomic>
#include <condition_variable>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "tests/store/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_store::read_text;
using testing_store::TempDir;
using testing_store::write_text;

// Counts serializations (one per write attempt) and lets a test wait for the next one.
struct Counter {
    std::mutex mutex; // guards count
    std::condition_variable changed;
    int count = 0;
    std::function<void()> during; // runs inside a serialization

    void hit() {
        if (during)
            during();
        {
            std::lock_guard lock(mutex);
            ++count;
        }
        changed.notify_all();
    }
    bool wait_for(int n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return count >= n; });
    }
    int value() {
        std::lock_guard lock(mutex);
        return count;
    }
};

using Store = store::DocumentStore<int>;

std::shared_ptr<Store> make_store(const fs::path& path, Counter& counter, bool writable = true) {
    return std::make_shared<Store>(
        path, 0,
        [&counter](const int& v) {
            counter.hit();
            return std::to_string(v);
        },
        writable);
}

void change(Store& s, int v) {
    s.with_document([v](int& doc) { doc = v; });
    s.mark_dirty();
}

class DocumentStore : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path file = dir / "doc.json";
    Counter counter;
};

TEST_F(DocumentStore, SavesOnlyWhenDirtyAndLeavesAnUnchangedFileAlone) {
    auto s = make_store(file, counter);
    ASSERT_TRUE(s->save());
    EXPECT_FALSE(fs::exists(file));
    change(*s, 7);
    ASSERT_TRUE(s->save());
    EXPECT_EQ(read_text(file), "7");
    auto mtime = fs::last_write_time(file);
    ASSERT_TRUE(s->save());
    EXPECT_EQ(fs::last_write_time(file), mtime);
    EXPECT_EQ(counter.value(), 1);
}

TEST_F(DocumentStore, AChangeDuringASaveIsWrittenByTheNextSave) {
    auto s = make_store(file, counter);
    change(*s, 1);
    counter.during = [&] {
        if (counter.value() == 0)
            s->mark_dirty(); // a change arriving mid-save
    };
    ASSERT_TRUE(s->save());
    EXPECT_TRUE(s->dirty());
    ASSERT_TRUE(s->save());
    EXPECT_EQ(counter.value(), 2);
    EXPECT_FALSE(s->dirty());
}

TEST_F(DocumentStore, SaverAndExplicitWriterNeverWriteOneChangeTwice) {
    auto s = make_store(file, counter);
    store::start_saver(s, 50ms);
    change(*s, 1);
    ASSERT_TRUE(s->save()); // as settings_set does before it answers
    change(*s, 2);          // the saver writes this one
    ASSERT_TRUE(counter.wait_for(2));
    ASSERT_TRUE(s->save()); // nothing left to write
    EXPECT_EQ(read_text(file), "2");
    s->close();
    EXPECT_EQ(counter.value(), 2);
}

TEST_F(DocumentStore, ABurstOfChangesEndsInOneWrite) {
    auto s = make_store(file, counter);
    store::start_saver(s, 300ms);
    for (int i = 1; i <= 10; ++i)
        change(*s, i);
    ASSERT_TRUE(counter.wait_for(1));
    ASSERT_TRUE(s->save()); // waits for the saver's write to end; nothing left to write
    EXPECT_EQ(read_text(file), "10");
    s->close();
    EXPECT_EQ(counter.value(), 1);
}

// Changes spaced within the debounce, the whole burst shorter than the longest wait.
TEST_F(DocumentStore, ASpacedBurstWithinTheLongestWaitEndsInOneWrite) {
    auto s = make_store(file, counter);
    store::start_saver(s, std::chrono::milliseconds(store::kLongestSaveWait) / 2);
    for (int i = 1; i <= 10; ++i) {
        change(*s, i);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(counter.wait_for(1, 4 * store::kLongestSaveWait));
    ASSERT_TRUE(s->save()); // waits for the saver's write to end; nothing left to write
    EXPECT_EQ(read_text(file), "10");
    s->close();
    EXPECT_EQ(counter.value(), 1);
}

TEST_F(DocumentStore, AFailedWriteStaysDirtyAndIsRetried) {
    write_text(dir / "blocked", "a file where the folder should be");
    auto s = make_store(dir / "blocked/doc.json", counter);
    change(*s, 3);
    ASSERT_FALSE(s->save());
    EXPECT_TRUE(s->dirty());
    fs::remove(dir / "blocked");
    store::start_saver(s, 20ms);
    ASSERT_TRUE(counter.wait_for(2));
    // The retry may still be renaming; the next explicit save waits on the write lock.
    ASSERT_TRUE(s->save());
    EXPECT_EQ(read_text(dir / "blocked/doc.json"), "3");
    s->close();
}

TEST_F(DocumentStore, ClosingWhileDebouncingWritesOnceAtOnce) {
    auto s = make_store(file, counter);
    store::start_saver(s, 1h);
    change(*s, 5);
    // Give the saver the change first: it must be waiting out its interval when closed.
    while (!s->debouncing())
        std::this_thread::yield();
    s->close();
    ASSERT_TRUE(counter.wait_for(1, 5s));
    EXPECT_EQ(counter.value(), 1);
}

TEST_F(DocumentStore, AnUnreadableDocumentIsNeverWritten) {
    fs::create_directories(file); // stands for the file that could not be read
    auto s = make_store(file, counter, /*writable=*/false);
    change(*s, 9);
    auto saved = s->save();
    ASSERT_FALSE(saved);
    EXPECT_FALSE(s->dirty()); // no endless retries
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(counter.value(), 0);
}

} // namespace
