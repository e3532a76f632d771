// Local time for tests: a zone with daylight saving fixed for a test's
// duration, and the epoch milliseconds of a local wall-clock time in it.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::testing {

// Central European time: the spring change skips 02:00-03:00 on the last
// Sunday of March, the autumn one repeats 02:00-03:00 on the last Sunday of October.
inline constexpr const char* kZoneWithDst = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets one environment variable for its lifetime and puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// TZ for its lifetime, in force for the C library's local-time calls.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone = kZoneWithDst) : env_(std::in_place, "TZ", zone) { tzset(); }
    ~ScopedTimeZone() {
        env_.reset();
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<ScopedEnv> env_;
};

// Milliseconds of a local wall-clock time in the zone in force.
inline std::uint64_t local_ms(int year, int month, int day, int hour = 0, int minute = 0) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return static_cast<std::uint64_t>(mktime(&t)) * 1000;
}

}  // namespace velmor::testing
