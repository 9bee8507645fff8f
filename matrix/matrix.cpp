#include "matrix/matrix.h"

#include <cstdio>
#include <cstdlib>

void reportAllocationFailure() {
    std::fputs("\n Memory allocation Error ! ", stderr);
    std::fflush(stderr);
    std::exit(-1);
}
