#pragma once
// System libraries opened at their first use, so that the window starts without loading them
// and all they pull in.
#include <expected>
#include <string>
#include <string_view>

#include <dlfcn.h>

#include <fmt/format.h>

namespace dynlib {

// The reason the loader gave for its last failure.
std::string loader_error();

// `library`, opened for good (its threads and handles may outlive any caller), or why not.
std::expected<void*, std::string> open(std::string_view library);

// The function `name` of the opened `module`, as type F, or which one is missing.
template <class F>
std::expected<F, std::string> function(void* module, std::string_view library, const char* name) {
    if (void* found = dlsym(module, name))
        return reinterpret_cast<F>(found);
    return std::unexpected(fmt::format("{} lacks {}", library, name));
}

} // namespace dynlib

// For an X-macro list of functions: resolves each into the slot of that name of `api` from
// `module`, opened as `library`, and returns why from the enclosing function at the first that is
// missing. `api`, `module` and `library` are the caller's names.
#define QUEN_DYNLIB_RESOLVE(fn)                                                                    \
    if (auto found = dynlib::function<decltype(api.fn)>(module, library, #fn))                     \
        api.fn = *found;                                                                           \
    else                                                                                           \
        return std::unexpected(found.error());
