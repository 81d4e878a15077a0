#include "desktop/recent.hpp"

#include "base/hook.hpp"

namespace recent {
namespace {

hook::Hook worker_sender; // the worker's channel, set once

} // namespace

void connect(std::function<void()> sender) {
    worker_sender.connect(std::move(sender));
}

bool connect_once(std::function<void()> sender) {
    return worker_sender.connect(std::move(sender));
}

void notify() {
    worker_sender.notify();
}

} // namespace recent
