// knowledge_store.json: the exact text written, the reading rules, ids and
// evidence surviving a restart, bad input, and unusable files kept aside
// rather than lost.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "intelligence/knowledge/knowledge_store.h"
#include "support/kept_copies.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::intelligence {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velmor::testing::ManualClock;
using velmor::testing::TempDir;
using KsType = KnowledgeItem::Type;

// A fixed start for the clock, so items stored without a creation time carry this stamp and an
// export can be compared in full.
constexpr std::uint64_t kKsfNow = 1'700'000'000'000'000'000ULL;

// Reads in binary mode so the text compares byte for byte with export_json.
std::string ksf_read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lists every held id in the order query returns them, ascending as the expectations show; the
// limit is raised so it never cuts the list short.
std::vector<std::uint64_t> ksf_all_ids(const KnowledgeStore& store) {
    KnowledgeStore::QueryFilter all;
    all.limit = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> ids;
    for (const auto& item : store.query(all)) ids.push_back(item.id);
    return ids;
}

// Each test gets a clock fixed at kKsfNow, an empty store on it, and a path one directory below
// the temporary root.
struct KnowledgeStoreFile : ::testing::Test {
    ManualClock clock{kKsfNow};
    KnowledgeStore store{clock};
    TempDir dir;
    std::string path = dir.file("state/knowledge_store.json");

    // Captures what load_from_file prints while it runs and returns it, so tests can check the
    // store's log lines; the loaded count goes to count when one is given.
    std::string load(KnowledgeStore& into, std::uint64_t* count = nullptr) {
        ::testing::internal::CaptureStdout();
        const std::uint64_t n = into.load_from_file(path);
        if (count) *count = n;
        return ::testing::internal::GetCapturedStdout();
    }
    // Same capture for save_to_file, with its success flag passed back through ok.
    std::string save(const KnowledgeStore& from, bool* ok = nullptr) {
        ::testing::internal::CaptureStdout();
        const bool saved = from.save_to_file(path);
        if (ok) *ok = saved;
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(KnowledgeStoreFile, ExportWritesTheDocumentByteForByte) {
    // An empty store still writes its version and a zero count, in this member order.
    EXPECT_EQ(store.export_json(), "{\"version\":1,\"item_count\":0,\"items\":[]}");

    KnowledgeItem a;
    a.type = KsType::BELIEF;
    // Quote, newline, backslash and tab come out escaped; the non-ASCII bytes of predicate are
    // written unchanged.
    a.subject = "say \"hi\"\nnow";
    a.predicate = "caf\xC3\xA9";
    a.object = "x\\y";
    // Numbers are written with six significant digits: 0.1234567 becomes 0.123457 and 0.00001
    // becomes 1e-05.
    a.confidence = 0.1234567;
    a.uncertainty = 0.00001;
    a.created_at_ns = 1000;
    a.updated_at_ns = 2000;
    // The largest 64-bit id is written in full as an integer, not rounded through a double.
    a.evidence_ids = {2, 18446744073709551615ULL};
    a.provenance.source = ProvenanceSource::WORLD_MODEL;
    a.provenance.description = "tab\t";
    a.provenance.confidence = 0.8;
    store.store(a);
    KnowledgeItem b;
    b.type = static_cast<KsType>(9);  // written as FACT
    // JSON has no form for NaN or infinity: both are written as 0. b has no creation time, so both
    // its stamps come from the clock, kKsfNow.
    b.confidence = std::numeric_limits<double>::quiet_NaN();
    b.uncertainty = std::numeric_limits<double>::infinity();
    b.provenance.source = ProvenanceSource::UNKNOWN;
    b.provenance.confidence = 1;
    store.store(b);

    EXPECT_EQ(store.export_json(),
              "{\"version\":1,\"item_count\":2,\"items\":["
              "{\"id\":1,\"type\":\"BELIEF\",\"subject\":\"say \\\"hi\\\"\\nnow\",\"predicate\":\"caf\xC3\xA9\","
              "\"object\":\"x\\\\y\",\"description\":\"\",\"confidence\":0.123457,\"uncertainty\":1e-05,"
              "\"created_at_ns\":1000,\"updated_at_ns\":2000,\"evidence_ids\":[2,18446744073709551615],"
              "\"provenance_source\":\"world_model\",\"provenance_description\":\"tab\\t\","
              "\"provenance_confidence\":0.8},"
              "{\"id\":2,\"type\":\"FACT\",\"subject\":\"\",\"predicate\":\"\",\"object\":\"\",\"description\":\"\","
              "\"confidence\":0,\"uncertainty\":0,\"created_at_ns\":1700000000000000000,"
              "\"updated_at_ns\":1700000000000000000,\"evidence_ids\":[],\"provenance_source\":\"unknown\","
              "\"provenance_description\":\"\",\"provenance_confidence\":1}]}");
}

TEST_F(KnowledgeStoreFile, ExportOfBadUtf8AndNonFiniteNumbersStillLoads) {
    KnowledgeItem item;
    item.subject = "bad \xFF byte";
    item.provenance.description = "\xC3";
    item.confidence = -std::numeric_limits<double>::infinity();
    item.provenance.confidence = std::numeric_limits<double>::quiet_NaN();
    store.store(item);
    KnowledgeStore reloaded(clock);
    // The export must still be a document import_json accepts: the bad bytes come back as the
    // three-byte sequence checked below and the non-finite numbers as 0.
    ASSERT_EQ(reloaded.import_json(store.export_json()), 1u);
    const auto back = reloaded.get(1);
    EXPECT_EQ(back->subject, "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(back->provenance.description, "\xEF\xBF\xBD");
    EXPECT_EQ(back->confidence, 0.0);
    EXPECT_EQ(back->provenance.confidence, 0.0);
}

TEST_F(KnowledgeStoreFile, ReadingRulesForMembers) {
    const std::string doc =
        R"({"items":[{},)"
        R"({"type":"belief","provenance_source":"BELIEF_ENGINE"},)"
        R"({"type":"USER_CLAIM","provenance_source":"world_model","confidence":0.5,"uncertainty":0.2,)"
        R"("created_at_ns":10,"subject":"s","predicate":"p","object":"o","description":"d",)"
        R"("provenance_description":"pd","provenance_confidence":0.3,"evidence_ids":7},)"
        R"({"provenance_source":"INVESTIGATION_ENGINE"},)"
        R"({"provenance_source":"unknown"}]})";
    // All five elements are taken; missing or unrecognised members fall back to defaults rather
    // than skipping the element.
    EXPECT_EQ(store.import_json(doc), 5u);

    const auto empty = store.get(1);
    // An empty element takes FACT, confidence 1, uncertainty 0, provenance confidence 0.8, an
    // UNKNOWN source, the clock's time for both stamps and one initial snapshot.
    EXPECT_EQ(empty->type, KsType::FACT);
    EXPECT_EQ(empty->confidence, 1.0);
    EXPECT_EQ(empty->uncertainty, 0.0);
    // The natural key joins subject, predicate and object with a bar, so three empty parts give
    // two bars.
    EXPECT_EQ(empty->get_natural_key(), "||");
    EXPECT_EQ(empty->provenance.confidence, 0.8);
    EXPECT_EQ(empty->provenance.source, ProvenanceSource::UNKNOWN);
    EXPECT_EQ(empty->created_at_ns, kKsfNow);
    EXPECT_EQ(empty->updated_at_ns, kKsfNow);
    ASSERT_EQ(empty->confidence_history.size(), 1u);
    EXPECT_EQ(empty->confidence_history[0].reason, "initial");

    const auto lower = store.get(2);
    EXPECT_EQ(lower->type, KsType::FACT);  // "type" is matched exactly
    // provenance_source, unlike type, reads this upper-case engine name.
    EXPECT_EQ(lower->provenance.source, ProvenanceSource::BELIEF_ENGINE);

    const auto full = store.get(3);
    EXPECT_EQ(full->type, KsType::USER_CLAIM);
    EXPECT_EQ(full->provenance.source, ProvenanceSource::WORLD_MODEL);
    EXPECT_EQ(full->created_at_ns, 10u);
    // Without updated_at_ns the update stamp takes the given creation time, 10, not the clock.
    EXPECT_EQ(full->updated_at_ns, 10u);
    EXPECT_EQ(full->get_natural_key(), "s|p|o");
    EXPECT_EQ(full->provenance.description, "pd");
    EXPECT_EQ(full->provenance.confidence, 0.3);
    EXPECT_TRUE(full->evidence_ids.empty());  // a number, not an array: ignored

    // Only eight of the upper-case names are read.
    EXPECT_EQ(store.get(4)->provenance.source, ProvenanceSource::UNKNOWN);
    // Lower-case unknown maps to UNKNOWN too, the same result as an unread name.
    EXPECT_EQ(store.get(5)->provenance.source, ProvenanceSource::UNKNOWN);

    struct Upper {
        const char* name;
        ProvenanceSource source;
    };
    // The eight upper-case names that are read, plus one lower-case name; each is imported alone
    // into a fresh store so it lands at id 1.
    const Upper uppers[] = {{"COLLECTOR", ProvenanceSource::COLLECTOR},
                            {"INFERENCE_ENGINE", ProvenanceSource::INFERENCE_ENGINE},
                            {"ATTENTION_ENGINE", ProvenanceSource::ATTENTION_ENGINE},
                            {"MEMORY_ENGINE", ProvenanceSource::MEMORY_ENGINE},
                            {"REASONING_ENGINE", ProvenanceSource::REASONING_ENGINE},
                            {"LEARNING_ENGINE", ProvenanceSource::LEARNING_ENGINE},
                            {"BELIEF_ENGINE", ProvenanceSource::BELIEF_ENGINE},
                            {"USER_FEEDBACK", ProvenanceSource::USER_FEEDBACK},
                            {"ai_agent", ProvenanceSource::AI_AGENT}};
    for (const auto& u : uppers) {
        KnowledgeStore local(clock);
        ASSERT_EQ(local.import_json(std::string(R"({"items":[{"provenance_source":")") + u.name + "\"}]}"), 1u);
        EXPECT_EQ(local.get(1)->provenance.source, u.source) << u.name;
    }
}

TEST_F(KnowledgeStoreFile, OwnFileRoundTripsByteForByteWithIdsAndEvidence) {
    // Ids with gaps and evidence pointing backwards, forwards and at itself:
    // what a store looks like after the lowest items left.
    const std::string first_text = [&] {
        KnowledgeStore seed(clock);
        // Free ids 9, 4 and 12 are kept as given; evidence 99 names nothing and still survives,
        // and 12 cites itself.
        EXPECT_EQ(seed.import_json(R"({"items":[{"id":9,"subject":"a"},{"id":4,"subject":"b","evidence_ids":[9,99]},)"
                                   R"({"id":12,"subject":"c","evidence_ids":[4,12],"confidence":0.333}]})"),
                  3u);
        return seed.export_json();
    }();
    EXPECT_THAT(first_text, HasSubstr(R"({"id":4,"type":"FACT","subject":"b")"));  // ascending ids
    KnowledgeStore seed(clock);
    // The export is re-imported so the saved file can be compared with text that has already been
    // through one round trip.
    seed.import_json(first_text);
    ASSERT_TRUE(seed.save_to_file(path));
    EXPECT_EQ(ksf_read_text(path), first_text);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    KnowledgeStore restarted(clock);
    std::uint64_t n = 0;
    const std::string log = load(restarted, &n);
    EXPECT_EQ(n, 3u);
    // A clean load prints nothing.
    EXPECT_EQ(log, "");
    EXPECT_EQ(restarted.export_json(), first_text);
    EXPECT_EQ(ksf_all_ids(restarted), (std::vector<std::uint64_t>{4, 9, 12}));
    EXPECT_EQ(restarted.get(12)->evidence_ids, (std::vector<std::uint64_t>{4, 12}));
    // 12 reaches 4 and, through it, 9; the self-citation adds no second node and 99 adds none.
    EXPECT_EQ(restarted.trace_provenance(12).nodes.size(), 3u);
    // New items go above every id in use.
    EXPECT_EQ(restarted.store(KnowledgeItem{}), 13u);
}

TEST_F(KnowledgeStoreFile, ImportIntoAStoreInUseKeepsFreeIdsAndFollowsEvidence) {
    for (int i = 0; i < 5; ++i) store.store(KnowledgeItem{});  // ids 1..5 in use
    const std::string doc =
        R"({"items":[)"
        R"({"id":5,"subject":"taken"},)"                               // 5 in use: gets 6
        R"({"id":20,"subject":"free","evidence_ids":[5,3,42]},)"       // keeps 20; 5 is the element now 6
        R"({"subject":"no id","evidence_ids":[20]},)"                  // gets 21
        R"({"id":9223372036854775808,"subject":"too big"},)"           // 2^63: gets 22
        R"({"id":20,"subject":"twice","evidence_ids":[9223372036854775808]},)"  // duplicate: 23
        R"({"id":0,"subject":"zero"}]})";                              // 24
    // Every element is stored; only the ids move.
    EXPECT_EQ(store.import_json(doc), 6u);
    EXPECT_EQ(store.get(6)->subject, "taken");
    EXPECT_EQ(store.get(20)->subject, "free");
    // 3 names no element of the document: it keeps naming the store's item 3.
    EXPECT_EQ(store.get(20)->evidence_ids, (std::vector<std::uint64_t>{6, 3, 42}));
    EXPECT_EQ(store.get(21)->subject, "no id");
    // Evidence follows document ids to where their elements landed; 42, like 3, names no element
    // and is kept as written.
    EXPECT_EQ(store.get(21)->evidence_ids, (std::vector<std::uint64_t>{20}));
    EXPECT_EQ(store.get(22)->subject, "too big");
    EXPECT_EQ(store.get(23)->subject, "twice");
    // The id 2^63 was not kept, but as a document id it still leads to the element stored at 22,
    // even from an element whose own duplicate id was replaced.
    EXPECT_EQ(store.get(23)->evidence_ids, (std::vector<std::uint64_t>{22}));
    EXPECT_EQ(store.get(24)->subject, "zero");
    // Item 20 cites 6 after the remap, so 6 has one dependent.
    EXPECT_EQ(store.get_dependents(6).size(), 1u);
    // The next id is one above the highest in use, 24.
    EXPECT_EQ(store.store(KnowledgeItem{}), 25u);
}

// A fresh id handed to one element is not in the table yet: a later element
// asking for that id must get another, or one item would replace the other.
TEST_F(KnowledgeStoreFile, AnIdGivenToAnEarlierElementIsNotKeptForALaterOne) {
    store.store(KnowledgeItem{});  // id 1 in use, 2 is next
    const std::string doc = R"({"items":[{"id":1,"subject":"a"},{"id":2,"subject":"b","evidence_ids":[1]}]})";
    // a asks for 1, which is taken, and is given 2; b then asks for 2 and gets 3. Two elements
    // plus the item held make 3.
    EXPECT_EQ(store.import_json(doc), 2u);
    EXPECT_EQ(store.get_item_count(), 3u);
    EXPECT_EQ(store.get(2)->subject, "a");
    EXPECT_EQ(store.get(3)->subject, "b");
    // b's evidence 1 follows a to 2.
    EXPECT_EQ(store.get(3)->evidence_ids, std::vector<std::uint64_t>{2});
}

TEST_F(KnowledgeStoreFile, ImportingTwiceDoublesAndTheNaturalKeysMoveToTheSecond) {
    const std::string doc = R"({"items":[{"id":1,"subject":"a"},{"id":2,"subject":"b","evidence_ids":[1]}]})";
    EXPECT_EQ(store.import_json(doc), 2u);
    // The second import finds ids 1 and 2 held and gives 3 and 4; nothing is replaced.
    EXPECT_EQ(store.import_json(doc), 2u);
    EXPECT_EQ(store.get_item_count(), 4u);
    EXPECT_EQ(store.get_by_natural_key("a||")->id, 3u);
    EXPECT_EQ(store.get_by_natural_key("b||")->id, 4u);
    // Evidence in the second copy follows its own element: 1 became 3.
    EXPECT_EQ(store.get(4)->evidence_ids, std::vector<std::uint64_t>{3});
}

// The store keeps its highest ids: an imported item that the cap would take
// down again is never put in, so it cannot take a kept item's natural key
// with it on the way out.
TEST_F(KnowledgeStoreFile, AnImportPastTheCapKeepsTheHighestIdsAndTheKeysOfWhatStays) {
    // A store capped at four items.
    KnowledgeStore small(clock, 4);
    ASSERT_EQ(small.import_json(R"({"items":[{"id":100,"subject":"keep"},{"id":200,"subject":"b"}]})"), 2u);
    // 100 and 200 held plus 5, 300 and 150 make five against a cap of four; 5 is lowest and never
    // stored, so the keep key goes on naming 100.
    EXPECT_EQ(small.import_json(R"({"items":[{"id":5,"subject":"keep"},)"
                                R"({"id":300,"subject":"c","evidence_ids":[5,200]},{"id":150,"subject":"d"}]})"),
              3u);
    EXPECT_EQ(ksf_all_ids(small), (std::vector<std::uint64_t>{100, 150, 200, 300}));
    const auto keep = small.get_by_natural_key("keep||");
    ASSERT_TRUE(keep.has_value());
    EXPECT_EQ(keep->id, 100u);
    // Evidence is kept as written even when the cited item is absent, and the dependents index
    // still lists 300 under 5.
    EXPECT_EQ(small.get(300)->evidence_ids, (std::vector<std::uint64_t>{5, 200}));
    EXPECT_EQ(small.get_dependents(200).size(), 1u);
    EXPECT_EQ(small.get_dependents(5).size(), 1u);
}

// A document is read item by item; one holding more items than any file of
// the store's could is refused whole, before anything is stored.
TEST_F(KnowledgeStoreFile, ADocumentOfMoreItemsThanAFileHoldsIsRefusedWhole) {
    // A document of n empty elements.
    auto empties = [](std::size_t n) {
        std::string text = "{\"items\":[{}";
        for (std::size_t i = 1; i < n; ++i) text += ",{}";
        return text + "]}";
    };
    {
        KnowledgeStore local(clock);
        // The count returned is of elements read; the store itself keeps no more than kMaxItems of
        // them.
        EXPECT_EQ(local.import_json(empties(KnowledgeStore::max_document_items())), KnowledgeStore::max_document_items());
        EXPECT_EQ(local.get_item_count(), KnowledgeStore::kMaxItems);
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << empties(KnowledgeStore::max_document_items() + 1);
    // A held item shows the refused load leaves the store as it was; n starts at 7 so the test
    // sees it written as 0.
    store.store(KnowledgeItem{});
    std::uint64_t n = 7;
    EXPECT_THAT(load(store, &n), HasSubstr("not loaded whole: more than " +
                                           std::to_string(KnowledgeStore::max_document_items()) + " items"));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(store.get_item_count(), 1u);
}

// Ids below the store's or out of order are merged with it in one pass; the
// store must end as if the elements had been stored one by one: the key index
// names the item stored last under a key whatever its id, goes with it when
// it leaves, and keeps naming held items the document does not touch.
TEST_F(KnowledgeStoreFile, ImportOutOfIdOrderEndsAsIfStoredOneByOne) {
    KnowledgeStore small(clock, 6);
    // Trace: 9 is held, k is stored at 10 citing 9, then 5 is imported below both under h's key,
    // which now names 5.
    ASSERT_EQ(small.import_json(R"({"items":[{"id":9,"subject":"h"}]})"), 1u);
    KnowledgeItem k;
    k.subject = "k";
    k.evidence_ids = {9};
    ASSERT_EQ(small.store(k), 10u);
    ASSERT_EQ(small.import_json(R"({"items":[{"id":5,"subject":"h"}]})"), 1u);
    EXPECT_EQ(small.get_by_natural_key("h||")->id, 5u);
    // Imported in the order 40, 30, 3, 20: n's key would name 3, stored last, but 3 is the seventh
    // item and the lowest, so it never goes in and 30 keeps n.
    ASSERT_EQ(small.import_json(R"({"items":[{"id":40,"subject":"k","evidence_ids":[9]},)"
                                R"({"id":30,"type":"PATTERN","subject":"n"},)"
                                R"({"id":3,"subject":"n","evidence_ids":[9]},{"id":20,"subject":"m"}]})"),
              4u);
    // Seven items past a cap of six: 3, the lowest, never goes in, so the key
    // it shares stays with the item that is kept.
    EXPECT_EQ(ksf_all_ids(small), (std::vector<std::uint64_t>{5, 9, 10, 20, 30, 40}));
    EXPECT_EQ(small.get_by_natural_key("h||")->id, 5u);
    EXPECT_EQ(small.get_by_natural_key("k||")->id, 40u);
    EXPECT_EQ(small.get_by_natural_key("m||")->id, 20u);
    EXPECT_EQ(small.get_by_natural_key("n||")->id, 30u);
    std::vector<std::uint64_t> citing;
    for (const auto& item : small.get_dependents(9)) citing.push_back(item.id);
    // 3 also cited 9 but was never put in, so only 10 and 40 are listed.
    EXPECT_EQ(citing, (std::vector<std::uint64_t>{10, 40}));
    KnowledgeStore::QueryFilter patterns;
    patterns.type = KsType::PATTERN;
    // The type index takes 30 though it was imported out of id order.
    ASSERT_EQ(small.query(patterns).size(), 1u);
    EXPECT_EQ(small.query(patterns)[0].id, 30u);

    // The next store evicts 5: 9 keeps its key text but was never named again.
    EXPECT_EQ(small.store(KnowledgeItem{}), 41u);
    EXPECT_FALSE(small.get(5));
    EXPECT_FALSE(small.get_by_natural_key("h||"));
    // The new empty item takes the key of three empty parts.
    EXPECT_EQ(small.get_by_natural_key("||")->id, 41u);
}

TEST_F(KnowledgeStoreFile, BadInputTable) {
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t stored;
        std::vector<std::string> subjects;  // of what was stored, in order
    };
    // Root object, items array and element object make three levels; 61 brackets more make 64, the
    // deepest accepted, while 62 make 65.
    const std::string deep_ok = R"({"items":[{"subject":"deep","x":)" + std::string(61, '[') + std::string(61, ']') + "}]}";
    const std::string too_deep = R"({"items":[{"x":)" + std::string(62, '[') + std::string(62, ']') + "}]}";
    // Invalid or empty text, a comment, invalid UTF-8, a root array, a missing items member and an
    // items object each refuse the whole document.
    const Case cases[] = {
        {"not JSON", "{\"items\":[", 0, {}},
        {"empty", "", 0, {}},
        {"comment", "{\"items\":[] /* c */}", 0, {}},
        {"invalid UTF-8", "{\"items\":[{\"subject\":\"\xFF\"}]}", 0, {}},
        {"nesting of 64 levels", deep_ok, 1, {"deep"}},
        {"nesting past 64 levels", too_deep, 0, {}},
        {"root an array", "[{\"subject\":\"a\"}]", 0, {}},
        {"no items", "{\"version\":1}", 0, {}},
        {"items an object", "{\"items\":{\"subject\":\"a\"}}", 0, {}},
        {"bad elements skipped, the rest read",
         R"({"items":[7,{"subject":"a"},"s",null,[],{"subject":"b","confidence":"0.5"},)"
         R"({"subject":"c","id":-1},{"subject":"d","created_at_ns":1.5},{"subject":"e","evidence_ids":[1,"2"]},)"
         R"({"subject":"f","evidence_ids":[-3]},{"subject":"g","updated_at_ns":"now"},{"subject":null},)"
         R"({"subject":"h","type":1},{"subject":"i","provenance_confidence":true},)"
         R"({"subject":"j","id":18446744073709551616},{"subject":"z"}]})",
         2,
         {"a", "z"}},
    };
    for (const auto& c : cases) {
        KnowledgeStore local(clock);
        // Mistyped members, negative or fractional numbers, an id past 2^64 - 1 and non-object
        // elements each skip their element, so of the last case only a and z are stored; a number
        // where evidence_ids wants an array is instead ignored, as ReadingRulesForMembers shows.
        EXPECT_EQ(local.import_json(c.text), c.stored) << c.name;
        KnowledgeStore::QueryFilter all;
        std::vector<std::string> subjects;
        // The default filter lists what was stored, in id order.
        for (const auto& item : local.query(all)) subjects.push_back(item.subject);
        EXPECT_EQ(subjects, c.subjects) << c.name;
    }
}

TEST_F(KnowledgeStoreFile, MissingFileLoadsNothingQuietly) {
    std::uint64_t n = 7;
    // A missing file is not reported: the log is empty and n, set to 7, becomes 0.
    EXPECT_EQ(load(store, &n), "");
    EXPECT_EQ(n, 0u);
    bool ok = false;
    // No copy is reported kept aside, since there was no file to keep.
    EXPECT_THAT(save(store, &ok), Not(HasSubstr(".bad")));
    EXPECT_TRUE(ok);
    // The save writes the empty store's document.
    EXPECT_EQ(ksf_read_text(path), "{\"version\":1,\"item_count\":0,\"items\":[]}");
}

TEST_F(KnowledgeStoreFile, UnusableFileIsKeptAsideAtTheFirstSave) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::uint64_t loaded;
        const char* load_log;
    };
    const Case cases[] = {
        {"not JSON", [](const std::string& p) { std::ofstream(p) << "{\"items\":["; }, 0, "not loaded whole"},
        {"empty", [](const std::string& p) { std::ofstream{p}; }, 0, "not loaded whole"},
        {"an element skipped",
         [](const std::string& p) { std::ofstream(p) << R"({"items":[{"id":3,"subject":"kept"},{"id":"x"}]})"; }, 1,
         "1 element(s) skipped"},
        {"over 64 MiB",
         [](const std::string& p) {
             std::ofstream{p};
             // One byte over kMaxFileBytes; the log names that cap as 64 MiB.
             std::filesystem::resize_file(p, KnowledgeStore::kMaxFileBytes + 1);
         },
         0, "is larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(dir.file("state"));
        // Copies kept by an earlier case are removed so only_copy names this case's.
        for (const auto& kept : velmor::testing::kept_copies(path)) std::filesystem::remove_all(kept);
        c.make(path);
        const auto before = std::filesystem::file_size(path);
        KnowledgeStore local(clock);
        std::uint64_t n = 99;
        EXPECT_THAT(load(local, &n), HasSubstr(c.load_log));
        EXPECT_EQ(n, c.loaded);
        EXPECT_EQ(std::filesystem::file_size(path), before);  // untouched until a save

        // Store an item so the save has something of its own to write.
        local.store(KnowledgeItem{});
        bool ok = false;
        const std::string log = save(local, &ok);
        EXPECT_TRUE(ok);
        // The first save reports the unusable file kept under its new name, a file read only in
        // part included.
        EXPECT_THAT(log, HasSubstr("Unusable knowledge store kept as " + velmor::testing::only_copy(path)));
        ASSERT_TRUE(!velmor::testing::kept_copies(path).empty());
        // The kept copy has the size the file had when loaded.
        EXPECT_EQ(std::filesystem::file_size(velmor::testing::only_copy(path)), before);
        // The path now holds exactly the store's export.
        EXPECT_EQ(local.export_json(), ksf_read_text(path));
        // Only the first save moves a file aside.
        EXPECT_THAT(save(local, &ok), Not(HasSubstr(".bad")));
        for (const auto& kept : velmor::testing::kept_copies(path)) std::filesystem::remove_all(kept);
    }
}

TEST_F(KnowledgeStoreFile, UnusableFileRemovedBeforeTheSaveIsNotReportedKept) {
    std::filesystem::create_directories(dir.file("state"));
    std::ofstream(path) << "not json";
    EXPECT_THAT(load(store), HasSubstr("not loaded whole"));
    std::filesystem::remove(path);
    bool ok = false;
    // Once the file is gone there is nothing to keep aside, so the save reports no copy and leaves
    // none.
    EXPECT_THAT(save(store, &ok), Not(HasSubstr(".bad")));
    EXPECT_TRUE(ok);
    EXPECT_FALSE(!velmor::testing::kept_copies(path).empty());
}

TEST_F(KnowledgeStoreFile, LinksAndFifosAreNeitherReadNorWrittenThrough) {
    std::filesystem::create_directories(dir.file("state"));
    const std::string target = dir.write("target.json", R"({"items":[{"subject":"secret"}]})");
    std::filesystem::create_symlink(target, path);
    std::uint64_t n = 9;
    // The link is not followed: nothing is read through it and n becomes 0.
    EXPECT_THAT(load(store, &n), HasSubstr("is a symbolic link"));
    EXPECT_EQ(n, 0u);
    bool ok = false;
    EXPECT_THAT(save(store, &ok), Not(HasSubstr(".bad")));
    EXPECT_TRUE(ok);
    // The save puts a file of its own in the link's place and leaves the target's text untouched.
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(ksf_read_text(target), R"({"items":[{"subject":"secret"}]})");

    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    KnowledgeStore other(clock);
    EXPECT_THAT(load(other, &n), HasSubstr("is not a regular file"));  // returns: no writer is needed
    EXPECT_EQ(n, 0u);
}

// Filled past its file's cap through store(), the store is saved without its
// lowest ids (one WARN), and the next start reads back exactly those saved.
TEST_F(KnowledgeStoreFile, FilledPastTheCapTheNewestAreSavedAndReadBackAfterARestart) {
    // 64 KiB is 65536 bytes, given as the third constructor argument; the second keeps the default
    // item cap.
    constexpr std::uint64_t kCap = 64 << 10;
    KnowledgeStore small(clock, KnowledgeStore::kMaxItems, kCap);
    for (int i = 0; i < 17; ++i) {
        KnowledgeItem item;
        item.subject = "s" + std::to_string(i);
        // 4000 bytes of description each: 16 items carry 64000 bytes of it before any other
        // member, and the save keeps 15.
        item.description = std::string(4000, 'x');
        small.store(item);
    }
    bool ok = false;
    const std::string log = save(small, &ok);
    EXPECT_TRUE(ok);
    EXPECT_THAT(log, HasSubstr("[WARN] [KnowledgeStore] Left the 2 oldest knowledge items out of " + path +
                               ": with them it would be larger than 64 KiB"));
    const std::string text = ksf_read_text(path);
    EXPECT_LE(text.size(), kCap);
    // The saved document starts at id 3: ids 1 and 2 were the oldest.
    EXPECT_EQ(text.rfind("{\"version\":1,\"item_count\":15,\"items\":[{\"id\":3,", 0), 0u);

    KnowledgeStore restarted(clock, KnowledgeStore::kMaxItems, kCap);
    std::uint64_t n = 0;
    EXPECT_THAT(load(restarted, &n), Not(HasSubstr("WARN")));
    // The file was written within the cap, so it reads back whole and without a warning.
    EXPECT_EQ(n, 15u);
    const std::vector<std::uint64_t> ids = ksf_all_ids(restarted);
    ASSERT_EQ(ids.size(), 15u);
    EXPECT_EQ(ids.front(), 3u);
    EXPECT_EQ(ids.back(), 17u);
    // Ids start at 1, so s16 holds id 17.
    EXPECT_EQ(restarted.get(17)->subject, "s16");
    EXPECT_EQ(restarted.export_json(), text);
}

// The item limit of the reader is what a file at the cap holds of the
// smallest items the writer writes: a full file of such items reads whole.
TEST_F(KnowledgeStoreFile, AFullFileOfTheSmallestItemsTheWriterWritesReadsWhole) {
    constexpr std::uint64_t kCap = 64 << 10;
    // A clock at 1 keeps both stamps one digit long.
    ManualClock early{1};
    KnowledgeStore small(early, KnowledgeStore::kMaxItems, kCap);
    for (int i = 0; i < 400; ++i) {
        KnowledgeItem item;
        // Zero confidences and the UNKNOWN source keep each written element at its shortest.
        item.confidence = 0;
        item.provenance.source = ProvenanceSource::UNKNOWN;
        item.provenance.confidence = 0;
        small.store(item);
    }
    bool ok = false;
    // 400 such items do not fit, so the save leaves the oldest out.
    EXPECT_THAT(save(small, &ok), HasSubstr("Left the "));
    ASSERT_TRUE(ok);
    KnowledgeStore restarted(early, KnowledgeStore::kMaxItems, kCap);
    std::uint64_t n = 0;
    const std::string log = load(restarted, &n);
    EXPECT_THAT(log, Not(HasSubstr("WARN")));
    // The file at the cap holds no more elements than the reader's limit for that cap, so it loads
    // whole.
    EXPECT_LE(n, KnowledgeStore::max_document_items(kCap));
    EXPECT_GT(n, KnowledgeStore::max_document_items(kCap) - 5) << "a file at the cap holds nearly the limit";
    EXPECT_EQ(restarted.export_json(), ksf_read_text(path));
}

// Items the writer could not write back within the cap are not taken
// silently: elements written "{}" come back with every member, so the load
// says which will be left out, and the save keeps the file aside first.
TEST_F(KnowledgeStoreFile, ItemsThatWouldNotFitWrittenBackAreSaidAndTheFileKeptAside) {
    constexpr std::uint64_t kCap = 16 << 10;
    // Every other one with a text the writer escapes.
    std::string original = "{\"items\":[{}";
    // Odd elements carry a subject with a quote, a newline and a control escape; even ones are
    // empty. 60 elements in all.
    for (int i = 1; i < 60; ++i) original += i % 2 ? ",{\"subject\":\"caf\xC3\xA9 \\\"q\\\"\\n\\u0001\"}" : ",{}";
    original += "]}";
    dir.write("state/knowledge_store.json", original);
    KnowledgeStore small(clock, KnowledgeStore::kMaxItems, kCap);
    std::uint64_t n = 0;
    const std::string log = load(small, &n);
    // All 60 are read even though, written back with every member, they exceed 16 KiB.
    EXPECT_EQ(n, 60u);
    ASSERT_THAT(log, HasSubstr("[WARN] [KnowledgeStore] Knowledge store " + path +
                               " does not fit its file of at most 16 KiB when written back: the "));
    // The number follows the 18 characters of the text searched for.
    const std::size_t said = std::stoul(log.substr(log.find("written back: the ") + 18));
    EXPECT_THAT(log, HasSubstr("the " + std::to_string(said) + " oldest items will be left out of the next save"));

    bool ok = false;
    const std::string saved = save(small, &ok);
    EXPECT_TRUE(ok);
    EXPECT_THAT(saved, HasSubstr("Unusable knowledge store kept as " + velmor::testing::only_copy(path)));
    EXPECT_THAT(saved, HasSubstr("Left the " + std::to_string(said) + " oldest knowledge items out of " + path));
    // The kept copy is the original text, byte for byte.
    EXPECT_EQ(ksf_read_text(velmor::testing::only_copy(path)), original);
    KnowledgeStore restarted(clock, KnowledgeStore::kMaxItems, kCap);
    EXPECT_THAT(load(restarted, &n), Not(HasSubstr("WARN")));
    // The restart reads only what the save kept: 60 less the number the load announced.
    EXPECT_EQ(n, 60u - said);
}

}  // namespace
}  // namespace velmor::intelligence
