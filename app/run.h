// The run of the filter that the command line asks for.
#pragma once

#include "app/command_line.h"
#include "app/console.h"

// Filters the image the command line names, as `options` ask, and writes
// the result; every failure prints one line on `console`. The run's status.
// `console` takes the form's choice of run lines.
int runFilter(const RunParameters& parameters, const OptionSettings& options, Console& console);
