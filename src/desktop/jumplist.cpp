/*
 * Keeps one callback for the whole process, where the first non-empty sender wins and notify runs
 * it on the calling thread.
 */
#include "desktop/jumplist.hpp"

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

bool connect_once(std::function<void()> sender) {
    std::lock_guard lock(sender_mutex);
    if (worker_sender)
        return false;
    worker_sender = std::move(sender);
    return true;
}

void notify() {
    // Copied under the lock but called after its release, so a sender may call back into this
    // namespace without deadlock.
    std::function<void()> send;
    {
        std::lock_guard lock(sender_mutex);
        send = worker_sender;
    }
    if (send)
        send();
}

} // namespace jumplist
