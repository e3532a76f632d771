// A memory layer over a graph that a thread of its own is writing, for the
// tests that read the layer meanwhile: edge i (from 1) joins entities
// i % 50 + 1 and i % 70 + 1 and starts at start_of(i), each added under the
// graph's exclusive lock as the daemon's builder does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "graph/temporal_graph.h"
#include "perception/memory_layer.h"
#include "support/manual_clock.h"

namespace velmor::perception {

class MemoryLayerWriterFixture {
public:
    MemoryLayerWriterFixture() : graph(3600, 0.0f, clock, std::chrono::milliseconds(1)), layer(clock) {
        layer.set_graph(&graph);
    }
    MemoryLayerWriterFixture(const MemoryLayerWriterFixture&) = delete;
    MemoryLayerWriterFixture& operator=(const MemoryLayerWriterFixture&) = delete;
    // A failed assertion must not leave the writer running past the graph.
    ~MemoryLayerWriterFixture() { finish_writing(); }

    void start_writing(std::uint64_t edges, std::function<std::uint64_t(std::uint64_t)> start_of) {
        writing_ = true;
        writer_ = std::thread([this, edges, start_of = std::move(start_of)] {
            for (std::uint64_t i = 1; i <= edges; ++i) {
                CausalEdge e;
                e.src_id = i % 50 + 1;
                e.dst_id = i % 70 + 1;
                e.start_ts = start_of(i);
                e.metadata = i;
                std::lock_guard lock(graph.get_mutex());
                graph.add_edge(e);
            }
            writing_ = false;
        });
    }

    bool writing() const { return writing_.load(); }

    void finish_writing() {
        if (writer_.joinable()) writer_.join();
    }

    velmor::testing::ManualClock clock;
    TemporalGraph graph;
    memory::MemoryLayer layer;

private:
    std::atomic<bool> writing_{false};
    std::thread writer_;
};

}  // namespace velmor::perception
