/*
 * The static logger's implementation. The public entry points check the level without locking.
 * write_log then takes log_mutex, stamps and formats the line as text or JSON, writes it to the
 * chosen console stream and, when file logging is on, to the LogFile. The setters change the
 * shared state under the same mutex. enable_file_logging opens whatever path set_log_file stored
 * last, so it has to come after that call.
 */
#include "logging/logging.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>

#include "logging/log_file.h"
#include "util/json_escape.h"

namespace velmor {

std::mutex Logger::log_mutex;
std::atomic<LogLevel> Logger::min_level{LogLevel::INFO};
bool Logger::use_json_format = false;
bool Logger::log_to_file = false;
std::string Logger::log_file_path;
LogConsole Logger::console = LogConsole::STDOUT;

namespace {
// Replaced or dropped only by enable_file_logging; write_log uses it only while log_to_file is
// also set.
std::unique_ptr<LogFile> log_file_stream;  // guarded by Logger::log_mutex

// The text form is written as the caller gave it (escaping is the caller's,
// through util::log_safe), so a cut only steps back over UTF-8 continuation
// bytes to land between characters.
void append_bounded(std::string& line, const std::string& text) {
    if (text.size() <= Logger::kMaxTextBytes) {
        line += text;
        return;
    }
    std::size_t end = Logger::kMaxTextBytes;
    // For a four-byte character whose lead byte sits at 4094, text[4096] and text[4095] are
    // continuation bytes. end therefore drops to 4094, and the whole character is left out.
    for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) --end;
    line.append(text, 0, end);
    // The mark is given the full text length, not the kept length.
    line += util::log_cut_mark(text.size());
}
}  // namespace

void Logger::log(LogLevel level, const std::string& component, const std::string& message) {
    // Filtered lines cost no allocation: the hot paths log at DEBUG.
    if (!passes(level)) return;
    write_log(level, "[" + component + "] " + message);
}

void Logger::debug(const std::string& message) { if (passes(LogLevel::DEBUG)) write_log(LogLevel::DEBUG, message); }
void Logger::info(const std::string& message) { if (passes(LogLevel::INFO)) write_log(LogLevel::INFO, message); }
void Logger::warn(const std::string& message) { if (passes(LogLevel::WARN)) write_log(LogLevel::WARN, message); }
void Logger::error(const std::string& message) { if (passes(LogLevel::ERROR)) write_log(LogLevel::ERROR, message); }

// min_level is atomic and read without the lock in passes; taking the lock here orders the store
// with the other setters and with lines being written.
void Logger::set_min_level(LogLevel level) {
    std::lock_guard<std::mutex> lock(log_mutex);
    min_level.store(level);
}

LogLevel Logger::get_min_level() { return min_level.load(); }

void Logger::set_json_format(bool on) {
    std::lock_guard<std::mutex> lock(log_mutex);
    use_json_format = on;
}

void Logger::set_console(LogConsole where) {
    std::lock_guard<std::mutex> lock(log_mutex);
    console = where;
}

void Logger::set_log_file(const std::string& path) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_file_path = path;
}

void Logger::enable_file_logging(bool on) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_to_file = on;
    // on=false, or an empty path, closes any open log file.
    if (on && !log_file_path.empty()) {
        auto stream = std::make_unique<LogFile>(log_file_path);
        bool opened = stream->open();
        // The stream is kept even when opening failed; log_to_file is then cleared so write_log
        // skips it.
        log_file_stream = std::move(stream);
        if (!opened) {
            std::cerr << "[Logger] Failed to open log file: " << log_file_path << '\n';
            std::cerr.flush();
            log_to_file = false;
        }
    } else {
        log_file_stream.reset();
    }
}

const char* Logger::level_to_string(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::INFO: return "INFO";
        case LogLevel::WARN: return "WARN";
        case LogLevel::ERROR: return "ERROR";
    }
    return "UNKNOWN";
}

LogLevel Logger::level_from_string(const std::string& text) {
    if (text == "DEBUG") return LogLevel::DEBUG;
    if (text == "WARN") return LogLevel::WARN;
    if (text == "ERROR") return LogLevel::ERROR;
    // Matching is exact and case-sensitive, so "debug" gives INFO.
    return LogLevel::INFO;
}

std::string Logger::get_timestamp() {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // The milliseconds come from the same time point as the seconds; the correction keeps them in
    // 0..999 for a time before the epoch.
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    std::tm local{};
    localtime_r(&secs, &local);
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    // strftime fills 19 characters, which leaves room in the 40-byte buffer for the dot and three
    // digits.
    std::snprintf(buf + n, sizeof buf - n, ".%03lld", ms);
    return buf;
}

void Logger::write_log(LogLevel level, const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mutex);
    std::string stamp = get_timestamp();
    std::string line;
    if (use_json_format) {
        line = "{\"timestamp\":\"" + stamp + "\",\"level\":\"" + level_to_string(level) +
               "\",\"message\":\"" + util::json_escape(text, kMaxTextBytes) + "\"}";
    } else {
        line = "[" + stamp + "] [" + level_to_string(level) + "] ";
        append_bounded(line, text);
    }
    line += '\n';
    std::ostream& out = console == LogConsole::STDERR ? std::cerr : std::cout;
    out << line;
    out.flush();
    // The console is flushed after each line; the file gets the same bytes, the line feed
    // included.
    if (log_to_file && log_file_stream && log_file_stream->is_open()) log_file_stream->write(line);
}

}  // namespace velmor
