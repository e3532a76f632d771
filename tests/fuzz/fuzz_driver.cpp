// Usage: <program> SECONDS CORPUS_DIR [SEED]
// Runs each corpus file once, then mutates corpus entries (bit flips, byte
// edits, inserts, deletes, duplication, splices of two entries) until SECONDS
// have passed. A crash or sanitizer report ends the process; the input that
// caused it is written to ./fuzz-crash-input first when it can be.
#include "fuzz_driver.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

// Caps mutated inputs at 64 KiB: inserts and duplications are skipped at the cap, and corpus
// entries and splices are cut back to it.
constexpr std::size_t kMaxMutatedSize = 1 << 16;

// Global so the signal handler can reach the input being run.
std::vector<std::uint8_t> current;

// Overwrites ./fuzz-crash-input in the working directory with the bytes in current.
void save_current() {
    std::ofstream out("fuzz-crash-input", std::ios::binary);
    out.write(reinterpret_cast<const char*>(current.data()), static_cast<std::streamsize>(current.size()));
}

// After saving, it restores the default action and re-raises, so the process still ends by the
// same signal.
void on_fatal(int sig) {
    save_current();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Copied into current before the call, so a crash during the call saves exactly these bytes.
void run_one(const std::vector<std::uint8_t>& input) {
    current = input;
    LLVMFuzzerTestOneInput(current.data(), current.size());
}

// Copies one random corpus entry and applies between 1 and 8 random edits to it.
std::vector<std::uint8_t> mutate(const std::vector<std::vector<std::uint8_t>>& corpus, std::mt19937_64& rng) {
    // Returns a value in [0, n), or 0 when n is 0, which avoids a modulo by zero.
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    std::vector<std::uint8_t> data = corpus[pick(corpus.size())];
    if (data.size() > kMaxMutatedSize) data.resize(kMaxMutatedSize);
    const int rounds = 1 + static_cast<int>(rng() % 8);
    for (int r = 0; r < rounds; ++r) {
        switch (rng() % 7) {
            case 0:  // flip one bit
                if (!data.empty()) data[pick(data.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // set one byte, often to a byte the parser cares about
                if (!data.empty()) {
                    static const std::uint8_t interesting[] = {' ', '\t', '\n', '\0', ':', '=', '0', '9', 0x80, 0xFF};
                    data[pick(data.size())] = rng() % 2 ? interesting[pick(sizeof(interesting))]
                                                        : static_cast<std::uint8_t>(rng());
                }
                break;
            case 2:  // insert random bytes
                if (data.size() < kMaxMutatedSize) {
                    std::size_t at = pick(data.size() + 1), n = 1 + pick(8);
                    for (std::size_t i = 0; i < n; ++i) data.insert(data.begin() + static_cast<long>(at), static_cast<std::uint8_t>(rng()));
                }
                break;
            case 3:  // delete a range
                if (!data.empty()) {
                    // n never exceeds size - at, so the erase stays in range; with size 5 and at
                    // 3, n is 1 or 2 and erases at most up to index 5.
                    std::size_t at = pick(data.size()), n = 1 + pick(std::min<std::size_t>(16, data.size() - at));
                    data.erase(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
                }
                break;
            case 4:  // duplicate a range
                // Starting below half the cap, the copied range of at most 64 bytes keeps the
                // result under the cap.
                if (!data.empty() && data.size() < kMaxMutatedSize / 2) {
                    std::size_t at = pick(data.size()), n = 1 + pick(std::min<std::size_t>(64, data.size() - at));
                    std::vector<std::uint8_t> part(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
                    data.insert(data.begin() + static_cast<long>(pick(data.size() + 1)), part.begin(), part.end());
                }
                break;
            case 5: {  // splice with another entry
                const auto& other = corpus[pick(corpus.size())];
                // Keeps a random prefix of data and appends a random suffix of other; from may
                // equal other.size(), which appends nothing.
                std::size_t keep = pick(data.size() + 1), from = pick(other.size() + 1);
                data.resize(keep);
                data.insert(data.end(), other.begin() + static_cast<long>(from), other.end());
                if (data.size() > kMaxMutatedSize) data.resize(kMaxMutatedSize);
                break;
            }
            default:  // truncate
                // Keeps a random length from 0 to the full size.
                data.resize(pick(data.size() + 1));
                break;
        }
    }
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    // Exits with status 2 when the seconds or the corpus directory is missing.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SECONDS CORPUS_DIR [SEED]\n", argv[0]);
        return 2;
    }
    // atof gives 0 for text it cannot parse, and a zero budget runs only the corpus.
    const double seconds = std::atof(argv[1]);
    // Without a seed argument a fixed seed is used, so runs repeat.
    const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20261214ULL;
    // Handlers are installed before any input runs, so a crash on a corpus file is saved too.
    std::signal(SIGSEGV, on_fatal);
    std::signal(SIGABRT, on_fatal);

    std::vector<std::vector<std::uint8_t>> corpus;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(argv[2])) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // directory_iterator has no set order; sorting fixes which entry each random index selects.
    std::sort(files.begin(), files.end());  // a fixed order keeps runs repeatable
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // An empty directory still yields one empty input, so mutate always has an entry to pick.
    if (corpus.empty()) corpus.emplace_back();

    std::uint64_t runs = 0;
    for (const auto& input : corpus) {
        run_one(input);
        ++runs;
    }
    std::mt19937_64 rng(seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Time is checked only after each batch of 64 runs, so the run can go past the limit by one
    // batch.
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 64; ++i) {
            run_one(mutate(corpus, rng));
            ++runs;
        }
    }
    // Reached only when no fatal signal ended the process.
    std::printf("%s: %llu inputs (%zu corpus files, seed %llu) without a fault\n", argv[0],
                static_cast<unsigned long long>(runs), corpus.size(), static_cast<unsigned long long>(seed));
    return 0;
}
