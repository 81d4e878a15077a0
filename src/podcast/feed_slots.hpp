#pragma once
// HTTP feeds fetched and parsed at once: each may hold a body of tens of megabytes and its
// tree while it is read, so a refresh of many shows takes them a few at a time instead of all
// together. A slot is taken before the request and given back after the parse; the next
// waiting fetch then starts on the task runtime.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace podcast {

class FeedSlots {
  public:
    static constexpr std::size_t kSlots = 3;

    // Runs `job` now when a slot is free, else when one is given back.
    void run(std::function<void()> job);
    void release();

  private:
    std::mutex mutex_; // guards busy_ and waiting_
    std::size_t busy_ = 0;
    std::deque<std::function<void()>> waiting_;
};

} // namespace podcast
