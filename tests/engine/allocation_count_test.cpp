// The counted operator new and delete of the test binary (allocation_count.h),
// and a check that the count sees what is allocated and given back.
#include "engine/allocation_count.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {

// Running total of usable bytes, raised in counted() and lowered in release(). Every replaced
// operator below ends in one of these two, so both sides measure a block with malloc_usable_size
// and the total returns to its earlier value once the blocks are freed.
std::atomic<std::int64_t> live{0};
// Highest value of live since the last HeapPeak was constructed; release() never lowers it.
std::atomic<std::int64_t> peak{0};

void* counted(void* p) {
    if (p == nullptr) return p;
    const auto bytes = static_cast<std::int64_t>(malloc_usable_size(p));
    // fetch_add returns the total before the addition, so bytes is added again to get this
    // thread's new total.
    const std::int64_t now = live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::int64_t seen = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once now is stored or another thread has
    // recorded a peak at least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    // The size has to be read before free, after which the block may no longer be inspected.
    live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

// malloc(0) may return null, which orThrow would turn into bad_alloc, so an empty request takes
// one byte.
void* plain(std::size_t bytes) noexcept { return counted(std::malloc(bytes == 0 ? 1 : bytes)); }

// Rounds the size up to the alignment: 100 bytes at 64 become 163 / 64 * 64 = 128, and 0 bytes
// become 64.
void* aligned(std::size_t bytes, std::align_val_t alignment) noexcept {
    const auto a = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a multiple of the alignment.
    const std::size_t size = bytes == 0 ? a : (bytes + a - 1) / a * a;
    return counted(std::aligned_alloc(a, size));
}

void* orThrow(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t n) { return orThrow(plain(n)); }
void* operator new[](std::size_t n) { return orThrow(plain(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return plain(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return plain(n); }
void* operator new(std::size_t n, std::align_val_t a) { return orThrow(aligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return orThrow(aligned(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return aligned(n, a);
}
// free takes blocks from both malloc and aligned_alloc, so every form of delete can ignore its
// size and alignment arguments.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace despeckle_test {

std::int64_t liveHeapBytes() { return live.load(std::memory_order_relaxed); }

// Restarts the one shared peak at the current total, so constructing another HeapPeak also resets
// what an earlier one reports.
HeapPeak::HeapPeak() : base_(live.load(std::memory_order_relaxed)) { peak.store(base_); }

std::int64_t HeapPeak::peakAbove() const { return peak.load(std::memory_order_relaxed) - base_; }

}  // namespace despeckle_test

namespace {

// The count follows a vector's buffer, an over-aligned block and a nothrow
// array, and gives all of them back.
TEST(AllocationCount, SeesWhatIsAllocatedAndGivenBack) {
    const std::int64_t before = despeckle_test::liveHeapBytes();
    const despeckle_test::HeapPeak peakSince;
    {
        std::vector<char> buffer(1 << 20);
        struct alignas(64) Wide {
            char bytes[64];
        };
        // The 64-byte alignment exceeds the usual default of operator new, which selects the
        // align_val_t overloads.
        const auto wide = std::make_unique<Wide[]>(1000);
        const std::unique_ptr<double[]> numbers(new (std::nothrow) double[10000]);
        EXPECT_GE(despeckle_test::liveHeapBytes() - before, (1 << 20) + 64000 + 80000);
    }
    EXPECT_EQ(despeckle_test::liveHeapBytes(), before);
    EXPECT_GE(peakSince.peakAbove(), (1 << 20) + 64000 + 80000);
    // The 65536 bytes of slack leave room for usable sizes larger than requested.
    EXPECT_LT(peakSince.peakAbove(), (1 << 20) + 64000 + 80000 + (1 << 16));
}

}  // namespace
