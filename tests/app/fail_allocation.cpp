// Preloaded into the tool by the tests to make one allocation fail where no
// resource limit can reach: the N-th array allocation of at least a megabyte
// that asks not to throw (as the matrices' buffers do) fails, N read from
// DESPECKLE_FAIL_LARGE_ALLOCATION. Every other allocation is the standard one.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int> largeAllocations{0};

bool failThisOne(std::size_t bytes) {
    if (bytes < (std::size_t{1} << 20)) return false;
    const char* text = std::getenv("DESPECKLE_FAIL_LARGE_ALLOCATION");
    const int failing = text == nullptr ? 0 : std::atoi(text);
    return largeAllocations.fetch_add(1) + 1 == failing;
}

}  // namespace

void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
    if (failThisOne(bytes)) return nullptr;
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
