#pragma once
// The heap the process's allocations hold, and the most it grew while some work ran. Under
// the sanitizers this is their own count of live bytes (their quarantine and shadow memory
// left out), so a bound judges what the code keeps, not how the build allocates.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUEN_TEST_SANITIZED 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#define QUEN_TEST_SANITIZED 0
#endif

namespace testheap {

inline std::uint64_t in_use() {
#if QUEN_TEST_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The process's resident size in bytes (VmRSS), 0 when unknown.
inline std::uint64_t resident() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            return std::stoull(line.substr(6)) << 10;
    return 0;
}

// Samples the heap on its own thread from construction until stop().
class Peak {
  public:
    Peak() : base_(in_use()), thread_([this] { run(); }) {}
    ~Peak() { stop(); }
    Peak(const Peak&) = delete;
    Peak& operator=(const Peak&) = delete;

    // The largest growth above the heap at construction.
    std::uint64_t stop() {
        if (thread_.joinable()) {
            sampling_ = false;
            thread_.join();
            sample();
        }
        return peak_;
    }
    std::uint64_t base() const { return base_; }

  private:
    void sample() {
        const std::uint64_t now = in_use();
        if (now > base_ && now - base_ > peak_)
            peak_ = now - base_;
    }
    void run() {
        while (sampling_) {
            sample();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    const std::uint64_t base_;
    std::atomic<bool> sampling_{true};
    std::atomic<std::uint64_t> peak_{0};
    std::thread thread_;
};

inline std::string mib(std::uint64_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

} // namespace testheap
