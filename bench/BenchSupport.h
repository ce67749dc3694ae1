#pragma once

// Helpers both product-path benchmarks (loopback and wide-area) share: their command lines, the machine
// they run on, medians and ratios, and the node switch under a checked download.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Workload.h"

namespace bench {

class ProductTestbed;

// The directory of the running program, where it finds the programs it starts.
std::string ownDirectory();

// The non-empty pieces of `text` between `separator`s.
std::vector<std::string> split(const std::string& text, char separator);

// Reads `--name value` pairs, handing each to `take` with the value also as a number (0 when it is none).
// False, with a line to stderr under `program`'s name, when a name has no value or `take` refuses it.
bool parseOptionPairs(
    const char* program, int argc, char** argv,
    const std::function<bool(const std::string& arg, const std::string& value, long number)>& take);

// Descriptors for many connections at once; the children inherit the limit.
void raiseDescriptorLimit();

// The three load averages of /proc/loadavg, separated by spaces.
std::string loadAverage();

// The middle sample; -1 when there is none or one failed (is negative).
double median(std::vector<double> v);

// a / b, -1 when either is not positive (failed or not measured).
double ratioOf(double a, double b);

// ratioOf with two decimals, "-" when there is none.
std::string ratio(double a, double b);

// A checked tunnel download as it is, then one whose bound node fails (its listener closed and its
// connections reset) when a quarter of the bytes arrived. The cut node stays down.
SwitchFigures measureSwitch(ProductTestbed& testbed, uint64_t mib);

}  // namespace bench
