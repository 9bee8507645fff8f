/*
 * Converts filtered values to pixels of the chosen type and checks that a nodata value fits that
 * type. Parsing the option yields the type that the conversion and the check then take, and both
 * get their upper limit from the same helper. The functions keep no state between calls, so they
 * can be called in any order.
 */
#include "imageio/output_type.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "imageio/gdal/gdal_support.h"

namespace {

std::string lower(std::string text) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // be, hence the detour through unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The largest value of an integer type; 0 for Float32.
double largest(OutputPixelType type) {
    switch (type) {
        case OutputPixelType::kUInt16:
            return 65535.0;
        case OutputPixelType::kByte:
            return 255.0;
        case OutputPixelType::kFloat32:
            break;
    }
    // Both callers deal with Float32 before they use the limit, so this 0 never acts as a bound.
    return 0.0;
}

}  // namespace

const char* outputTypeName(OutputPixelType type) {
    switch (type) {
        case OutputPixelType::kUInt16:
            return "UInt16";
        case OutputPixelType::kByte:
            return "Byte";
        case OutputPixelType::kFloat32:
            break;
    }
    return "Float32";
}

bool parseOutputType(const std::string& option, const std::string& value, OutputPixelType* type,
                     std::string* error) {
    for (OutputPixelType t :
         {OutputPixelType::kFloat32, OutputPixelType::kUInt16, OutputPixelType::kByte}) {
        if (lower(value) == lower(outputTypeName(t))) {
            *type = t;
            return true;
        }
    }
    *error = "Error: " + option + " takes Float32, UInt16 or Byte, not '" + value + "'!";
    return false;
}

double outputPixel(double value, OutputPixelType type) {
    const double f = static_cast<double>(toFloat32(value));
    if (type == OutputPixelType::kFloat32) return f;
    const double max = largest(type);
    if (!(f > 0.0)) return 0.0;  // NaN too
    // Clamping comes before rounding: as a Byte, 255.6 would otherwise round to 256. Also catches
    // +inf.
    if (f >= max) return max;
    // f is a float below 65535, so f + 0.5 is exact.
    return std::floor(f + 0.5);
}

std::string outputTypeNoDataProblem(OutputPixelType type, std::optional<double> noData) {
    if (type == OutputPixelType::kFloat32 || !noData) return {};
    const double v = *noData;
    const double max = largest(type);
    // NaN fails the comparisons and infinity the upper bound, so both get the message below.
    if (v >= 0.0 && v <= max && std::floor(v) == v) return {};
    const std::string range = "integers from 0 to " + shortestNumber(max);
    return "the nodata value " + shortestNumber(v) + " does not fit " + outputTypeName(type) +
           " pixels (" + range + "); give --nodata with such a value, or --ot Float32";
}

std::string shortestNumber(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[32];
    // A whole number as its digits: %g's fewest digits would give 300 as
    // "3e+02", which reads back as 300 but is not what the user wrote.
    if (value == std::trunc(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    // 17 significant digits restore any finite double, so the loop always ends with a text that
    // reads back; 0.1 stops at one digit, 0.25 at two.
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}
