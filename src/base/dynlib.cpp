/*
 * Opens shared libraries with dlopen and turns a failure into readable text.
 */
#include "base/dynlib.hpp"

namespace dynlib {

std::string loader_error() {
    // dlerror forgets the error as it hands it over, so a second call in a row gives the fallback
    // text.
    const char* reason = dlerror();
    return reason && *reason ? reason : "the system did not say why";
}

std::expected<void*, std::string> open(std::string_view library) {
    const std::string name(library);
    // Clears an older error, so that the reason given below belongs to this dlopen.
    dlerror();
    void* module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return std::unexpected(loader_error());
    return module;
}

} // namespace dynlib
