// The closed sessions' list and its indexes: the SipHash the indexes use,
// checked against the published vectors, and the list's answers checked
// against a plain scan while sessions that share one application and start
// are added, updated, moved to another key and removed in every pattern.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "activity/keyed_hash.h"
#include "activity/session_list.h"

namespace velmor::activity {
namespace {

TEST(KeyedHash, SipHashGivesThePublishedVectors) {
    // Key 00 01 … 0f, message 00 01 … (n-1).
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    std::string message;
    for (char c = 0; c < 15; ++c) message.push_back(c);
    EXPECT_EQ(siphash24(k0, k1, ""), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash24(k0, k1, message.substr(0, 1)), 0x74f839c593dc67fdULL);
    EXPECT_EQ(siphash24(k0, k1, message), 0xa129ca6149be45e5ULL);
}

// What the list must answer, found by scanning it.
std::size_t first_with(const std::vector<AppSession>& list, const std::string& app, std::uint64_t start) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].app_name == app && list[i].start_ms == start) return i;
    return SessionList::npos;
}

void expect_answers_as_a_scan(const SessionList& list) {
    const auto& all = list.sessions();
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(list.find_id(all[i].id), i) << all[i].id;
        ASSERT_EQ(list.find_app_start(all[i].app_name, all[i].start_ms), first_with(all, all[i].app_name, all[i].start_ms))
            << all[i].app_name << " " << all[i].start_ms;
    }
    EXPECT_EQ(list.find_app_start("none", 1), SessionList::npos);
}

// Three keys shared by many sessions, one of them by most: every removal
// pattern (the first of a key, its last, one between, all but one, all) and
// updates that move a session into the middle of another key's run.
TEST(SessionList, SessionsSharingAKeyAreFoundFirstInListOrderThroughEveryChange) {
    const std::string apps[] = {"Editor", "Editor", "Editor", "Mail", "Zoom"};
    std::mt19937 random(7);
    SessionList list;
    std::size_t made = 0;
    const auto add = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++made) {
            const std::string& app = apps[random() % 5];
            list.push_back({"s" + std::to_string(made), app, "", app == "Editor" ? 100 : 100 + random() % 2, 500});
        }
    };
    add(400);
    expect_answers_as_a_scan(list);
    struct Removal {
        const char* name;
        std::function<bool(const AppSession&, std::size_t)> drop;  // (session, its position)
    };
    const Removal removals[] = {
        {"the first of each key", [&](const AppSession& s, std::size_t at) {
             return at == first_with(list.sessions(), s.app_name, s.start_ms);
         }},
        {"one in three", [](const AppSession&, std::size_t at) { return at % 3 == 1; }},
        {"the last ones", [&](const AppSession&, std::size_t at) { return at + 20 >= list.size(); }},
        {"every Editor but one", [&](const AppSession& s, std::size_t at) {
             return s.app_name == "Editor" && at != list.find_app_start("Editor", 100) && at % 17 != 0;
         }},
        {"everything", [](const AppSession&, std::size_t) { return true; }},
    };
    for (const auto& removal : removals) {
        SCOPED_TRACE(removal.name);
        // Decided on the list as it stands, before any is removed.
        std::vector<char> drop(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) drop[i] = removal.drop(list.sessions()[i], i) ? 1 : 0;
        std::size_t at = 0;
        list.erase_if([&](const AppSession&) { return drop[at++] != 0; });
        expect_answers_as_a_scan(list);
        // Updates in place, under the same key and under another one.
        for (std::size_t i = 0; i < list.size(); i += 7) {
            AppSession s = list.sessions()[i];
            s.end_ms += 1;
            if (i % 2 == 0) s.app_name = s.app_name == "Editor" ? "Mail" : "Editor";
            if (s.app_name == "Editor") s.start_ms = 100;
            list.replace(i, std::move(s));
        }
        expect_answers_as_a_scan(list);
        add(150);
        expect_answers_as_a_scan(list);
    }
}

}  // namespace
}  // namespace velmor::activity
