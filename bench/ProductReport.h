#pragma once

// The product-path figures as a table for a person and as JSON with the same numbers.
#include <string>

#include "ProductFigures.h"

namespace bench {

void printReport(const ProductFigures& figures, const Settings& settings);
// The idle section alone (--only idle).
void printIdle(const IdleFigures& idle);
bool writeJsonReport(const ProductFigures& figures, const Settings& settings, const std::string& path);
// Every figure came out (nothing failed or stayed unmeasured).
bool allMeasured(const ProductFigures& figures, const Settings& settings);

}  // namespace bench
