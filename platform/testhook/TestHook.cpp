/*
 * Ends the process with SIGKILL at a named point in the code, on a chosen passage, when an
 * environment variable asks for it; compiled only with OV_TEST_HOOKS set.
 */
#include "platform/testhook/TestHook.h"

#if defined(OV_TEST_HOOKS) && OV_TEST_HOOKS

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace ov::testhook {
namespace {

struct KillPoint {
    std::string name;
    long passage = 1;
};

KillPoint readKillPoint()
{
    KillPoint point;
    const char* text = std::getenv(std::string(kKillPointVariable).c_str());
    if (text == nullptr)
        return point;
    std::string_view value = text;
    // save#3 gives the name save and passage 3. When the text after the last # is not a whole
    // positive number, as in save#0 or save#x, the full text is the name and passage stays 1.
    if (const auto hash = value.rfind('#'); hash != std::string_view::npos) {
        long passage = 0;
        const auto digits = value.substr(hash + 1);
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), passage);
        if (error == std::errc() && end == digits.data() + digits.size() && passage > 0) {
            point.passage = passage;
            value = value.substr(0, hash);
        }
    }
    point.name = value;
    return point;
}

}  // namespace

void reached(std::string_view point)
{
    // Read once, at the first call; later changes to the environment have no effect.
    static const KillPoint killPoint = readKillPoint();
    static std::atomic<long> passages{0};
    if (killPoint.name.empty() || point != killPoint.name)
        return;
    // fetch_add returns the count before this passage, so with several threads exactly one caller
    // matches.
    if (passages.fetch_add(1) + 1 != killPoint.passage)
        return;
    // One write(2), as the system log call writes, so the line is whole even in a shared log.
    const std::string line = "Test hook: killed at " + std::string(point) + "\n";
    (void)::write(STDERR_FILENO, line.data(), line.size());
    ::kill(::getpid(), SIGKILL);
    ::pause();  // SIGKILL cannot be caught; nothing after it runs
}

}  // namespace ov::testhook

#endif
