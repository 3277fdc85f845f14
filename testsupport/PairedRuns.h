// A benchmark's own figure against its anchor in one run: alternating pairs (the anchor first in
// even pairs, the own side first in odd ones, so a drift of the machine's load hits both alike),
// medians of each side and the ratio, printed on one line so a run is read at a glance. On a
// machine that others load the ratio, taken pair by pair, is the figure to read.
//
// Any thread; the samples run on the calling thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ov::testing {

struct PairedFigures {
    std::vector<double> anchor;
    std::vector<double> own;

    double anchorMedian() const;
    double ownMedian() const;
    // The median of the pairs' own/anchor ratios.
    double ratio() const;
};

double median(std::vector<double> values);

// Runs `pairs` pairs of the two samples (each returns its figure for one sample).
PairedFigures runPairs(int pairs, const std::function<double()>& anchor, const std::function<double()>& own);

// One line: "<title>: anchor <median> <unit>, own <median> <unit>, ratio <r> (<goal>)", then the
// range of the pairs' ratios.
void printPaired(const std::string& title, const std::string& unit, const PairedFigures& figures,
                 const std::string& goal);

// Samples. A call that fails ends the program with a line on standard error (exit status 1).
// The microseconds one call took on average, made `count` times on this thread.
double microsecondsPerCall(int count, const std::function<bool()>& call);
// The calls per second of `threads` threads calling in a loop at once for `sample`; each thread
// calls `call` with its own number.
double callsPerSecond(std::size_t threads, std::chrono::milliseconds sample, const std::function<bool(std::size_t)>& call);
// Processor time (user and system) of this process, and of another one (0 when unreadable).
double ownProcessorSeconds();
double processorSecondsOf(pid_t pid);

}  // namespace ov::testing
