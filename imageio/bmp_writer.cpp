#include "imageio/bmp_writer.h"

// PLACEHOLDER
template <>
bool Matrix<int>::writeBmp(std::FILE* file) {
    std::fclose(file);
    return false;
}
