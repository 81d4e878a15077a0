// Which GL renderers count as software when the web view picks how its layers are painted.
#include <gtest/gtest.h>

#include "shell/gtk/gl.hpp"

namespace {

TEST(GlRenderer, OnlyMesaSoftwareRasterisersCountAsSoftware) {
    struct Case {
        const char* renderer;
        bool software;
    };
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Mesa DRI swrast", true},
        // A GPU driver built on LLVM is still a GPU.
        {"AMD Radeon RX 580 Series (radeonsi, polaris10, LLVM 15.0.6, DRM 3.49, 6.1.0)", false},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", false},
        {"virgl (Intel(R) UHD Graphics 620)", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::gtk::software_renderer(c.renderer), c.software) << c.renderer;
}

} // namespace
