// The log lines written while it lives, read back from a file of its own: a
// test counts what a component logged without capturing the whole stdout.
#pragma once

#include <cstddef>
#include <string>

#include "logging/logging.h"
#include "support/temp_dir.h"

namespace velmor::testing {

class LogCapture {
public:
    LogCapture() {
        Logger::set_log_file(dir_.file("log"));
        Logger::enable_file_logging(true);
    }
    ~LogCapture() {
        Logger::enable_file_logging(false);
        Logger::set_log_file("");
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return read_file(dir_.file("log")); }
    std::size_t count(const std::string& needle) const {
        const std::string t = text();
        std::size_t n = 0;
        for (std::size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
        return n;
    }

private:
    TempDir dir_;
};

}  // namespace velmor::testing
