#include "desktop/jumplist.hpp"

#include <mutex>

namespace jumplist {

namespace {

std::mutex sender_mutex;             // guards worker_sender
std::function<void()> worker_sender; // the worker's channel, set once

} // namespace

void connect(std::function<void()> sender) {
    std::lock_guard lock(sender_mutex);
    if (!worker_sender)
        worker_sender = std::move(sender);
}

void notify() {
    std::function<void()> send;
    {
        std::lock_guard lock(sender_mutex);
        send = worker_sender;
    }
    if (send)
        send();
}

} // namespace jumplist
