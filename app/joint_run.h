// The command line's joint run (--joint): C co-registered channels filtered
// as one stack by the library's stack filter, each channel's result written
// with its own input's georeferencing, nodata and metadata.
//
//   despeckle --looks 4 --joint d1.tif d2.tif d3.tif -o out/
//       the inputs are the channels; out/d1.tif, out/d2.tif, out/d3.tif
//   despeckle --looks 4 --joint --bands all vvvh.tif -o out.tif
//       the bands of one input are the channels; one GeoTIFF of them
//
// Each channel is opened, checked and estimated as a run of its own
// (app/run_strategy.h's StreamedRun, through its StackChannel), so that a
// channel's checks, estimate and record are those of the single-input run;
// then all of them are filtered together (filterStackStream, or with
// --reference filterStack of the whole channels in Mode::kReference) into
// their sinks. Results are kept under their temporary names until every one
// is complete and closed, then renamed into place; a failure leaves no
// result (and removes the output directory when the run made it).
#pragma once

#include "app/command_line.h"
#include "app/console.h"

// The run of OptionSettings::joint: its status, 0 or 1 after the one error line.
int runJoint(const RunParameters& parameters, const OptionSettings& options, Console& console);
