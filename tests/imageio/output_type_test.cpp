// The output types: reading --ot, converting values, which nodata values fit.
#include "imageio/output_type.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// Checks with tables of cases how an output type is read from text, how a double becomes a pixel
// value of that type, and which nodata values a type can hold. The three tests share nothing but
// the two constants here, so they can run in any order. Expected pixel values are kept as doubles
// for integer types too, which lets one table row list all three results side by side.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(OutputType, ReadsTheThreeTypesInAnyCaseAndRefusesOthersListingThem) {
    const std::vector<std::pair<std::string, OutputPixelType>> good = {
        {"Float32", OutputPixelType::kFloat32}, {"float32", OutputPixelType::kFloat32},
        {"UInt16", OutputPixelType::kUInt16},   {"UINT16", OutputPixelType::kUInt16},
        {"byte", OutputPixelType::kByte},       {"Byte", OutputPixelType::kByte},
    };
    for (const auto& [text, type] : good) {
        OutputPixelType parsed = OutputPixelType::kFloat32;
        std::string error;
        EXPECT_TRUE(parseOutputType("--ot", text, &parsed, &error)) << text;
        EXPECT_EQ(parsed, type) << text;
    }
    // The last text has a trailing space: nothing is trimmed before the comparison, so it is
    // refused like an unknown name.
    for (const std::string bad : {"Int16", "UInt32", "Float64", "uint8", "", "Float32 "}) {
        // Starts at a type that no refused text names, so the last check of the loop shows that a
        // failed parse leaves the output alone.
        OutputPixelType parsed = OutputPixelType::kByte;
        std::string error;
        EXPECT_FALSE(parseOutputType("--output-type", bad, &parsed, &error)) << bad;
        // The message repeats the option name passed in, here the long form, and quotes the text
        // as it was given.
        EXPECT_EQ(error, "Error: --output-type takes Float32, UInt16 or Byte, not '" + bad + "'!");
        EXPECT_EQ(parsed, OutputPixelType::kByte);
    }
}

struct PixelCase {
    double value;
    double float32;
    double uint16;
    double byte;
};

// Integer pixels are the float32 value rounded, halves away from zero (up),
// and clamped; NaN is 0, the infinities the ends of the range.
TEST(OutputType, RoundsTheFloat32ValueAndClampsToTheTypesRange) {
    // Rounding this double directly would give 2. Narrowed to float it becomes 2.5, which rounds
    // to 3, so its row fails if the float step is skipped.
    const double justBelowHalf = std::nextafter(2.5, 0.0);  // 2.5 in single precision
    // Clamping follows rounding: -0.5 rounds to -1 and is then raised to 0, and 65534.5 rounds to
    // 65535, which Byte cuts to 255. 1e300 overflows to infinity as a float and so ends at the top
    // of each integer range.
    const std::vector<PixelCase> cases = {
        {0.0, 0.0, 0.0, 0.0},
        {2.4, static_cast<float>(2.4), 2.0, 2.0},
        {2.5, 2.5, 3.0, 3.0},
        {3.5, 3.5, 4.0, 4.0},
        {justBelowHalf, 2.5, 3.0, 3.0},
        {2.4999, static_cast<float>(2.4999), 2.0, 2.0},
        {0.49, static_cast<float>(0.49), 0.0, 0.0},
        {-0.4, static_cast<float>(-0.4), 0.0, 0.0},
        {-0.5, -0.5, 0.0, 0.0},
        {-7.0, -7.0, 0.0, 0.0},
        {254.5, 254.5, 255.0, 255.0},
        {255.49, static_cast<float>(255.49), 255.0, 255.0},
        {300.0, 300.0, 300.0, 255.0},
        {65534.5, 65534.5, 65535.0, 255.0},
        {65535.4, static_cast<float>(65535.4), 65535.0, 255.0},
        {1e12, static_cast<float>(1e12), 65535.0, 255.0},
        {1e300, kInf, 65535.0, 255.0},
        {kInf, kInf, 65535.0, 255.0},
        {-kInf, -kInf, 0.0, 0.0},
    };
    for (const PixelCase& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(outputPixel(c.value, OutputPixelType::kFloat32), c.float32);
        EXPECT_EQ(outputPixel(c.value, OutputPixelType::kUInt16), c.uint16);
        EXPECT_EQ(outputPixel(c.value, OutputPixelType::kByte), c.byte);
    }
    // NaN is kept out of the table because it compares unequal even to itself, so EXPECT_EQ could
    // not accept it.
    EXPECT_TRUE(std::isnan(outputPixel(kNan, OutputPixelType::kFloat32)));
    EXPECT_EQ(outputPixel(kNan, OutputPixelType::kUInt16), 0.0);
    EXPECT_EQ(outputPixel(kNan, OutputPixelType::kByte), 0.0);
}

TEST(OutputType, AnIntegerTypeHoldsOnlyIntegerNoDataValuesInItsRange) {
    struct Case {
        OutputPixelType type;
        std::optional<double> noData;
        bool fits;
    };
    // Both ends of the UInt16 range are tried with their neighbours outside it, 65536 and -1. 0.5
    // lies in the range but is refused for not being whole, while an absent value fits.
    const std::vector<Case> cases = {
        {OutputPixelType::kFloat32, kNan, true},        {OutputPixelType::kFloat32, -9999.0, true},
        {OutputPixelType::kUInt16, std::nullopt, true}, {OutputPixelType::kUInt16, 0.0, true},
        {OutputPixelType::kUInt16, 65535.0, true},      {OutputPixelType::kUInt16, 65536.0, false},
        {OutputPixelType::kUInt16, -1.0, false},        {OutputPixelType::kUInt16, 0.5, false},
        {OutputPixelType::kUInt16, kNan, false},        {OutputPixelType::kUInt16, kInf, false},
        {OutputPixelType::kByte, 255.0, true},          {OutputPixelType::kByte, 256.0, false},
        {OutputPixelType::kByte, -9999.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(outputTypeName(c.type)) + " " +
                     (c.noData ? shortestNumber(*c.noData) : "none"));
        // An empty text means that the value fits; otherwise the text says why it does not.
        EXPECT_EQ(outputTypeNoDataProblem(c.type, c.noData).empty(), c.fits);
    }
    EXPECT_EQ(outputTypeNoDataProblem(OutputPixelType::kUInt16, -9999.0),
              "the nodata value -9999 does not fit UInt16 pixels (integers from 0 to 65535); "
              "give --nodata with such a value, or --ot Float32");
    EXPECT_EQ(outputTypeNoDataProblem(OutputPixelType::kByte, kNan),
              "the nodata value nan does not fit Byte pixels (integers from 0 to 255); "
              "give --nodata with such a value, or --ot Float32");
}

}  // namespace
