// libxcb reader of the window manager's window list. Requests are pipelined
// and every reply is awaited with a deadline, so a silent server costs one
// bounded wait.

#include "platform/x11_windows.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace velmor::platform {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

int remaining_ms(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The reply to `sequence`, or null on an X error (absent property, gone
// window). `failed` is set when the server did not answer in time or the
// connection broke: the caller must drop the connection.
template <typename Reply>
Reply* await_reply(xcb_connection_t* conn, unsigned int sequence, Deadline deadline, bool& failed) {
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(conn, sequence, &reply, &error)) {
            std::free(error);
            return static_cast<Reply*>(reply);
        }
        if (xcb_connection_has_error(conn)) break;
        pollfd pfd{xcb_get_file_descriptor(conn), POLLIN, 0};
        const int wait = remaining_ms(deadline);
        if (wait == 0 || ::poll(&pfd, 1, wait) <= 0) break;
    }
    failed = true;
    return nullptr;
}

// Whether anything answers a connection setup on the socket within the wait:
// xcb_connect itself would wait without bound for a server that accepts but
// never speaks.
bool server_answers(const std::string& socket_path, int timeout_ms) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    bool ok = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        // Little-endian setup request, protocol 11.0, no authorisation.
        const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        if (::send(fd, setup, sizeof setup, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof setup)) {
            pollfd pfd{fd, POLLIN, 0};
            ok = ::poll(&pfd, 1, timeout_ms) == 1 && (pfd.revents & POLLIN);
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

std::string x11_local_socket_path(const std::string& display) {
    if (display.size() < 2 || display[0] != ':') return {};
    std::size_t i = 1;
    while (i < display.size() && display[i] >= '0' && display[i] <= '9') ++i;
    if (i == 1 || i - 1 > 9) return {};
    if (i < display.size()) {
        if (display[i] != '.' || i + 1 == display.size()) return {};
        for (std::size_t j = i + 1; j < display.size(); ++j) {
            if (display[j] < '0' || display[j] > '9') return {};
        }
    }
    return "/tmp/.X11-unix/X" + display.substr(1, i - 1);
}

X11WindowReader::X11WindowReader(std::string display, int timeout_ms)
    : display_(std::move(display)), timeout_ms_(timeout_ms > 0 ? timeout_ms : 500) {}

X11WindowReader::~X11WindowReader() { disconnect(); }

void X11WindowReader::disconnect() {
    if (conn_ != nullptr) xcb_disconnect(conn_);
    conn_ = nullptr;
}

bool X11WindowReader::ensure_connected() {
    if (conn_ != nullptr) {
        if (!xcb_connection_has_error(conn_)) return true;
        disconnect();
    }
    std::string name = display_;
    if (name.empty()) {
        const char* env = std::getenv("DISPLAY");
        if (env == nullptr) return false;
        name = env;
    }
    const std::string socket_path = x11_local_socket_path(name);
    if (socket_path.empty() || !server_answers(socket_path, timeout_ms_)) return false;

    int screen_number = 0;
    xcb_connection_t* conn = xcb_connect(name.c_str(), &screen_number);
    if (conn == nullptr || xcb_connection_has_error(conn)) {
        if (conn) xcb_disconnect(conn);
        return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
        xcb_disconnect(conn);
        return false;
    }
    conn_ = conn;
    root_ = it.data->root;

    const char* names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_ACTIVE_WINDOW", "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_PID"};
    std::uint32_t* atoms[] = {&atom_stacking_, &atom_active_, &atom_type_, &atom_type_normal_, &atom_pid_};
    xcb_intern_atom_cookie_t cookies[5];
    for (int i = 0; i < 5; ++i) cookies[i] = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    xcb_flush(conn_);
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    bool failed = false;
    for (int i = 0; i < 5; ++i) {
        auto* reply = await_reply<xcb_intern_atom_reply_t>(conn_, cookies[i].sequence, deadline, failed);
        *atoms[i] = reply ? reply->atom : 0;
        std::free(reply);
    }
    if (failed || atom_stacking_ == 0) {
        disconnect();
        return false;
    }
    return true;
}

std::optional<X11Snapshot> X11WindowReader::read() {
    if (!ensure_connected()) return std::nullopt;
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    bool failed = false;

    auto root_cookie = xcb_get_property(conn_, 0, root_, atom_stacking_, XCB_ATOM_WINDOW, 0, kMaxWindows);
    auto active_cookie = xcb_get_property(conn_, 0, root_, atom_active_, XCB_ATOM_WINDOW, 0, 1);
    xcb_flush(conn_);
    std::vector<std::uint32_t> ids;
    if (auto* reply = await_reply<xcb_get_property_reply_t>(conn_, root_cookie.sequence, deadline, failed)) {
        if (reply->format == 32 && reply->type == XCB_ATOM_WINDOW) {
            const auto* w = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            const int n = xcb_get_property_value_length(reply) / 4;
            // The list runs bottom to top.
            for (int i = n - 1; i >= 0; --i) ids.push_back(w[i]);
        }
        std::free(reply);
    }
    std::optional<std::uint32_t> active_id;
    if (auto* reply = await_reply<xcb_get_property_reply_t>(conn_, active_cookie.sequence, deadline, failed)) {
        if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
            const std::uint32_t id = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            if (id != 0) active_id = id;
        }
        std::free(reply);
    }
    if (failed) {
        disconnect();
        return std::nullopt;
    }
    if (active_id) ids.push_back(*active_id);

    struct Cookies {
        xcb_get_property_cookie_t type, pid, wm_class;
    };
    std::vector<Cookies> cookies;
    cookies.reserve(ids.size());
    // The class is read one byte past the limit, with room for the instance
    // name before it, so an overlong class still shows as overlong.
    const std::uint32_t class_longs = static_cast<std::uint32_t>((2 * (kMaxClassBytes + 2) + 3) / 4);
    for (std::uint32_t id : ids) {
        cookies.push_back({xcb_get_property(conn_, 0, id, atom_type_, XCB_ATOM_ATOM, 0, 1),
                           xcb_get_property(conn_, 0, id, atom_pid_, XCB_ATOM_CARDINAL, 0, 1),
                           xcb_get_property(conn_, 0, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, class_longs)});
    }
    xcb_flush(conn_);
    std::vector<X11Window> windows;
    windows.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        X11Window w;
        w.id = ids[i];
        if (auto* r = await_reply<xcb_get_property_reply_t>(conn_, cookies[i].type.sequence, deadline, failed)) {
            if (r->format == 32 && xcb_get_property_value_length(r) >= 4) {
                w.normal_type = *static_cast<const std::uint32_t*>(xcb_get_property_value(r)) == atom_type_normal_;
            }
            std::free(r);
        }
        if (auto* r = await_reply<xcb_get_property_reply_t>(conn_, cookies[i].pid.sequence, deadline, failed)) {
            if (r->format == 32 && xcb_get_property_value_length(r) >= 4) {
                w.pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(r));
            }
            std::free(r);
        }
        if (auto* r = await_reply<xcb_get_property_reply_t>(conn_, cookies[i].wm_class.sequence, deadline, failed)) {
            if (r->format == 8 && r->type == XCB_ATOM_STRING) {
                const char* v = static_cast<const char*>(xcb_get_property_value(r));
                const std::size_t len = static_cast<std::size_t>(xcb_get_property_value_length(r));
                const void* nul = std::memchr(v, '\0', len);
                if (nul != nullptr) {
                    const std::size_t start = static_cast<std::size_t>(static_cast<const char*>(nul) - v) + 1;
                    std::string cls(v + start, len - start);
                    if (const auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
                    // A reply cut short by the read limit is a class longer than allowed.
                    if (r->bytes_after > 0 && cls.size() <= kMaxClassBytes) cls.resize(kMaxClassBytes + 1, '?');
                    if (cls.size() > kMaxClassBytes + 1) cls.resize(kMaxClassBytes + 1);
                    w.wm_class = std::move(cls);
                }
            }
            std::free(r);
        }
        if (failed) {
            disconnect();
            return std::nullopt;
        }
        windows.push_back(std::move(w));
    }

    X11Snapshot snapshot;
    if (active_id) {
        snapshot.active = windows.back();
        windows.pop_back();
    }
    snapshot.stacking = std::move(windows);
    return snapshot;
}

}  // namespace velmor::platform
