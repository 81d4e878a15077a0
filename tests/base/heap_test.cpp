#include "base/heap.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "tests/support/heap.hpp"

namespace {

constexpr std::size_t kBlocks = 1'000'000;
constexpr std::size_t kBlockBytes = 200; // small blocks stay in malloc's heap, not in mappings
constexpr std::uint64_t kGiven = 100ull << 20;

TEST(HeapGiveBack, ReturnsWhatManySmallFreedBlocksHeld) {
    if (QUEN_TEST_SANITIZED)
        GTEST_SKIP() << "the sanitizers' allocator keeps its own pages";
    std::vector<void*> blocks(kBlocks);
    for (auto& block : blocks) {
        block = std::malloc(kBlockBytes);
        static_cast<volatile char*>(block)[0] = 1;
    }
    // One block above the others keeps malloc from trimming the heap's top by itself.
    std::unique_ptr<void, decltype(&std::free)> pin(std::malloc(kBlockBytes), &std::free);
    for (auto* block : blocks)
        std::free(block);
    const std::uint64_t held = testheap::resident();
    heap::give_back();
    const std::uint64_t after = testheap::resident();
    EXPECT_GE(held, after + kGiven)
        << testheap::mib(held) << " before, " << testheap::mib(after) << " after";
}

} // namespace
