#pragma once
// The partner key published from the settings for the KBOX client.
#include <string>
#include <string_view>

namespace kbox {

// Replaces the process-wide key with `key` trimmed of white space; empty means the
// client's built-in key.
void publish_api_key(std::string_view key);
// The key last published (empty before the first).
std::string published_api_key();

} // namespace kbox
