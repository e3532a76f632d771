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
using PatternTriples = std::vector<PatternTriple>;

// abc sorts before def, which the hash and prefix cases rely on.
const PatternTriple kPatternAbc{"a", "b", "c"};
const PatternTriple kPatternDef{"d", "e", "f"};

// FNV-1a of the bytes alone, written out independently of the library.
std::uint64_t pattern_fnv(const std::string& bytes) {
    // The FNV-1a starting value, which an empty input returns unchanged.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // unsigned char keeps bytes above 0x7F from sign-extending before the xor.
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

struct PatternHashCase {
    const char* name;
    PatternTriples triples;
    std::uint64_t expected;
};

TEST(PatternLibraryHash, KnownValues) {
    // Triples are sorted, then their texts are concatenated and hashed; an empty list and one
    // all-empty triple both give the starting value. With subjects equal, predicate p sorts before
    // q, so (s, p, 2) comes first.
    const PatternHashCase cases[] = {
        {"Empty", {}, 0xcbf29ce484222325ULL},
        {"OneEmptyTriple", {{"", "", ""}}, 0xcbf29ce484222325ULL},
        {"OneTriple", {kPatternAbc}, pattern_fnv("abc")},
        {"SortedBeforeHashing", {kPatternDef, kPatternAbc}, pattern_fnv("abcdef")},
        // Nothing separates the texts: these two lists are one pattern.
        {"NoSeparators", {{"ab", "c", "d"}}, pattern_fnv("abcd")},
        {"NoSeparators2", {{"a", "bc", "d"}}, pattern_fnv("abcd")},
        // Bytes compare unsigned: "\xC3..." sorts after "z"; a prefix sorts first.
        {"UnsignedBytes", {{"\xC3\xA9", "", ""}, {"z", "", ""}}, pattern_fnv("z\xC3\xA9")},
        {"PrefixFirst", {{"ab", "", ""}, {"a", "", ""}}, pattern_fnv("aab")},
        {"PredicateBreaksTie", {{"s", "q", "1"}, {"s", "p", "2"}}, pattern_fnv("sp2sq1")},
    };
    PatternLibrary library;
    for (const auto& c : cases) {
        EXPECT_EQ(library.compute_structural_hash(c.triples), c.expected) << c.name;
    }
}

TEST(PatternLibrary, ReorderedTriplesCountAsOnePatternKeepingTheFirstOrderAndTimes) {
    // Starts 123,456 ns past a whole microsecond boundary's thousands, so the truncation below
    // shows.
    ManualClock clock(1'700'000'000'000'123'456ULL);
    PatternLibrary library(clock);
    library.insert_or_update({kPatternAbc, kPatternDef});
    clock.advance_ns(5'000'000'000ULL);
    // The same triples reversed give the same hash, so the count rises to 2 and last_seen moves by
    // five seconds.
    library.insert_or_update({kPatternDef, kPatternAbc});

    const auto all = library.get_all_patterns();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].occurrence_count, 2u);
    EXPECT_EQ(all[0].triples, (PatternTriples{kPatternAbc, kPatternDef}));
    EXPECT_EQ(all[0].structural_hash, library.compute_structural_hash({kPatternAbc, kPatternDef}));
    // Stamped at microsecond resolution from the injected clock.
    EXPECT_EQ(all[0].first_seen_ns, 1'700'000'000'000'123'000ULL);
    // Five seconds later, truncated the same way.
    EXPECT_EQ(all[0].last_seen_ns, 1'700'000'005'000'123'000ULL);

    const auto found = library.find_matching(all[0].structural_hash);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].occurrence_count, 2u);
    // An unknown hash finds nothing.
    EXPECT_TRUE(library.find_matching(12345).empty());
}

TEST(PatternLibrary, AnEmptyListIsNeverInserted) {
    PatternLibrary library;
    library.insert_or_update({});
    EXPECT_TRUE(library.get_all_patterns().empty());
    // Although the empty list hashes to the starting value, nothing is stored under it.
    EXPECT_TRUE(library.find_matching(0xcbf29ce484222325ULL).empty());
}

TEST(PatternLibrary, PrefixSearchFollowsTheStoredOrder) {
    PatternLibrary library;
    library.insert_or_update({kPatternAbc, kPatternDef});
    library.insert_or_update({{"x", "y", "z"}});
    struct Case {
        const char* name;
        PatternTriples prefix;
        std::size_t found;
    };
    // def is in the first pattern but second in its order, so it is no prefix; an empty prefix
    // matches both patterns, and one longer than a pattern matches none.
    const Case cases[] = {
        {"Empty prefix returns everything", {}, 2},
        {"First stored triple", {kPatternAbc}, 1},
        {"Second stored triple is no prefix", {kPatternDef}, 0},
        {"Whole pattern", {kPatternAbc, kPatternDef}, 1},
        {"Longer than the pattern", {kPatternAbc, kPatternDef, kPatternAbc}, 0},
        {"One text differs", {{"a", "b", "x"}}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(library.search_by_prefix(c.prefix).size(), c.found) << c.name;
    }
}

}  // namespace
}  // namespace velmor::memory
