#pragma once
// Whether the process has a shared library mapped, asked without loading it.
#include <string>
#include <string_view>

#include <dlfcn.h>

namespace testlib {

inline bool mapped(std::string_view library) {
    void* module = dlopen(std::string(library).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module)
        dlclose(module); // gives back the reference this check took
    return module != nullptr;
}

} // namespace testlib
