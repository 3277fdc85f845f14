/*
 * Gathers benchmark samples in pairs and reduces them to medians and ratios, with samplers for
 * call time, throughput and processor time beside them. runPairs() keeps both samples of a pair at
 * the same index of the two vectors, and ratio() and printPaired() rely on that. The samplers
 * return plain doubles, so a callback given to runPairs() can return their results directly.
 */
#include "testsupport/PairedRuns.h"

#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <latch>
#include <sstream>
#include <thread>

namespace ov::testing {

// Takes a copy because it sorts: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. No values give 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double PairedFigures::anchorMedian() const
{
    return median(anchor);
}

double PairedFigures::ownMedian() const
{
    return median(own);
}

// Divides within each pair before taking the median: anchors {10, 20} with own {20, 20} give
// ratios 2 and 1, so 1.5, while the two medians would give 20 / 15 = 1.33. Pairs whose anchor is
// not positive are left out, and with none left the result is 0.
double PairedFigures::ratio() const
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(anchor.size(), own.size()); ++i) {
        if (anchor[i] > 0)
            ratios.push_back(own[i] / anchor[i]);
    }
    return median(std::move(ratios));
}

PairedFigures runPairs(int pairs, const std::function<double()>& anchor, const std::function<double()>& own)
{
    PairedFigures figures;
    for (int pair = 0; pair < pairs; ++pair) {
        if (pair % 2 == 0) {
            figures.anchor.push_back(anchor());
            figures.own.push_back(own());
        } else {
            figures.own.push_back(own());
            figures.anchor.push_back(anchor());
        }
    }
    return figures;
}

void printPaired(const std::string& title, const std::string& unit, const PairedFigures& figures,
                 const std::string& goal)
{
    // Leaves out the same pairs as ratio(), so the printed count is of usable pairs and can be
    // lower than the number run.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(figures.anchor.size(), figures.own.size()); ++i) {
        if (figures.anchor[i] > 0)
            ratios.push_back(figures.own[i] / figures.anchor[i]);
    }
    std::sort(ratios.begin(), ratios.end());
    const std::string line =
        fmt::format("{}: anchor {:.1f} {}, own {:.1f} {}, ratio {:.2f} ({}; {} pairs, ratios {:.2f}..{:.2f})\n", title,
                    figures.anchorMedian(), unit, figures.ownMedian(), unit, figures.ratio(), goal, ratios.size(),
                    ratios.empty() ? 0.0 : ratios.front(), ratios.empty() ? 0.0 : ratios.back());
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

namespace {

[[noreturn]] void callFailed()
{
    std::fputs("a call failed\n", stderr);
    std::exit(1);
}

}  // namespace

// count must be above zero, since the elapsed time is divided by it. The cost of the loop and of
// std::function is part of the figure.
double microsecondsPerCall(int count, const std::function<bool()>& call)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (!call())
            callFailed();
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / count;
}

double callsPerSecond(std::size_t threads, std::chrono::milliseconds sample, const std::function<bool(std::size_t)>& call)
{
    // One place more than the threads, for the calling thread, so timing starts only once all of
    // them have been created.
    std::latch ready(static_cast<std::ptrdiff_t>(threads) + 1);
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> running;
    for (std::size_t number = 0; number < threads; ++number) {
        running.emplace_back([&, number] {
            ready.arrive_and_wait();
            // Counted locally and added once at the end, so the threads do not slow each other
            // down over a shared counter.
            long made = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!call(number)) {
                    // Ends only this thread; the others run until the sample is over, and the
                    // program exits after all have been joined.
                    failed = true;
                    break;
                }
                ++made;
            }
            calls += made;
        });
    }
    ready.arrive_and_wait();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(sample);  // the sample's length
    stop = true;
    for (auto& thread : running)
        thread.join();
    // Read after the joins, because calls still under way when stop was set are counted too and
    // their time must be included.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed)
        callFailed();
    return static_cast<double>(calls.load()) / seconds;
}

double ownProcessorSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // User 1.7 s and system 0.6 s give 1 + 0 whole seconds plus 1300000 / 1e6, so 2.3.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processorSecondsOf(pid_t pid)
{
    if (pid <= 0)
        return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold spaces or ")", so counting fields is reliable only
    // after the last one.
    const auto closing = stat.rfind(')');
    if (closing == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(closing + 2));
    std::string field;
    double ticks = 0;
    // The text now starts at field 3, the state. With 100 ticks a second, a utime of 150 and a
    // stime of 50 give 2 seconds.
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index == 14 || index == 15)
            ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace ov::testing
