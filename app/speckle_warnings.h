// Warnings before a quietly wrong result: the image's own speckle, read by
// the estimator, against what the command line says of it.
//
// Each warning is one line for standard error, "Warning: <file> ...", and
// names the option that fits. Warnings never change the result.
//   - --looks L with speckle whose lag-1 correlation reads as 0.2 or more:
//     the preset row for white speckle smooths too little there (give
//     --speckle-correlation R or --looks auto);
//   - --looks L far from the estimate (outside 0.5 L .. 2 L);
//   - --looks auto finding fewer than 0.7 or more than 30 looks: no radar
//     image has those; data in dB, or intensities read as amplitudes, do;
//   - a GDAL band without a nodata value whose border holds a large area of
//     exact zeros (filter/border_zeros.h): the fill of a swath, untagged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filter/speckle_estimate.h"

struct SpeckleClaim {
    double looks = 0.0;  // --looks L; 0 with --looks auto
    bool looksAuto = false;
    bool correlationGiven = false;  // --speckle-correlation R
    bool intensity = false;         // --input intensity
};

// Lag-1 correlation from which --looks L alone is a quietly wrong setting.
inline constexpr double kCorrelatedFrom = 0.2;
// The looks no radar image has (--looks auto).
inline constexpr double kFewestLooks = 0.7;
inline constexpr double kMostLooks = 30.0;

// The warnings of `estimate` (the image's speckle) against `claim`; none
// when the estimate had too few homogeneous blocks to stand for the image.
std::vector<std::string> speckleWarnings(const std::string& shownName,
                                         const SpeckleEstimate& estimate,
                                         const SpeckleClaim& claim);

// The warning of `zeros` pixels of untagged border fill, "" for none.
std::string borderZerosWarning(const std::string& shownName, std::int64_t zeros);
