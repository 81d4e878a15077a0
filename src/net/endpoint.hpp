#pragma once
// Outside endpoints: built-in addresses that an environment variable may replace, so the
// program can be driven against loopback stand-ins. Plain http is allowed only for loopback.
#include <optional>
#include <string>
#include <string_view>

namespace net {

// "localhost", any 127.0.0.0/8 address and [::1].
bool is_loopback_host(std::string_view host);

// An absolute https address, or an http one whose host is loopback.
bool is_allowed_endpoint(std::string_view url);

// The variable's value when it is set (an empty value included), else none.
std::optional<std::string> env_value(std::string_view variable);

// The variable's value when it is set and allowed, else `fallback`. A refused value is
// logged once per call by the variable's name, never by its value.
std::string endpoint(std::string_view variable, std::string_view fallback);

} // namespace net
