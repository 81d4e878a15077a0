#pragma once
// The shell operations the page may call on the bridge, and the scope of opening URLs.
#include <span>
#include <string>
#include <string_view>

namespace shell {

// Operation keys ("window.minimize") granted to the window "main" on the app's origin.
std::span<const std::string_view> granted_operations();
bool is_granted(std::string_view operation);

// "Command {} not allowed by ACL"
std::string acl_refusal(std::string_view operation);

// The URL patterns the page may open with the system's handler ("*" matches any run).
std::span<const std::string_view> open_url_scope();
bool glob_match(std::string_view pattern, std::string_view text);
bool url_in_scope(std::string_view url);
std::string url_refusal(std::string_view url);

} // namespace shell
