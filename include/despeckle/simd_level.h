// SimdLevel: the instruction sets the vector loops of the banded engine are
// compiled for. Every level gives the same bits; despeckle::simdLevel() says
// which one this processor runs.
#pragma once

namespace despeckle {

enum class SimdLevel {
    kBaseline,  // SSE2, what every x86-64 processor has (or plain C++ elsewhere)
    kAvx2,
};

}  // namespace despeckle
