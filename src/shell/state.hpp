#pragma once
// The managed-state registry: one instance per state type for the whole run.
// A state type names itself with `static constexpr std::string_view kStateName`.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace shell {

class StateRegistry {
  public:
    // Registers the one instance of T; a second registration is refused and `value` dropped.
    template <class T> bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return states_.try_emplace(std::string(T::kStateName), std::move(value)).second;
    }
    // The registered instance, or nullptr when T is not managed.
    template <class T> std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(T::kStateName);
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }
    bool has(std::string_view name) const {
        std::lock_guard lock(mutex_);
        return states_.contains(name);
    }

  private:
    mutable std::mutex mutex_; // guards states_
    std::map<std::string, std::shared_ptr<void>, std::less<>> states_;
};

// The shell's wording for a state nobody registered.
std::string state_not_managed(std::string_view key, std::string_view command);

} // namespace shell
