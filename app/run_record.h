// What a run records of itself: the --json object on standard output, the
// processing metadata of a named-form GeoTIFF, and the --stats lines on
// standard error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "despeckle/despeckle.h"
#include "engine/parallel_engine.h"
#include "filter/filter_parameters.h"
#include "filter/speckle_estimate.h"

// A float as the shortest decimal that reads back as the same float.
std::string shortestFloat(float v);

// A JSON string of `s`. File names are bytes, not necessarily UTF-8: a byte
// that is not part of a well-formed UTF-8 sequence becomes U+FFFD (written
// "\ufffd"), so that the object is always valid UTF-8 and valid JSON.
std::string jsonString(const std::string& s);

// The peak resident memory of the process so far.
long long peakResidentKiB();

// The --json object of a successful run on standard output. False, after
// the one error line, when it could not be written whole (a full disk, a
// closed pipe): a caller reading it would otherwise take a success without
// its object for one. `stream` (null for an in-memory run) adds the strips;
// `warnings` are the run's warning lines (app/run_warnings.h), always listed.
bool printRunJson(const std::string& input, const std::string& output,
                  const std::string& floatOutput, const std::string& band,
                  const SpeckleModel& speckle, const FilterParameters& f, InputDomain domain,
                  const std::optional<double>& noData, double seconds,
                  const despeckle::StreamPlan* stream = nullptr,
                  const std::vector<std::string>& warnings = {},
                  const std::string& extraMembers = "");

// One band's member of a several-band run's "bands" list: its input band,
// looks (with the estimate's members when --looks auto estimated them) and
// parameters, as the run's object gives them for a single band.
std::string bandJson(int band, const SpeckleModel& speckle, const FilterParameters& f);

// One channel's member of a joint run's "channels" list: its input, its
// result, its input band (`band`: the number, or null), its looks (with the
// estimate's members when --looks auto estimated them).
std::string channelJson(const std::string& input, const std::string& output,
                        const std::string& band, const SpeckleModel& speckle);

// The processing record of a result: what made it, from what.
std::vector<std::string> processingMetadata(const OptionSettings& options,
                                            const FilterParameters& p, const SpeckleModel& speckle);

// The --stats line, on standard error so that standard output stays that of
// every run: the work of the filter (null for a reference run), its time
// (floor and stages) and the peak resident memory of the process so far.
void printStats(const EngineStats* engineStats, double seconds);

// The --stats line of a streamed run, beside the engine's: the rows held at
// once (result rows per strip, the halo rows read above and below each, the
// buffers of each kind) and the bytes of those strips, with the peak.
void printStreamStats(const despeckle::StreamPlan& plan);
