#pragma once
// A notice a lower layer gives and a higher one receives: the setup connects the receiver
// once, and until then giving the notice does nothing.
#include <functional>
#include <mutex>
#include <utility>

namespace hook {

// The receiver takes `Args`; Hook takes none.
template <class... Args> class BasicHook {
  public:
    // Connects the receiver unless one is connected; false when one was.
    bool connect(std::function<void(Args...)> receiver) {
        std::lock_guard lock(mutex_);
        if (receiver_)
            return false;
        receiver_ = std::move(receiver);
        return true;
    }

    // Calls the receiver outside the lock; never blocks on another notice.
    void notify(Args... args) const {
        std::function<void(Args...)> receiver;
        {
            std::lock_guard lock(mutex_);
            receiver = receiver_;
        }
        if (receiver)
            receiver(std::forward<Args>(args)...);
    }

  private:
    mutable std::mutex mutex_; // guards receiver_
    std::function<void(Args...)> receiver_;
};

using Hook = BasicHook<>;

} // namespace hook
