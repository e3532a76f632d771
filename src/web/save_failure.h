// The reply to a request whose save failed. What the request changed is in
// effect and held in memory until the store's next save writes it; the reply
// says which file could not be written and why, with the status of a failed
// request, so no caller takes it for data on disk.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/web_types.h"

namespace velmor::web {

// The files as the replies name them.
inline constexpr const char* kJournalFile = "the activity journal";
inline constexpr const char* kLearningFile = "the learning weights file";
inline constexpr const char* kEpisodeFile = "the episode history";
inline constexpr const char* kPrivacySettingsFile = "the privacy settings file";
inline constexpr const char* kGraphSnapshotFile = "the graph snapshot";
inline constexpr const char* kArchive = "the archive";

struct NotSaved {
    NotSaved(std::string what, int error, std::string reason = {})
        : what(std::move(what)), error(error), reason(std::move(reason)) {}

    std::string what;    // the file, as a user knows it: "the activity journal"
    int error = 0;       // errno of the failed write; 0 when it gave none
    std::string reason;  // without an errno, the failure's own text, if any
};

// "the activity journal could not be written (No space left on device)"
std::string describe(const NotSaved& failure);

// 507 Insufficient Storage when every failure is for want of space (ENOSPC,
// EDQUOT): the same request succeeds once space is freed. 500 for any other.
int not_saved_status(const std::vector<NotSaved>& failures);

// "<subject> not saved: <describe>; <describe>"
std::string not_saved_message(std::string_view subject, const std::vector<NotSaved>& failures);

// not_saved_status with {"status":"error","message":not_saved_message}.
WebResponse not_saved_response(std::string_view subject, const std::vector<NotSaved>& failures);

}  // namespace velmor::web
