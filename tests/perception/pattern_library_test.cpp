// The pattern library: one pattern per set of triples whatever their order,
// prefixes matched against the stored order, and the hash's exact bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "perception/pattern_library.h"
#include "support/manual_clock.h"

namespace velmor::memory {
namespace {

using velmor::testing::ManualClock;
using Triples = std::vector<PatternTriple>;

const PatternTriple kAbc{"a", "b", "c"};
const PatternTriple kDef{"d", "e", "f"};

// FNV-1a of the bytes alone, written out independently of the library.
std::uint64_t fnv(const std::string& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

struct HashCase {
    const char* name;
    Triples triples;
    std::uint64_t expected;
};

TEST(PatternLibraryHash, KnownValues) {
    const HashCase cases[] = {
        {"Empty", {}, 0xcbf29ce484222325ULL},
        {"OneEmptyTriple", {{"", "", ""}}, 0xcbf29ce484222325ULL},
        {"OneTriple", {kAbc}, fnv("abc")},
        {"SortedBeforeHashing", {kDef, kAbc}, fnv("abcdef")},
        // Nothing separates the texts: these two lists are one pattern.
        {"NoSeparators", {{"ab", "c", "d"}}, fnv("abcd")},
        {"NoSeparators2", {{"a", "bc", "d"}}, fnv("abcd")},
        // Bytes compare unsigned: "\xC3..." sorts after "z"; a prefix sorts first.
        {"UnsignedBytes", {{"\xC3\xA9", "", ""}, {"z", "", ""}}, fnv("z\xC3\xA9")},
        {"PrefixFirst", {{"ab", "", ""}, {"a", "", ""}}, fnv("aab")},
        {"PredicateBreaksTie", {{"s", "q", "1"}, {"s", "p", "2"}}, fnv("sp2sq1")},
    };
    PatternLibrary library;
    for (const auto& c : cases) {
        EXPECT_EQ(library.compute_structural_hash(c.triples), c.expected) << c.name;
    }
}

TEST(PatternLibrary, ReorderedTriplesCountAsOnePatternKeepingTheFirstOrderAndTimes) {
    ManualClock clock(1'700'000'000'000'123'456ULL);
    PatternLibrary library(clock);
    library.insert_or_update({kAbc, kDef});
    clock.advance_ns(5'000'000'000ULL);
    library.insert_or_update({kDef, kAbc});

    const auto all = library.get_all_patterns();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].occurrence_count, 2u);
    EXPECT_EQ(all[0].triples, (Triples{kAbc, kDef}));
    EXPECT_EQ(all[0].structural_hash, library.compute_structural_hash({kAbc, kDef}));
    // Stamped at microsecond resolution from the injected clock.
    EXPECT_EQ(all[0].first_seen_ns, 1'700'000'000'000'123'000ULL);
    EXPECT_EQ(all[0].last_seen_ns, 1'700'000'005'000'123'000ULL);

    const auto found = library.find_matching(all[0].structural_hash);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].occurrence_count, 2u);
    EXPECT_TRUE(library.find_matching(12345).empty());
}

TEST(PatternLibrary, AnEmptyListIsNeverInserted) {
    PatternLibrary library;
    library.insert_or_update({});
    EXPECT_TRUE(library.get_all_patterns().empty());
    EXPECT_TRUE(library.find_matching(0xcbf29ce484222325ULL).empty());
}

TEST(PatternLibrary, PrefixSearchFollowsTheStoredOrder) {
    PatternLibrary library;
    library.insert_or_update({kAbc, kDef});
    library.insert_or_update({{"x", "y", "z"}});
    struct Case {
        const char* name;
        Triples prefix;
        std::size_t found;
    };
    const Case cases[] = {
        {"Empty prefix returns everything", {}, 2},
        {"First stored triple", {kAbc}, 1},
        {"Second stored triple is no prefix", {kDef}, 0},
        {"Whole pattern", {kAbc, kDef}, 1},
        {"Longer than the pattern", {kAbc, kDef, kAbc}, 0},
        {"One text differs", {{"a", "b", "x"}}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(library.search_by_prefix(c.prefix).size(), c.found) << c.name;
    }
}

}  // namespace
}  // namespace velmor::memory
