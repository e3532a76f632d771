// The local door to the daemon: a Unix-domain socket on which every connection
// carries one request line (a query, or a JSON command starting with "{") and
// gets one JSON reply line. A crew of pool size + 1 threads takes turns: the
// leader waits on the listening socket and on every open connection, gathers
// each request within a deadline and serves the first complete one itself,
// while an idle deputy stands by to take the lead over should serving take
// longer than a moment; further requests go to idle crew threads or wait in a
// queue. At most pool size requests are served at once. A text query runs on
// its serving thread under a time limit that decides its reply, not its run time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "intelligence/orchestration/system_metrics.h"
#include "ipc/briefing_documents.h"
#include "ipc/ipc_services.h"
#include "logging/log_throttle.h"
#include "query/query_engine.h"
#include "ipc/query_runner.h"

namespace velmor {

class IpcServer {
public:
    // Request and connection bounds; the defaults are the daemon's. Tests shorten
    // the times so that no test waits seconds for a deadline.
    struct Limits {
        std::size_t max_request_bytes = 8192;         // longer lines get "request too long"
        std::uint32_t request_deadline_ms = 5000;     // from accept to a complete request
        std::uint32_t write_timeout_ms = 10000;       // the whole reply write
        std::size_t discard_after_error_bytes = 1 << 20;  // read and dropped after "request too long"
        std::size_t max_connections = 0;              // 0: max(128, 2 × pool size)
    };

    // The daemon's form: queries go to the parser and the query engine.
    IpcServer(query::QueryEngine& query_engine, std::string socket_path, std::size_t pool_size, TemporalGraph* graph,
              activity::ActivityStore* journal, memory::MemoryEngine* memory_engine,
              attention::AttentionEngine* attention_engine);
    // Any query service (tests, benchmarks).
    IpcServer(ipc::QueryService& queries, std::string socket_path, std::size_t pool_size, TemporalGraph* graph,
              activity::ActivityStore* journal, memory::MemoryEngine* memory_engine,
              attention::AttentionEngine* attention_engine);
    ~IpcServer();

    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    // Set before start(); none of them may change while running.
    void set_query_timeout_ms(std::uint32_t ms) { query_timeout_ms_ = ms; }
    void set_ipc_secret(std::string secret) { ipc_secret_ = std::move(secret); }
    void set_auth_required(bool on) { auth_required_ = on; }
    // Also the door of AGENT_CLAIM (unless a claim intake is set after it).
    void set_agent_ingestion(AgentIngestionService* service);
    void set_claim_intake(ipc::ClaimIntake* intake) { claim_intake_ = intake; }
    // Null restores the real document builders.
    void set_briefing(ipc::BriefingReader* briefing) { briefing_ = briefing ? briefing : &documents_; }
    // The documents' wall clock; the journal's own in tests, so both agree on now.
    void set_document_clock(const util::Clock& clock) { document_clock_ = &clock; }
    void set_power_monitor(ipc::PowerReader* power) { power_ = power; }
    void set_system_signals(ipc::SignalsReader* signals) { signals_ = signals; }
    // Set before start(): read on the serving threads for HEALTH.
    void set_log_health(std::function<ipc::LogReading()> reader) { log_health_ = std::move(reader); }
    void set_metrics_reader(ipc::MetricsReader* metrics) { metrics_reader_ = metrics; }
    void set_metrics_collector(intelligence::SystemMetricsCollector collector) { metrics_collector_ = std::move(collector); }
    void set_limits(const Limits& limits) { limits_ = limits; }

    // Opens, binds and listens, then starts the crew; on a failure an
    // ERROR line is logged and the server stays stopped. Does nothing while running.
    void start();
    // Stops accepting, closes unfinished requests unanswered, removes the socket
    // file (only while it is the one bound), lets queued requests finish and joins
    // every thread. The destructor calls it.
    void stop();
    bool is_running() const { return running_.load(); }

    // The reply object (no newline) for one trimmed request line from connection fd.
    std::string dispatch_request(const std::string& line, int fd);
    // The JSON commands.
    std::string handle_json_cmd(const std::string& line, int fd);
    // Writes every byte within timeout_ms in total; false (errno set) otherwise.
    static bool write_full(int fd, std::string_view text, std::uint32_t timeout_ms);

private:
    IpcServer(std::unique_ptr<ipc::QueryService> owned, ipc::QueryService* queries, std::string socket_path,
              std::size_t pool_size, TemporalGraph* graph, activity::ActivityStore* journal,
              memory::MemoryEngine* memory_engine, attention::AttentionEngine* attention_engine);

    struct Pending;
    struct Gathering;
    struct Seat;
    struct Ready {
        int fd = -1;
        std::string request;
    };

    // One crew thread: serves queued requests, leads on when the lead is vacant,
    // else stands by as the deputy or waits for a request to be handed to it.
    void crew_loop(Seat& me, bool lead_first);
    // Gathers requests until this thread is to serve one itself (true, the
    // request in `mine`), or until the server stops (false).
    bool lead(Ready& mine);
    // Queues the requests gathered in this round and hands them to idle crew
    // threads; with a deputy standing by, this thread takes the oldest itself
    // and leaves the lead vacant.
    bool pass_on(Gathering& g, Ready& mine);
    // With the crew lock held: ends the vacancy and stops the grace timer.
    void take_vacant_lead();
    // The deputy's wait: until the grace timer runs out or the server stops.
    void wait_as_deputy();
    void accept_ready(Gathering& g);
    enum class ReadOutcome { kKeep, kReady, kClose };
    // Reads what the connection has: more to come, a complete request, or a
    // connection to close unanswered.
    ReadOutcome read_ready(Pending& conn);
    void expire(Gathering& g);
    // Takes the connection out of the wait set, then answers or closes it.
    void finish(Gathering& g, std::unordered_map<int, Pending>::iterator it, bool answer);
    void hand_off(Gathering& g, Pending& conn);
    void handle_client(int fd, std::string request);
    void close_connection(int fd);
    // Wakes the leader and every idle crew thread and joins the crew once the queue is empty.
    void end_crew();
    void log_accept_error(int err);
    // The stop descriptor, the epoll set over it and the listening socket, and
    // the deputy's grace timer.
    bool open_wait_set(int listen_fd);
    void close_wait_set();

    std::string run_text_query(const std::string& line);
    std::string health_json();
    std::string claim_json(const std::string& line, int fd);
    bool auth_passes(const std::string& given) const;
    std::size_t connection_cap() const;

    int listen_fd_ = -1;
    std::string socket_path_;
    std::atomic<bool> running_{false};
    std::size_t pool_size_;
    std::vector<std::thread> crew_;
    std::vector<std::unique_ptr<Seat>> seats_;
    std::unique_ptr<Gathering> gathering_;  // the leader's alone
    std::mutex crew_mutex_;
    std::deque<Ready> ready_;    // complete requests no server has taken yet
    std::vector<Seat*> idle_;    // crew threads waiting for an order, last in first out
    bool crew_stopping_ = false;
    bool lead_vacant_ = false;  // the leader is serving; the first one free leads on
    bool deputy_ = false;       // one idle crew thread waits on the grace timer
    std::unique_ptr<ipc::QueryService> owned_queries_;
    ipc::QueryService* queries_;
    std::unique_ptr<ipc::ClaimIntake> ingestion_intake_;
    std::uint32_t query_timeout_ms_ = 30000;
    TemporalGraph* graph_;
    activity::ActivityStore* journal_;
    memory::MemoryEngine* memory_engine_;
    attention::AttentionEngine* attention_engine_;
    AgentIngestionService* agent_ingestion_ = nullptr;
    ipc::ClaimIntake* claim_intake_ = nullptr;
    ipc::BriefingDocuments documents_;
    ipc::BriefingReader* briefing_ = &documents_;
    const util::Clock* document_clock_ = &util::SystemClock::instance();
    ipc::PowerReader* power_ = nullptr;
    std::function<ipc::LogReading()> log_health_;
    // A client that closes before its answer is a line a minute, not one each.
    LogThrottle write_failure_log_;
    ipc::SignalsReader* signals_ = nullptr;
    ipc::MetricsReader* metrics_reader_ = nullptr;
    intelligence::SystemMetricsCollector metrics_collector_;
    std::string ipc_secret_;
    bool auth_required_ = false;
    Limits limits_;

    int wake_fd_ = -1;   // eventfd that ends the leader's wait at stop()
    int epoll_fd_ = -1;  // the leader's wait set
    int grace_fd_ = -1;  // timerfd: wakes the deputy when the leader serves too long
    dev_t socket_dev_ = 0;
    ino_t socket_ino_ = 0;
    // Connections accepted and not yet closed, gathering, queued or being served.
    std::atomic<std::size_t> open_connections_{0};
    std::mutex stop_mutex_;
    std::int64_t last_accept_error_log_ms_ = -1;
};

}  // namespace velmor
