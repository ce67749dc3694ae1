#pragma once

// The wide-area figures as tables for a person and as JSON with the same numbers.
#include <string>

#include "WanFigures.h"

namespace bench {

void printWanReport(const WanFigures& figures, const WanSettings& settings);
bool writeWanJson(const WanFigures& figures, const WanSettings& settings, const std::string& path);
// Every figure came out (nothing failed or stayed unmeasured).
bool allWanMeasured(const WanFigures& figures);

}  // namespace bench
