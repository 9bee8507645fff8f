// The named form's warnings before a quietly wrong setting, and its
// --verbose lines.
//
// A run of the named form reads its speckle once before filtering: --looks
// auto needs the estimate anyway, and for --looks L the same pass (the
// loaded image in memory, the rows once more when streamed) tells whether
// the given L and the white-speckle row fit the image (app/speckle_warnings.h).
// The same pass counts the exact zeros of a large border area of a GDAL band
// without a nodata value (filter/border_zeros.h). Each warning is one line
// on standard error and in the --json object's "warnings"; none changes the
// result. --quiet-warnings drops the lines, and the pass too unless --json
// wants the list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "despeckle/despeckle.h"
#include "filter/border_zeros.h"
#include "filter/filter_parameters.h"
#include "filter/speckle_estimate.h"

// The rows of the estimate pass, as a strategy reads them.
class EstimateRows {
  public:
    virtual ~EstimateRows() = default;
    // The next `count` rows of an image of imageRows x cols, in order;
    // `hasNoData`: the input has a nodata value (the band's, or --nodata).
    virtual void addRows(int imageRows, int cols, bool hasNoData, const double* values,
                         int count) = 0;
};

class RunWarnings final : public EstimateRows {
  public:
    RunWarnings(const OptionSettings& options, std::string shownName, bool gdalInput);

    // Whether the run reads its speckle for the warnings (or for --looks auto).
    bool wanted() const { return wanted_; }
    // The pass's rows, or null when the run takes no warnings.
    EstimateRows* rows() { return wanted_ ? this : nullptr; }
    void addRows(int imageRows, int cols, bool hasNoData, const double* values, int count) override;

    // After the estimate pass: the warnings of `estimate` and of the border,
    // printed (unless --quiet-warnings) and kept for --json.
    void check(const SpeckleEstimate& estimate);
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    const OptionSettings& options_;
    std::string shownName_;
    bool gdalInput_;
    bool wanted_;
    std::unique_ptr<BorderZeros> zeros_;  // while a band without nodata is read
    bool zerosCounted_ = false;
    std::vector<std::string> lines_;
};

// --verbose (named form): one line on standard error, so that standard
// output keeps only the --json object.
void verboseLine(const OptionSettings& options, const std::string& line);
// The estimate's line, "Speckle: ...".
std::string speckleLine(const SpeckleEstimate& e);
// The setting the run filters with: the row's six numbers, K, the passes,
// the scatterers' false alarm and the aggregation, and the band.
std::string settingLine(const FilterParameters& p, const OptionSettings& options, bool gdalInput);
// The strips of a streamed run.
std::string stripsLine(const despeckle::StreamPlan& plan);

// The error line of a negative intensity: `what` is the library's phrase;
// the named form adds how dB data are to be given.
std::string negativeIntensityLine(const std::string& shownName, const std::string& what,
                                  bool named);
