// What an X11 display shows of its top-level windows, through libxcb: the
// window manager's stacking list and active window, and for each window its
// type, owner pid and class. Titles are never read. Only local displays
// (":N" or ":N.S") are reached, and every wait on the server is bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace velmor::platform {

struct X11Window {
    std::uint32_t id = 0;
    // _NET_WM_WINDOW_TYPE absent, or its first type _NET_WM_WINDOW_TYPE_NORMAL.
    bool normal_type = true;
    std::optional<std::int64_t> pid;  // _NET_WM_PID
    // The class (second string) of WM_CLASS, at most kMaxClassBytes + 1 bytes:
    // a longer class shows as longer than kMaxClassBytes.
    std::optional<std::string> wm_class;
};

struct X11Snapshot {
    // _NET_CLIENT_LIST_STACKING, topmost first (at most kMaxWindows).
    std::vector<X11Window> stacking;
    // _NET_ACTIVE_WINDOW, when set.
    std::optional<X11Window> active;
};

class X11WindowReader {
public:
    static constexpr std::size_t kMaxWindows = 512;
    static constexpr std::size_t kMaxClassBytes = 255;

    // display: e.g. ":0"; empty takes DISPLAY at each connection attempt.
    explicit X11WindowReader(std::string display = {}, int timeout_ms = 500);
    ~X11WindowReader();
    X11WindowReader(const X11WindowReader&) = delete;
    X11WindowReader& operator=(const X11WindowReader&) = delete;

    // Nothing at once without a display name; nothing after one bounded wait
    // when the server does not answer (the connection is then dropped and made
    // afresh on a later call).
    std::optional<X11Snapshot> read();

private:
    bool ensure_connected();
    void disconnect();

    std::string display_;
    int timeout_ms_;
    xcb_connection_t* conn_ = nullptr;
    std::uint32_t root_ = 0;
    // Atoms, interned once per connection.
    std::uint32_t atom_stacking_ = 0, atom_active_ = 0, atom_type_ = 0, atom_type_normal_ = 0, atom_pid_ = 0;
};

// The socket of a local display name (":N" or ":N.S"), or empty for any other.
std::string x11_local_socket_path(const std::string& display);

}  // namespace velmor::platform
