// Local identity file: one JSON line, replaced atomically.

#include "util/identity.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <sstream>
#include <random>
#include <utility>

#include "logging/logging.h"
#include "util/atomic_write.h"
#include "util/file_io.h"
#include "util/json_escape.h"
#include "util/paths.h"

namespace velmor::identity {

namespace {

// Callers hold the object's mutex; the generator is shared by every object, so it
// has a lock of its own.
std::string generate_uuid_v4() {
    static std::mutex generator_mutex;
    // Seeded once, on the first call, from std::random_device; each call of the 64-bit engine
    // yields 64 bits, so a and b give 128 bits, of which the version and variant bits are then
    // overwritten.
    static std::mt19937_64 generator{std::random_device{}()};
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    {
        std::lock_guard<std::mutex> lock(generator_mutex);
        a = generator();
        b = generator();
    }
    // Thirty-six characters (8+4+4+4+12 hex digits and four dashes) plus the terminating null.
    char text[37];
    // The third group is 0x4000 OR a's low 12 bits, so it always starts with 4 (low bits 0xabc
    // give "4abc"); the fourth is 0x8000 OR 14 bits of b, so it lies in 0x8000..0xbfff and starts
    // with 8, 9, a or b.
    std::snprintf(text, sizeof(text), "%08llx-%04llx-%04llx-%04llx-%012llx",
                  static_cast<unsigned long long>(a >> 32), static_cast<unsigned long long>((a >> 16) & 0xffff),
                  static_cast<unsigned long long>(0x4000 | (a & 0x0fff)),
                  static_cast<unsigned long long>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return text;
}

}  // namespace

std::string LocalIdentity::default_path() { return util::home_path(".velmor/identity.json"); }

LocalIdentity::LocalIdentity(std::string path) : path_(std::move(path)) {}

// Accepts only lowercase hex in the 8-4-4-4-12 layout; uppercase digits are refused, and the
// version and variant digits are not checked.
bool LocalIdentity::is_uuid_text(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// State is cleared first, so a missing or unreadable file leaves local_id_ empty. On bad_alloc the
// file is moved aside, and held_back_ records that the move failed, which keeps save from writing
// over it.
void LocalIdentity::load() {
    std::lock_guard<std::mutex> lock(mutex_);
    local_id_.clear();
    held_back_ = false;
    try {
        load_locked();
    } catch (const std::bad_alloc&) {
        local_id_.clear();
        std::string kept;
        held_back_ = !util::move_aside(path_, "LocalIdentity", kept);
        Logger::log(LogLevel::ERROR, "LocalIdentity",
                    "Identity file " + util::log_safe(path_) + " could not be held in memory, not read; " +
                        (held_back_     ? "it could not be kept aside"
                         : kept.empty() ? "it is gone already"
                                        : "kept as " + util::log_safe(kept)));
    }
}

void LocalIdentity::load_locked() {
    std::string text;
    const util::GuardedRead read = util::read_guarded(path_, kMaxFileBytes, text);
    if (read.status == util::ReadStatus::REFUSED) {
        set_aside_locked("Identity file " + util::log_safe(path_) + " " + read.refusal + ", not read");
        return;
    }
    // MISSING lands here: nothing is set aside and no identity is loaded.
    if (read.status != util::ReadStatus::OK) return;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A line scan, not a JSON parse: on the first line holding the quoted key, the value is
        // the text between the next two quotes. key + 10 skips the ten characters of "local_id"
        // with its quotes.
        auto key = line.find("\"local_id\"");
        if (key == std::string::npos) continue;
        auto open = line.find('"', key + 10);
        if (open == std::string::npos) continue;
        auto close = line.find('"', open + 1);
        if (close == std::string::npos) continue;
        std::string value = line.substr(open + 1, close - open - 1);
        // A malformed value ends the search; later lines are not tried.
        if (!is_uuid_text(value)) {
            set_aside_locked("Ignoring malformed local_id in " + util::log_safe(path_) +
                             "; a new identity will be created");
            return;
        }
        local_id_ = std::move(value);
        return;
    }
    // Truncated, garbage or of another shape: the new identity that follows
    // must not be the only thing left of it.
    set_aside_locked("Identity file " + util::log_safe(path_) + " holds no local_id; a new identity will be created");
}

void LocalIdentity::set_aside_locked(const std::string& problem) {
    held_back_ = !util::keep_aside(path_, "LocalIdentity", problem);
}

void LocalIdentity::save() const {
    std::lock_guard<std::mutex> lock(mutex_);
    save_locked();
}

void LocalIdentity::save_locked() const {
    // The file that could not be kept aside is not written over: the
    // identifier lives in memory until a start can move the file.
    if (held_back_) return;
    // slash > 0 skips a path with no slash or one directly under the root. mkdir creates only the
    // last folder, so the second stat confirms a directory is really there.
    auto slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string dir = path_.substr(0, slash);
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0) mkdir(dir.c_str(), 0700);
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            Logger::log(LogLevel::WARN, "LocalIdentity", "Cannot create directory for " + util::log_safe(path_));
            return;
        }
    }
    // local_id_ is written unescaped; it only ever comes from the generator or from text that
    // passed is_uuid_text.
    const std::string content = "{\"local_id\":\"" + local_id_ + "\",\"version\":1}";
    if (!util::atomic_write_json(path_, content)) {
        Logger::log(LogLevel::WARN, "LocalIdentity", "Cannot write " + util::log_safe(path_));
    }
}

void LocalIdentity::ensure() {
    // load locks mutex_ itself, so the lock here is taken only after it returns; std::mutex is not
    // recursive.
    load();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!local_id_.empty()) return;
    local_id_ = generate_uuid_v4();
    save_locked();
    Logger::log(LogLevel::INFO, "LocalIdentity", "Created local identity at " + util::log_safe(path_));
}

void LocalIdentity::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The file is not reread: if held_back_ is set, the new identifier stays in memory only.
    local_id_ = generate_uuid_v4();
    save_locked();
    Logger::log(LogLevel::INFO, "LocalIdentity", "Reset local identity at " + util::log_safe(path_));
}

// Empty until load has found an identifier or ensure or reset has made one.
std::string LocalIdentity::local_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_id_;
}

}  // namespace velmor::identity
