#pragma once
// libcurl opened at first use. The program is never linked against it: <curl/curl.h> gives the
// types, and curl_loader.cpp defines the curl functions the program calls, each forwarding to
// the opened library, so that a window at rest maps neither libcurl nor its TLS stack.
// The GnuTLS build: OpenSSL's set-up, which the other build runs at its global init, costs
// pages that stay mapped for the life of the process.
#include <expected>
#include <string>
#include <string_view>

namespace net {

inline constexpr std::string_view kCurlLibrary = "libcurl-gnutls.so.4";

// Opens libcurl the first time it is asked; later calls answer the first outcome. Fails with
// why it could not be opened; the curl functions then fail the way libcurl reports failure.
std::expected<void, std::string> load_curl();

} // namespace net
