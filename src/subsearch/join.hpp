#pragma once
// Starts several asynchronous operations at once and hands their outcomes over in the order
// they were started, once the last has ended.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace subsearch {

template <class Outcome>
void join_all(std::vector<std::function<void(std::function<void(Outcome)>)>> starts,
              std::function<void(std::vector<Outcome>)> done) {
    struct Join {
        std::mutex mutex; // guards outcomes and left
        std::vector<Outcome> outcomes;
        std::size_t left = 0;
        std::function<void(std::vector<Outcome>)> done;
    };
    if (starts.empty())
        return done({});
    auto join = std::make_shared<Join>();
    join->outcomes.resize(starts.size());
    join->left = starts.size();
    join->done = std::move(done);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        starts[i]([join, i](Outcome outcome) {
            {
                std::lock_guard lock(join->mutex);
                join->outcomes[i] = std::move(outcome);
                if (--join->left != 0)
                    return;
            }
            join->done(std::move(join->outcomes));
        });
    }
}

} // namespace subsearch
