// The engine's settings for a library call's options (the banded paths of
// despeckle::filter and despeckle::filterStream take them the same way).
#pragma once

#include "despeckle/despeckle.h"
#include "engine/parallel_engine.h"

inline EngineSettings engineSettingsOf(const despeckle::RunOptions& options) {
    EngineSettings settings;
    settings.threads = options.threads;
    settings.bandRows = options.bandRows;
    settings.countWork = options.countWork;
    settings.cancel = options.cancel;
    return settings;
}
