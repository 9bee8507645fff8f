#include "filter/processing_record.h"

#include "filter/parameter_table.h"

namespace {

std::string recordNumber(double v) { return shortestFloatText(static_cast<float>(v)); }

// The estimate as the record's one item holds it: "looks=... row_lag1=...".
std::string estimateWords(const SpeckleEstimate& e) {
    return "looks=" + recordNumber(e.looks) + " row_lag1=" + recordNumber(e.rowLag1) +
           " row_lag2=" + recordNumber(e.rowLag2) + " col_lag1=" + recordNumber(e.colLag1) +
           " col_lag2=" + recordNumber(e.colLag2) + " texture=" + recordNumber(e.texture) +
           " blocks=" + std::to_string(e.blocks) + " block_side=" + std::to_string(e.blockSide);
}

}  // namespace

std::vector<std::string> processingRecord(const FilterParameters& p, const SpeckleModel& speckle,
                                          bool intensity, bool recordLooks) {
    std::vector<std::string> items = {std::string("DESPECKLE_VERSION=") +
                                      DESPECKLE_LIBRARY_VERSION};
    // The six numbers right after the version, as records have always had them.
    for (const std::string& item : parameterMetadata(p, true)) items.push_back(item);
    items.push_back(std::string("DESPECKLE_DOMAIN=") + (intensity ? "intensity" : "amplitude"));
    if (recordLooks) items.push_back("DESPECKLE_LOOKS=" + recordNumber(speckle.looks));
    if (speckle.looksEstimated) items.push_back("DESPECKLE_LOOKS_ESTIMATED=YES");
    if (speckle.correlationGiven || speckle.correlationEstimated)
        items.push_back("DESPECKLE_SPECKLE_CORRELATION=" + recordNumber(speckle.correlation));
    if (speckle.looksEstimated || speckle.correlationEstimated)
        items.push_back("DESPECKLE_SPECKLE_ESTIMATE=" + estimateWords(speckle.estimate));
    // Beyond the six numbers only what differs from the classic filter is
    // recorded, so that the classic filter's record stays as it was.
    for (const std::string& item : parameterMetadata(p, false)) items.push_back(item);
    return items;
}
