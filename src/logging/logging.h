// Process-wide logger: every component writes its lines here. It filters by a
// minimum level, formats text or JSON lines and writes them to standard output
// (or standard error) and, when file logging is on, to a log file that rolls
// over at 10 MiB. All state is static. No line grows past a few KiB, whatever
// a caller hands it.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

namespace velmor {

enum class LogLevel : int { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// Where log lines go on the console. Commands that print an answer on standard
// output send their log lines to standard error, so the answer can be redirected
// into a file on its own.
enum class LogConsole { STDOUT, STDERR };

class Logger {
public:
    // The most bytes of one line's text (component prefix and message) that
    // are written, in the JSON form counted after escaping; a longer text is
    // cut between characters and ends in util::log_cut_mark. Values quoted
    // from outside are cut much shorter by util::log_safe: this is the
    // backstop for a caller that quotes one without it.
    static constexpr std::size_t kMaxTextBytes = 4096;

    static void log(LogLevel level, const std::string& component, const std::string& message);

    static void debug(const std::string& message);
    static void info(const std::string& message);
    static void warn(const std::string& message);
    static void error(const std::string& message);

    static void set_min_level(LogLevel level);
    static LogLevel get_min_level();
    static void set_json_format(bool on);
    static void set_console(LogConsole where);
    static void set_log_file(const std::string& path);
    static void enable_file_logging(bool on);

    static const char* level_to_string(LogLevel level);
    static std::string get_timestamp();

    // Parses "DEBUG", "INFO", "WARN" or "ERROR"; anything else gives INFO.
    static LogLevel level_from_string(const std::string& text);

private:
    static bool passes(LogLevel level) {
        return static_cast<int>(level) >= 0 && static_cast<int>(level) <= 3 &&
               static_cast<int>(min_level.load(std::memory_order_relaxed)) <= static_cast<int>(level);
    }
    static void write_log(LogLevel level, const std::string& text);

    static std::mutex log_mutex;
    static std::atomic<LogLevel> min_level;
    static bool use_json_format;
    static bool log_to_file;
    static std::string log_file_path;
    static LogConsole console;
};

}  // namespace velmor
