/*
 * Throws std::bad_alloc for failed allocations; separately prints a message without trailing
 * newline.
 */
#include "matrix/matrix.h"

#include <cstdio>
#include <new>

void throwAllocationFailure() { throw std::bad_alloc(); }

void printAllocationFailure() {
    std::fputs("\n Memory allocation Error ! ", stderr);
    std::fflush(stderr);
}
