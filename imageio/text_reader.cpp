#include "imageio/text_reader.h"

// PLACEHOLDER
bool readTextMatrix(const std::string&, Matrix<double>&, std::string* error) {
    *error = "Error: text matrix input is not available yet!";
    return false;
}
