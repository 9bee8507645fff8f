#include <cstdio>

// PLACEHOLDER
int main() {
    std::puts("Please input: [Filename][ENL][T][h][KerR][Windowsize][Patchsize][Type]");
    return 1;
}
