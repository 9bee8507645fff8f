#include "imageio/bmp_reader.h"

// PLACEHOLDER
int readBmp(Matrix<double> (&)[3], std::FILE* file, const std::string&, std::string*) {
    std::fclose(file);
    return 0;
}
