// A private X server (Xvfb) for one test, and the little of a window manager a
// test needs: a mapped top-level window owned by a given pid, listed on the
// root and made the active one.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmor::testing {

class XvfbDisplay {
public:
    static bool installed() { return ::access("/usr/bin/Xvfb", X_OK) == 0; }

    // The server picks a free display number and tells it through a pipe.
    XvfbDisplay() {
        if (!installed()) return;
        int fds[2];
        if (::pipe(fds) != 0) return;
        server_ = ::fork();
        if (server_ < 0) return;
        if (server_ == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                    "320x240x24", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char ch = 0;
        while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
        ::close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~XvfbDisplay() {
        if (conn_ != nullptr) xcb_disconnect(conn_);
        if (server_ > 0) {
            ::kill(server_, SIGTERM);
            ::waitpid(server_, nullptr, 0);
        }
    }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool running() const { return !name_.empty(); }
    // ":N"; empty when the server did not start.
    const std::string& name() const { return name_; }

    // A mapped window owned by `owner`, with the WM_CLASS instance and class
    // given (and a title), listed as the only window and made active. True
    // once the server has taken all of it.
    bool show_active_window(pid_t owner, const std::string& instance, const std::string& cls,
                            const std::string& title = {}) {
        if (!running()) return false;
        if (conn_ == nullptr) {
            int screen_number = 0;
            conn_ = xcb_connect(name_.c_str(), &screen_number);
            if (xcb_connection_has_error(conn_)) return false;
        }
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        const xcb_window_t w = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 100, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(conn_, w);
        const auto pid = static_cast<std::uint32_t>(owner);
        if (!set_property(w, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, &pid, 1)) return false;
        const std::string wm_class = instance + '\0' + cls + '\0';
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
        if (!title.empty() &&
            !set_property(w, "WM_NAME", XCB_ATOM_STRING, 8, title.data(), static_cast<std::uint32_t>(title.size())))
            return false;
        if (!set_property(screen->root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW, 32, &w, 1) ||
            !set_property(screen->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, 32, &w, 1))
            return false;
        // A round trip: everything above has reached the server.
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        return !xcb_connection_has_error(conn_);
    }

private:
    // A property of 32-bit items (or 8-bit text) on a window.
    bool set_property(xcb_window_t w, const char* name, xcb_atom_t type, std::uint8_t format, const void* data,
                      std::uint32_t count) {
        auto* reply = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        if (reply == nullptr) return false;
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, reply->atom, type, format, count, data);
        std::free(reply);
        return true;
    }

    pid_t server_ = -1;
    std::string name_;
    xcb_connection_t* conn_ = nullptr;
};

}  // namespace velmor::testing
