// Scoped changes to the process environment for configuration tests: every
// variable touched is put back as it was when the guard goes away.
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmor::testing {

class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        for (const auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }
    // Clears every variable the configuration reads, so the caller's shell cannot leak in.
    void clear_velmor() {
        for (const char* name : {"VELMOR_SOCKET", "VELMOR_API_TOKEN", "VELMOR_IPC_SECRET", "VELMOR_TTL",
                                 "VELMOR_WAL", "VELMOR_SIMULATE", "VELMOR_LOG_LEVEL", "VELMOR_LOG_FILE",
                                 "VELMOR_LOG_JSON", "VELMOR_CONSUMER_BUILD", "VELMOR_WEB_ENABLED"}) {
            unset(name);
        }
    }

private:
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// Everything the logger writes to standard output while f runs.
inline std::string capture_log(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace velmor::testing
