// libFuzzer entry point: parseCommandLine on arbitrary arguments (the input split at NUL bytes).
// Build with -DDESPECKLE_FUZZ=ON (clang); tools/run_tests.sh runs it.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The readers print progress lines; they would only slow the fuzzer down.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string broken = fuzz_harness::checkCommandLineInput(data, size);
    if (!broken.empty()) {
        std::fprintf(stderr, "broken promise: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
