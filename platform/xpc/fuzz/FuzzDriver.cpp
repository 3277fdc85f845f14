// Runs a libFuzzer-style target without libFuzzer: every file of a seed corpus, then a fixed
// number of deterministic mutations of those seeds, so a sanitizer build of the target runs as
// an ordinary test. Usage: <program> <corpus folder> [mutations]
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Defined by the fuzz target this driver is linked with; C linkage makes the two names match.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// A xorshift generator. The state must not start at zero, since shifts and XORs of zero stay zero.
struct Random {
    std::uint64_t state;
    std::uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // The result is in 0 to bound - 1; a bound of 0 gives 0 without a draw, which avoids dividing
    // by zero.
    std::size_t below(std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(next() % bound); }
};

// Applies one to four random edits in place. The seeds must not be empty; the input may be, or may
// become so, which is why edits that need an existing byte check first.
void mutate(std::vector<std::uint8_t>& input, const std::vector<std::vector<std::uint8_t>>& seeds, Random& random)
{
    const int steps = 1 + static_cast<int>(random.below(4));
    for (int step = 0; step < steps; ++step) {
        switch (random.below(7)) {
        case 0:
            if (!input.empty())
                input[random.below(input.size())] ^= static_cast<std::uint8_t>(1u << random.below(8));
            break;
        case 1:
            if (!input.empty())
                input[random.below(input.size())] = static_cast<std::uint8_t>(random.next());
            break;
        case 2: {
            // Interesting bytes: markers, counts and lengths at their edges.
            static constexpr std::uint8_t kValues[] = {0x00, 0x01, 0x0F, 0x10, 0x13, 0x7F, 0x80, 0xA1, 0xAF, 0xD1, 0xFF};
            if (!input.empty())
                input[random.below(input.size())] = kValues[random.below(sizeof kValues)];
            break;
        }
        case 3:
            // The extra 1 allows insertion at the end, and makes position 0 valid for an empty
            // input.
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(random.below(input.size() + 1)),
                         static_cast<std::uint8_t>(random.next()));
            break;
        case 4:
            if (!input.empty())
                input.erase(input.begin() + static_cast<std::ptrdiff_t>(random.below(input.size())));
            break;
        case 5:
            // Only shortens: the new length is between 0 and the present one.
            input.resize(random.below(input.size() + 1));
            break;
        case 6: {
            const auto& other = seeds[random.below(seeds.size())];
            if (other.empty())
                break;
            const std::size_t from = random.below(other.size());
            // Keeps the slice inside the seed: with 10 bytes and from = 7, count is 1 to 3, so it
            // ends at 10 at the latest.
            const std::size_t count = 1 + random.below(other.size() - from);
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(random.below(input.size() + 1)),
                         other.begin() + static_cast<std::ptrdiff_t>(from),
                         other.begin() + static_cast<std::ptrdiff_t>(from + count));
            break;
        }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus folder> [mutations]\n", argv[0]);
        return 2;
    }
    // Text that does not start with a number gives 0, so only the seeds run.
    const long mutations = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20000;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        if (entry.is_regular_file())
            files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting gives each seed the same index on every run, so the
    // same draws pick the same seeds.
    std::sort(files.begin(), files.end());
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(seeds.back().data(), seeds.back().size());
    }
    // Both the loop below and mutate() index into the seeds, so at least one is required.
    if (seeds.empty()) {
        std::fprintf(stderr, "no seeds in %s\n", argv[1]);
        return 2;
    }
    // The fixed start value repeats the same sequence of draws on each run.
    Random random{0x9E3779B97F4A7C15ull};
    for (long i = 0; i < mutations; ++i) {
        // Works on a copy, so edits do not build up from one round to the next.
        std::vector<std::uint8_t> input = seeds[random.below(seeds.size())];
        mutate(input, seeds, random);
        // The return value is ignored; a target shows a failure by ending the process, as abort()
        // or a sanitizer does.
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%zu seeds and %ld mutations ran\n", seeds.size(), mutations);
    return 0;
}
