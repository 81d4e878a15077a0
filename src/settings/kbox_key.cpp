/*
 * Keeps one process-wide key behind a reader-writer lock; publishing replaces it and reading
 * returns a copy, so no caller holds a reference into it.
 */
#include "settings/kbox_key.hpp"

#include <mutex>
#include <shared_mutex>

#include "base/text.hpp"

namespace kbox {
namespace {

std::shared_mutex key_mutex; // guards key_text
std::string key_text;

} // namespace

void publish_api_key(std::string_view key) {
    // Trimmed before locking, so readers wait only for the move.
    std::string trimmed(text::trim(key));
    std::unique_lock lock(key_mutex);
    key_text = std::move(trimmed);
}

std::string published_api_key() {
    std::shared_lock lock(key_mutex);
    return key_text;
}

} // namespace kbox
