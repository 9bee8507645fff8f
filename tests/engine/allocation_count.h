// How many bytes the test binary holds from the heap, and the most it held
// since a mark: every operator new and delete of the binary is counted
// (allocation_count_test.cpp replaces them), so that a test can bound what
// the code it runs really allocates, independently of the code's own sums.
#pragma once

#include <cstdint>

namespace despeckle_test {

// Bytes live now (as malloc_usable_size counts them).
std::int64_t liveHeapBytes();

// Counts the most bytes live from its construction on; peakAbove() is that
// most less what was live at the construction.
class HeapPeak {
  public:
    HeapPeak();
    std::int64_t peakAbove() const;

  private:
    std::int64_t base_;
};

}  // namespace despeckle_test
