// The Endpoint Security client against a fake extension on a socket in a
// private folder: frames that yield records, frames that end the connection
// (with the reconnect after the pause), the peer's user check, the give-up
// after the attempts run out, the socket path, and a prompt stop.

#include "collector/esf_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "privacy/privacy_manager.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;

// Every read moves time on by 3 s, so each 2 s pause ends at its first look.
class SteppingClock final : public util::Clock {
public:
    // fetch_add hands back the value before the step, so the first read sees 1 s and the next 4 s.
    // Both methods share one counter, so a read of either clock moves both on.
    std::uint64_t now_ns() const override { return t_.fetch_add(3'000'000'000ULL); }
    std::uint64_t monotonic_ns() const override { return t_.fetch_add(3'000'000'000ULL); }

private:
    // It is mutable so the const reads can advance it, and atomic so reads from the client's
    // thread and the test's thread don't race.
    mutable std::atomic<std::uint64_t> t_{1'000'000'000ULL};
};

// Builds a 12-byte header: magic at bytes 0–3, version at byte 4, zeros at 5–7, length at 8–11. A
// payload of exactly payload_bytes follows. The header length and the real payload size are
// independent, so a test can announce one size and send another.
std::vector<unsigned char> frame(std::uint32_t magic, std::uint8_t version, std::uint32_t length, std::uint32_t pid,
                                 std::size_t payload_bytes) {
    std::vector<unsigned char> out(12, 0);
    // Byte i takes bits 8i to 8i+7, which is little-endian, so 0x11223344 goes out as 44 33 22 11.
    // The length field below is written the same way.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(magic >> (8 * i));
    out[4] = version;
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<unsigned char>(length >> (8 * i));
    velmor_event e{};
    e.timestamp_ns = 42;
    e.kind = static_cast<std::uint8_t>(RawEventKind::BLOCK);
    e.pid = pid;
    e.address = 0xabc;
    // Only the seven letters are copied. The bytes after them stay zero from e{}, which is what
    // lets the name read back as "esfproc".
    std::memcpy(e.comm, "esfproc", 7);
    const auto* raw = reinterpret_cast<const unsigned char*>(&e);
    std::vector<unsigned char> payload(raw, raw + sizeof e);
    // This cuts the raw record short or pads it with 0xEE, so longer payloads carry filler after a
    // complete record.
    payload.resize(payload_bytes, 0xEE);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A well-formed frame: right magic, version 1, and a header length equal to the bytes actually
// sent.
std::vector<unsigned char> good(std::uint32_t pid, std::uint32_t length = 80) {
    return frame(EsfFrameLayout::kMagic, 1, length, pid, length);
}

// The test side of the socket: it listens at the client's socket path and hands back accepted
// peers for the test to write into and close.
class FakeExtension {
public:
    explicit FakeExtension(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr{} zeroed the array and at most size−1 bytes are copied, so the path always ends
        // with a terminator.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // A bind or listen failure is recorded and the test goes on. The later accept_one then
        // returns -1 and the test's ASSERT_GE on it stops the test.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
            ADD_FAILURE() << "cannot listen on " << path;
        }
    }
    // Only the listening descriptor is closed here. Each test closes the peers it accepted itself.
    ~FakeExtension() { ::close(fd_); }
    // One client; its descriptor, or -1.
    int accept_one() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    // The accepted socket is blocking, so this write waits until the client has read enough. A
    // short write fails the test, but the ASSERT returns only from send, not from the caller.
    static void send(int fd, const std::vector<unsigned char>& bytes) {
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

private:
    std::string path_;
    int fd_ = -1;
};

class EsfClientTest : public ::testing::Test {
protected:
    // Privacy is reset because PrivacyManager is a process-wide instance. The socket lives in this
    // test's private folder, and the stepping clock makes every reconnect pause end at once.
    void SetUp() override {
        PrivacyManager::get_instance().configure(PrivacyConfig{});
        options_.socket_path = dir_.file("esf.sock");
        options_.clock = &clock_;
        options_.proc_root = dir_.file("proc");  // empty: names come from the records
    }
    // Reset again so a mode set by one test, such as PAUSED, never reaches the next.
    void TearDown() override { PrivacyManager::get_instance().configure(PrivacyConfig{}); }

    // Polls about 5 s at most (500 × 10 ms). Each drain asks only for the shortfall, so it never
    // takes more than n. It can return fewer, and callers assert the size.
    std::vector<VelmorEvent> wait_events(std::size_t n) {
        std::vector<VelmorEvent> got;
        for (int i = 0; i < 500 && got.size() < n; ++i) {
            queue_.drain(got, n - got.size());
            if (got.size() < n) std::this_thread::sleep_for(10ms);
        }
        return got;
    }
    // Gives up silently after about 5 s (1000 × 5 ms). Callers check the outcome afterwards.
    static void wait_for(const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    }

    testing::TempDir dir_;
    SteppingClock clock_;
    EsfAttestor::Options options_;
    ThreadSafeQueue<VelmorEvent> queue_;
};

TEST_F(EsfClientTest, EachFrameBecomesOneL4RecordAndLongPayloadsAreSkipped) {
    // The server listens before the client starts, so the first connection attempt succeeds.
    FakeExtension server(options_.socket_path);
    ::testing::internal::CaptureStdout();
    EsfAttestor client(queue_, options_);
    client.start();
    const int peer = server.accept_one();
    ASSERT_GE(peer, 0);
    auto bytes = good(101);
    // A 96-byte payload: its record must still yield pid 102. The 16 extra bytes must be skipped,
    // not read as the next header, or pid 103 would never arrive.
    auto longer = good(102, 96);
    auto last = good(103);
    bytes.insert(bytes.end(), longer.begin(), longer.end());
    bytes.insert(bytes.end(), last.begin(), last.end());
    FakeExtension::send(peer, bytes);
    auto events = wait_events(3);
    // This is checked before stop(), because after stop() the client reports itself disconnected.
    EXPECT_TRUE(client.connected());
    client.stop();
    ::close(peer);
    const std::string out = ::testing::internal::GetCapturedStdout();

    ASSERT_EQ(events.size(), 3u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        // pid 101, 102, 103 in turn, which shows the records keep frame order.
        EXPECT_EQ(events[i].pid, 101 + i);
        EXPECT_EQ(events[i].grade, EvidenceGrade::L4);
        EXPECT_EQ(events[i].source, "darwin-esf");
        EXPECT_EQ(events[i].edge_type, EdgeType::BLOCKS);
        EXPECT_EQ(events[i].address, 0xabcu);
        EXPECT_EQ(events[i].process_name, "esfproc");
    }
    EXPECT_NE(out.find("Connected to ESF extension at " + options_.socket_path), std::string::npos) << out;
    EXPECT_FALSE(client.connected());
}

// Frames are read a buffer at a time: a burst larger than the buffer, frames
// and skipped payloads across its edge, and a frame trickling in byte by byte
// all come through whole and in order.
TEST_F(EsfClientTest, FramesSplitAnyWayComeThroughInOrder) {
    FakeExtension server(options_.socket_path);
    ::testing::internal::CaptureStdout();
    EsfAttestor client(queue_, options_);
    client.start();
    const int peer = server.accept_one();
    ASSERT_GE(peer, 0);
    // 3000 frames plus one trickled frame makes 3001 expected records.
    constexpr std::uint32_t kBurst = 3000;
    std::vector<unsigned char> burst;
    for (std::uint32_t pid = 1; pid <= kBurst; ++pid) {
        // Every 7th carries a longer payload, one in 500 one longer than the buffer.
        const std::uint32_t length = pid % 500 == 0 ? 70'000 : pid % 7 == 0 ? 96 : 80;
        const auto f = good(pid, length);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    // The burst must cross the read buffer's edge more than once.
    ASSERT_GT(burst.size(), 2 * EsfAttestor::kReadBufferSize);
    // The socket holds less than the burst: the writer waits for the reader.
    std::thread writer([&] {
        FakeExtension::send(peer, burst);
        // pid 3001, one byte per write with 100 µs gaps, so the reader sees partial headers and
        // partial payloads.
        for (unsigned char byte : good(kBurst + 1)) {
            FakeExtension::send(peer, {byte});
            std::this_thread::sleep_for(100us);
        }
    });
    auto events = wait_events(kBurst + 1);
    writer.join();
    client.stop();
    ::close(peer);
    ::testing::internal::GetCapturedStdout();

    ASSERT_EQ(events.size(), kBurst + 1);
    for (std::uint32_t i = 0; i < events.size(); ++i) {
        // ASSERT stops at the first out-of-order pid instead of reporting thousands of failures.
        ASSERT_EQ(events[i].pid, i + 1);
        EXPECT_EQ(events[i].address, 0xabcu);
    }
    // A misread frame ends the connection and the client reconnects, which would raise this count,
    // as the bad-frame test shows.
    EXPECT_EQ(client.connections(), 1) << "no frame was misread";
}

TEST_F(EsfClientTest, RecordsPassThePrivacyGate) {
    struct Case {
        const char* name;
        PrivacyConfig config;
        std::size_t expected;
    };
    PrivacyConfig paused;
    paused.mode = PrivacyMode::PAUSED;
    PrivacyConfig excluding;
    excluding.excluded_apps = {"esfproc"};
    const Case cases[] = {{"paused", paused, 0}, {"excluded", excluding, 0}, {"standard", PrivacyConfig{}, 1}};
    for (const auto& c : cases) {
        PrivacyManager::get_instance().configure(c.config);
        // A fresh folder per case, because binding a path that already holds a socket fails.
        testing::TempDir dir;
        options_.socket_path = dir.file("esf.sock");
        FakeExtension server(options_.socket_path);
        ::testing::internal::CaptureStdout();
        {
            EsfAttestor client(queue_, options_);
            client.start();
            const int peer = server.accept_one();
            auto bytes = good(7);
            // The second frame, pid 8, shows the reader got past the first one.
            auto marker = good(8);
            bytes.insert(bytes.end(), marker.begin(), marker.end());
            FakeExtension::send(peer, bytes);
            // The standard case proves the reader got both; the others wait the same.
            std::vector<VelmorEvent> got;
            if (c.expected) got = wait_events(2);
            else std::this_thread::sleep_for(100ms), queue_.drain(got, 100);
            client.stop();
            ::close(peer);
            // Either 0 or both records: the gate lets all of them through or none.
            EXPECT_EQ(got.size(), c.expected * 2) << c.name;
        }
        ::testing::internal::GetCapturedStdout();
    }
}

TEST_F(EsfClientTest, BadFramesEndTheConnectionAndTheClientReconnects) {
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        bool closes_peer;  // the peer ends mid-record
        const char* warning;
    };
    auto short_payload = good(9);
    // The header still announces 80 bytes but only 40 follow. The peer then closes, so the client
    // meets end of stream mid-record.
    short_payload.resize(12 + 40);
    // Version 2 and length 79 end the connection with no magic warning. Only a wrong magic logs
    // one. Every case must lead to a second connection.
    const Case cases[] = {
        {"version 2", frame(EsfFrameLayout::kMagic, 2, 80, 9, 80), false, nullptr},
        {"length 79", frame(EsfFrameLayout::kMagic, 1, 79, 9, 79), false, nullptr},
        {"wrong magic", frame(0x46534556, 1, 80, 9, 80), false, "ESF frame magic mismatch"},
        {"short payload", short_payload, true, nullptr},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        options_.socket_path = dir.file("esf.sock");
        FakeExtension server(options_.socket_path);
        ::testing::internal::CaptureStdout();
        EsfAttestor client(queue_, options_);
        client.start();
        // The first connection, which receives the bad bytes.
        int peer = server.accept_one();
        FakeExtension::send(peer, c.bytes);
        if (c.closes_peer) ::close(peer);
        // After the pause it comes back; a good frame then gets through.
        const int second = server.accept_one();
        ASSERT_GE(second, 0) << c.name;
        FakeExtension::send(second, good(55));
        auto events = wait_events(1);
        client.stop();
        // The other peers are closed only after stop(), so in those cases it is the client, not
        // the peer, that ends the first connection.
        if (!c.closes_peer) ::close(peer);
        ::close(second);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].pid, 55u) << c.name << ": nothing of the bad frame gets through";
        // Exactly two connections: the bad frame ended the first, and no further reconnect
        // followed.
        EXPECT_EQ(client.connections(), 2) << c.name;
        EXPECT_EQ(out.find("ESF frame magic mismatch") != std::string::npos, c.warning != nullptr) << c.name << out;
        EXPECT_NE(out.find("ESF connection lost — retrying"), std::string::npos) << c.name;
    }
}

// Nothing ever listens at this path, so every connection attempt fails.
TEST_F(EsfClientTest, WithoutAnExtensionItGivesUpAfterThirtyAttempts) {
    ::testing::internal::CaptureStdout();
    EsfAttestor client(queue_, options_);
    EXPECT_FALSE(client.start());
    // It waits until the attempt count reaches the limit. The next check then confirms no attempt
    // follows it.
    wait_for([&] { return client.attempts() == EsfAttestor::kMaxAttempts; });
    client.stop();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(client.attempts(), 30);
    EXPECT_EQ(client.connections(), 0);
    EXPECT_NE(out.find("ESF extension not available — proc watcher remains primary"), std::string::npos);
    // The client never connected, so it must not report the connection as lost.
    EXPECT_EQ(out.find("ESF connection lost"), std::string::npos) << "a missing extension is not a lost one";
}

TEST_F(EsfClientTest, APeerOfAnotherUserIsRefusedOnEveryAttempt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    ::chmod(dir_.path().c_str(), 0777);
    // The child writes one byte once it is listening. The parent blocks on it, so the client
    // cannot try to connect before the bind.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Drop to nobody before listening, then serve every connection by closing it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, options_.socket_path.c_str(), sizeof addr.sun_path - 1);
        // _exit leaves the forked child without running the parent's exit handlers. The distinct
        // codes tell which step failed.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) _exit(2);
        (void)!::write(ready[1], "x", 1);
        // The child accepts and closes connections until the parent's SIGKILL.
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c >= 0) ::close(c);
        }
    }
    ::close(ready[1]);
    char x = 0;
    ASSERT_EQ(::read(ready[0], &x, 1), 1) << "the server did not start";
    ::close(ready[0]);

    ::testing::internal::CaptureStdout();
    {
        EsfAttestor client(queue_, options_);
        client.start();
        // Each attempt connects but fails the peer's user check, then pauses and tries again.
        wait_for([&] { return client.attempts() == EsfAttestor::kMaxAttempts; });
        client.stop();
        EXPECT_EQ(client.connections(), 0);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    std::size_t warnings = 0;
    // Searching again from at + 1 counts every occurrence of the warning.
    for (std::size_t at = out.find("failed UID attestation"); at != std::string::npos;
         at = out.find("failed UID attestation", at + 1)) {
        ++warnings;
    }
    // One warning per attempt, over all 30 attempts.
    EXPECT_EQ(warnings, 30u) << out;
    EXPECT_EQ(out.find("Connected to ESF"), std::string::npos);
    std::vector<VelmorEvent> none;
    queue_.drain(none, 10);
    EXPECT_TRUE(none.empty());
}

TEST_F(EsfClientTest, StopIsPromptDuringAReadAndDuringAPause) {
    FakeExtension server(options_.socket_path);
    ::testing::internal::CaptureStdout();
    {
        // A peer that announced 4 GiB and stalls mid-payload.
        EsfAttestor client(queue_, options_);
        client.start();
        const int peer = server.accept_one();
        // The header announces 0xFFFFFFFF bytes but only 200 follow. The reader is left waiting
        // for payload that never comes, and stop() must break that wait.
        auto huge = frame(EsfFrameLayout::kMagic, 1, 0xFFFFFFFFu, 1, 200);
        FakeExtension::send(peer, huge);
        // Gives the reader time to get into its blocked read.
        std::this_thread::sleep_for(50ms);
        client.stop();
        ::close(peer);
    }
    {
        // A clock that never moves: the reader stays in its first pause.
        testing::ManualClock still;
        // ManualClock is never advanced here, so the pause can only end through stop().
        options_.clock = &still;
        // Nothing listens on this path, so the first attempt fails and the reader enters its
        // pause.
        options_.socket_path = dir_.file("nobody-listens.sock");
        EsfAttestor client(queue_, options_);
        client.start();
        std::this_thread::sleep_for(50ms);
        client.stop();
        EXPECT_FALSE(client.connected());
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<VelmorEvent> got;
    queue_.drain(got, 10);
    // Neither the stalled frame nor the second client produced a record.
    EXPECT_TRUE(got.empty());
}

TEST(EsfSocketPathTest, FollowsHomeAndRefusesAPathTooLongForTheAddress) {
    // The value is copied because setenv may overwrite the storage that getenv's pointer refers
    // to.
    const char* saved = std::getenv("HOME");
    const std::string keep = saved ? saved : "";
    struct Case {
        const char* home;  // null: unset
        const char* path;
    } cases[] = {{nullptr, "/tmp/velmor-esf.sock"}, {"", "/tmp/velmor-esf.sock"}, {"/h/u", "/h/u/.velmor/velmor-esf.sock"}};
    for (const auto& c : cases) {
        if (c.home) ::setenv("HOME", c.home, 1);
        else ::unsetenv("HOME");
        EXPECT_EQ(EsfAttestor::socket_path_from_home(), c.path) << (c.home ? c.home : "(unset)");
    }
    if (saved) ::setenv("HOME", keep.c_str(), 1);

    ThreadSafeQueue<VelmorEvent> queue;
    EsfAttestor::Options options;
    // A 125-character path, longer than sun_path on common platforms.
    options.socket_path = "/tmp/" + std::string(120, 'x');
    ::testing::internal::CaptureStdout();
    EsfAttestor client(queue, options);
    // start() must refuse the path with a warning rather than cut it short and connect somewhere
    // else.
    client.start();
    client.stop();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[WARN] [Collector] ESF socket path too long"), std::string::npos) << out;
    EXPECT_NE(out.find("ESF extension not available — proc watcher remains primary"), std::string::npos) << out;
    EXPECT_EQ(client.connections(), 0);
}

}  // namespace
}  // namespace velmor
