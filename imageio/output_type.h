// The pixel type of a GeoTIFF result (--ot, also spelled --output-type) and
// the conversion of the filtered values to it.
//
// The filter works on the input's own values, so the result is already in
// the input's scale and no rescaling is made: an integer result holds the
// filtered value rounded, not a stretch of it.
//   Float32  the value narrowed to single precision (the default; the file
//            is the one the writer has always made)
//   UInt16   the Float32 value rounded to nearest, halves away from zero
//   Byte     (2.5 -> 3; every value in range is non-negative, so halves go
//            up, as the BMP's grey levels are rounded), then clamped to the
//            type's range 0..65535 or 0..255. A NaN that is not a nodata
//            pixel becomes 0, +inf the type's largest value.
// Rounding the Float32 value rather than the double one keeps UInt16 and
// Byte results equal to the Float32 result rounded, and a Byte result equal
// to the BMP's grey levels wherever the values lie in 0..255.
// Nodata pixels are written as the band's nodata value, which an integer type
// must hold exactly (an integer within its range); a value it cannot hold
// (NaN, -9999, 0.5, 70000 for UInt16) refuses the result before anything is
// written (outputTypeNoDataProblem).
#pragma once

#include <optional>
#include <string>

enum class OutputPixelType { kFloat32, kUInt16, kByte };

// "Float32", "UInt16" or "Byte".
const char* outputTypeName(OutputPixelType type);

// The value of --ot / --output-type, compared without regard to case
// ("float32", "UINT16", "byte"). `option` is the spelling the user gave,
// named in the error line:
//   "Error: --ot takes Float32, UInt16 or Byte, not 'Int16'!"
bool parseOutputType(const std::string& option, const std::string& value, OutputPixelType* type,
                     std::string* error);

// The pixel a value is written as (see above), as a double holding the
// type's value exactly.
double outputPixel(double value, OutputPixelType type);

// Why `type` can not hold the nodata value `noData` (see above), on one line
// without a final full stop, or empty when it can or there is none:
//   "the nodata value -9999 does not fit UInt16 pixels (integers from 0 to
//    65535); give --nodata with such a value, or --ot Float32"
std::string outputTypeNoDataProblem(OutputPixelType type, std::optional<double> noData);

// A value in its shortest decimal spelling that reads back as itself
// ("0.1", "-9999", "nan").
std::string shortestNumber(double value);
