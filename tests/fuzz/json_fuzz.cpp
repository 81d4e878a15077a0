// The strict JSON reader that every document and command argument goes through.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (value)
        (void)json::compact(*value);
    return 0;
}
