// The live event stream: bus events become one-line JSON texts in a bounded
// queue shared by every stream connection; each connection takes one line per
// period, or a graph summary when the queue is empty.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "event_bus/event_bus.h"
#include "graph/graph_stream.h"
#include "graph/temporal_graph.h"
#include "perception/high_attention_event.h"
#include "reasoning/reasoning_events.h"
#include "util/json_escape.h"
#include "web/server.h"
#include "web/socket_io.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace {

// Six significant digits, as a standard stream writes a float by default.
std::string short_float(float value) {
    // Turns graph, reasoning and high-attention bus events into one-line JSON texts held in a
    // bounded queue under stream_mutex. Every SSE session pulls from that one queue, so each line
    // reaches whichever session asks first, not all of them. When the queue is empty a session
    // gets graph counts, or a heartbeat when there is no graph. run_sse_session gives each
    // connection a phase of the shared period through the gate's slot mask and sends one message
    // per turn. On exit it returns its slot, socket entry and stream count under gate.mutex. Graph
    // reads use try_to_lock, so a busy graph yields less detail rather than a wait.
    char buf[64];
    // For example 0.123456789f gives "0.123457", and 1e-7f gives "1e-07".
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::general, 6);
    return std::string(buf, res.ptr);
}

}  // namespace

// A kind of 0 writes edge_add and any other value writes edge_close. Names and pids appear only
// when the lock was free and the entity exists, so the same edge can be sent with or without them.
std::string WebHandler::format_edge_line(const EdgeLine& e) const {
    std::string line = "{\"type\":\"";
    line += e.kind == 0 ? "edge_add" : "edge_close";
    line += "\",\"edge_id\":" + std::to_string(e.edge_id);
    line += ",\"src_id\":" + std::to_string(e.src_id);
    line += ",\"dst_id\":" + std::to_string(e.dst_id);
    line += ",\"edge_type\":\"";
    line += edge_type_to_string(static_cast<EdgeType>(e.edge_type));
    line += "\",\"metadata\":" + std::to_string(e.metadata);
    line += ",\"timestamp_ns\":" + std::to_string(e.timestamp_ns);
    line += ",\"end_ts\":" + std::to_string(e.end_ts);
    if (graph) {
        // If a writer holds the graph, the line goes out without names or grade instead of
        // blocking the caller.
        std::shared_lock lock(graph->get_mutex(), std::try_to_lock);
        if (lock.owns_lock()) {
            if (auto it = graph->entities.find(e.src_id); it != graph->entities.end()) {
                line += ",\"src_name\":\"" + util::json_escape(it->second.name) + "\"";
                line += ",\"src_pid\":" + std::to_string(it->second.pid);
            }
            if (auto it = graph->entities.find(e.dst_id); it != graph->entities.end()) {
                line += ",\"dst_name\":\"" + util::json_escape(it->second.name) + "\"";
                line += ",\"dst_pid\":" + std::to_string(it->second.pid);
            }
            if (auto it = graph->edges.find(e.edge_id); it != graph->edges.end()) {
                unsigned grade = static_cast<unsigned>(it->second.evidence_grade);
                line += ",\"evidence_grade\":\"L" + std::to_string(grade > 4 ? 3 : grade) + "\"";
                line += ",\"unclaimed\":";
                line += it->second.unclaimed ? "true" : "false";
                // attributed_claim_id is left out entirely when empty.
                if (!it->second.attributed_claim_id.empty()) {
                    line += ",\"attributed_claim_id\":\"" + util::json_escape(it->second.attributed_claim_id) + "\"";
                }
            }
        }
    }
    line += "}";
    return line;
}

std::string WebHandler::format_high_attention_line(std::uint64_t entity_id, float score) {
    return "{\"type\":\"high_attention\",\"entity_id\":" + std::to_string(entity_id) +
           ",\"score\":" + short_float(score) + "}";
}

std::string WebHandler::format_reasoning_line(std::uint64_t entity_id, bool partial, std::size_t candidates) {
    // partial carries the reasoning result's timed_out flag.
    return std::string("{\"type\":\"reasoning_complete\",\"entity_id\":") + std::to_string(entity_id) +
           ",\"partial\":" + (partial ? "true" : "false") + ",\"candidate_count\":" + std::to_string(candidates) + "}";
}

void WebHandler::on_high_attention_event(const attention::HighAttentionEvent& event) {
    enqueue_stream_event(format_high_attention_line(event.entity_id, event.score));
}

void WebHandler::on_graph_stream_event(const graph_stream::GraphStreamEvent& event) {
    enqueue_stream_event(format_edge_line({event.kind, event.edge_id, event.src_id, event.dst_id,
                                           static_cast<std::uint8_t>(event.edge_type), event.metadata,
                                           event.timestamp_ns, event.end_ts}));
}

void WebHandler::on_reasoning_complete_event(const reasoning::ReasoningCompleteEvent& event) {
    enqueue_stream_event(
        format_reasoning_line(event.entity_id, event.result.timed_out, event.result.root_causes.size()));
}

// Each handler formats its line when the event arrives, so names reflect the graph at that moment,
// not at send time.
void WebHandler::subscribe_graph_events(event_bus::EventBus& bus) {
    graph_subscription = bus.subscribe<graph_stream::GraphStreamEvent>(
        [this](const graph_stream::GraphStreamEvent& e) { on_graph_stream_event(e); }, "WebHandler");
    reasoning_subscription = bus.subscribe<reasoning::ReasoningCompleteEvent>(
        [this](const reasoning::ReasoningCompleteEvent& e) { on_reasoning_complete_event(e); }, "WebHandler");
    attention_subscription = bus.subscribe<attention::HighAttentionEvent>(
        [this](const attention::HighAttentionEvent& e) { on_high_attention_event(e); }, "WebHandler");
}

void WebHandler::enqueue_stream_event(std::string line) {
    std::lock_guard lock(stream_mutex);
    // When the queue is full the new line is dropped and the older ones are kept.
    if (stream_queue.size() < kStreamQueueLimit) stream_queue.push_back(std::move(line));
}

std::size_t WebHandler::stream_queue_size() const {
    std::lock_guard lock(stream_mutex);
    return stream_queue.size();
}

// Pops the oldest line. The queue lock is released before the graph is read, so producers are not
// held up by it.
std::string WebHandler::build_stream_event() {
    {
        std::lock_guard lock(stream_mutex);
        if (!stream_queue.empty()) {
            std::string line = std::move(stream_queue.front());
            stream_queue.pop_front();
            return line;
        }
    }
    if (!graph) return "{\"type\":\"heartbeat\"}";
    std::size_t entities = 0, edges = 0, active = 0;
    {
        std::shared_lock lock(graph->get_mutex(), std::try_to_lock);
        // If the graph lock is busy, all three counts stay 0.
        if (lock.owns_lock()) {
            entities = graph->entities.size();
            edges = graph->edges.size();
            active = graph->open_edge_start.size();
        }
    }
    return "{\"type\":\"graph_stats\",\"entities\":" + std::to_string(entities) + ",\"edges\":" +
           std::to_string(edges) + ",\"active_edges\":" + std::to_string(active) + "}";
}

void run_sse_session(WebHandler& handler, int socket, StreamGate& gate) {
    using Clock = std::chrono::steady_clock;
    const int wait = static_cast<int>(gate.write_wait.count());
    // Each message is sent alone and at once: no coalescing delay on top of the period.
    int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    send_all(socket,
             "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
             "Connection: keep-alive\r\n\r\n",
             wait);

    // Streams take turns: each owns one of kMaxStreams phases of the period, so
    // a queued line waits for the next turn of any stream, not for all of them
    // at once. The first message goes at once, the next at this stream's first
    // turn at least one period later, then one per period.
    const auto step = gate.period / Server::kMaxStreams;
    // A slot of -1 means every phase is taken; the stream then sends one period after it started,
    // unaligned.
    int slot = -1;
    Clock::time_point due;
    {
        std::lock_guard lock(gate.mutex);
        const auto earliest = Clock::now() + gate.period;
        for (int s = 0; s < Server::kMaxStreams; ++s) {
            if (gate.slots_in_use & (1U << s)) continue;
            auto phase = gate.epoch + s * step;
            // A ceiling division. With earliest at epoch + 2.3 periods and a phase at epoch + 0.5
            // period, periods = ceil(1.8) = 2, so the turn is epoch + 2.5 periods.
            auto periods = (earliest - phase + gate.period - Clock::duration(1)) / gate.period;
            auto turn = phase + std::max<decltype(periods)>(periods, 0) * gate.period;
            // Keeps the free slot whose first turn comes soonest.
            if (slot < 0 || turn < due) {
                slot = s;
                due = turn;
            }
        }
        if (slot >= 0) gate.slots_in_use |= 1U << slot;
        if (slot < 0) due = earliest;
    }

    while (gate.running.load()) {
        // The first message is sent before any wait. A failed send ends the session.
        if (!send_all(socket, "data: " + handler.build_stream_event() + "\n\n", wait)) break;
        std::unique_lock lock(gate.mutex);
        // wait_until returns true only when running has turned false, which ends the loop;
        // reaching due returns false and leads to the next send.
        if (gate.wake.wait_until(lock, due, [&] { return !gate.running.load(); })) break;
        due += gate.period;
        for (auto now = Clock::now(); due < now;) due += gate.period;  // turns missed while writing
    }
    // Cleanup happens under gate.mutex, so the slot bit, socket set and stream count change
    // together.
    std::lock_guard lock(gate.mutex);
    if (slot >= 0) gate.slots_in_use &= ~(1U << slot);
    gate.sockets.erase(socket);
    ::close(socket);
    --gate.active_streams;
    // Wakes every waiter on gate.wake so it can re-read running and the stream count.
    gate.wake.notify_all();
}

}  // namespace velmor::web
