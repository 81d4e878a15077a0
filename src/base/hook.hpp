#pragma once
// A notice a lower layer gives and a higher one receives: the setup connects the receiver
// once, and until then giving the notice does nothing.
#include <functional>
#include <mutex>
#include <utility>

namespace hook {

class Hook {
  public:
    // Connects the receiver unless one is connected; false when one was.
    bool connect(std::function<void()> receiver) {
        std::lock_guard lock(mutex_);
        if (receiver_)
            return false;
        receiver_ = std::move(receiver);
        return true;
    }

    // Calls the receiver outside the lock; never blocks on another notice.
    void notify() const {
        std::function<void()> receiver;
        {
            std::lock_guard lock(mutex_);
            receiver = receiver_;
        }
        if (receiver)
            receiver();
    }

  private:
    mutable std::mutex mutex_; // guards receiver_
    std::function<void()> receiver_;
};

} // namespace hook
