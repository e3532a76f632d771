// The reply to a request whose save failed; see save_failure.h.

#include "web/save_failure.h"

#include <cerrno>
#include <cstring>

#include "util/json_escape.h"
#include "web/request_helpers.h"

namespace velmor::web {

std::string describe(const NotSaved& failure) {
    // An errno takes precedence over a reason text; the reason is used only when error is 0.
    const std::string why = failure.error != 0        ? std::string(std::strerror(failure.error))
                            : !failure.reason.empty() ? failure.reason
                                                      : std::string("no reason given");
    return failure.what + " could not be written (" + why + ")";
}

int not_saved_status(const std::vector<NotSaved>& failures) {
    // Any failure whose errno is neither ENOSPC nor EDQUOT, including one with error 0, settles
    // the status at 500 at once.
    for (const NotSaved& f : failures) {
        if (f.error != ENOSPC && f.error != EDQUOT) return 500;
    }
    // An empty list gives 500, so 507 needs at least one failure and needs every failure to be for
    // want of space.
    return failures.empty() ? 500 : 507;
}

std::string not_saved_message(std::string_view subject, const std::vector<NotSaved>& failures) {
    std::string text = std::string(subject) + " not saved: ";
    // Failures are joined by "; " with nothing before the first; with none, the text ends at "not
    // saved: ".
    for (std::size_t i = 0; i < failures.size(); ++i) text += (i == 0 ? "" : "; ") + describe(failures[i]);
    return text;
}

WebResponse not_saved_response(std::string_view subject, const std::vector<NotSaved>& failures) {
    // The message is escaped here because it carries strerror text and the failures' own reasons.
    return make_json_error(not_saved_status(failures), util::json_escape(not_saved_message(subject, failures)));
}

}  // namespace velmor::web
