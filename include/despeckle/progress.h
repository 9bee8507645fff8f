// ProgressSink: where a run reports how far its stages are.
#pragma once

#include <cstdint>
#include <string_view>

namespace despeckle {

// What a stage reports its progress to: a bar or a log line, a caller's
// callback, or nothing. beginStage, finish and interrupt are called by the
// thread that runs the stages, advance by any thread at any time.
class ProgressSink {
  public:
    virtual ~ProgressSink() = default;
    // Starts a stage of `total` units (at least 1 is assumed); a stage still
    // open is finished first.
    virtual void beginStage(std::string_view name, std::int64_t total) = 0;
    // Counts `n` more units of the current stage as done; thread-safe.
    virtual void advance(std::int64_t n) = 0;
    // The current stage is complete.
    virtual void finish() = 0;
    // The current stage stops incomplete (the run failed or was cancelled).
    virtual void interrupt() = 0;
};

}  // namespace despeckle
