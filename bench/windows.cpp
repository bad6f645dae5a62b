// Two ordinary top-level windows for the benchmarks: an editor in a terminal
// and a browser, each with WM_CLASS and _NET_WM_NAME. The first is activated
// (by the window manager when one runs, else by setting _NET_ACTIVE_WINDOW
// ourselves). Prints "ready" once it is the active window, then stays until
// it is killed.

#include <poll.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <xcb/xcb.h>

namespace {

xcb_connection_t* connection;
xcb_window_t root;

xcb_atom_t atom(std::string_view name) {
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
}

xcb_window_t root_window_property(std::string_view name) {
    auto* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, atom(name), XCB_ATOM_WINDOW, 0, 1), nullptr);
    xcb_window_t window = 0;
    if (reply != nullptr && xcb_get_property_value_length(reply) == sizeof window) {
        std::memcpy(&window, xcb_get_property_value(reply), sizeof window);
    }
    std::free(reply);
    return window;
}

xcb_window_t make_window(std::string_view wm_class, std::string_view title, std::int16_t x) {
    const xcb_window_t window = xcb_generate_id(connection);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, x, 10, 280, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_map_window(connection, window);
    return window;
}

void activate(xcb_window_t window) {
    if (root_window_property("_NET_SUPPORTING_WM_CHECK") == 0) {
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32,
                            1, &window);
        return;
    }
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2;  // from a pager: window managers obey it
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

}  // namespace

int main() {
    connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        std::fprintf(stderr, "windows: cannot connect to the X server\n");
        return 1;
    }
    root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    using namespace std::string_view_literals;
    const xcb_window_t editor =
        make_window("xterm\0XTerm\0"sv, "user@desk: ~/src/plovik — vim bench/driver.cpp", 10);
    make_window("Navigator\0firefox-esr\0"sv, "Release notes — Mozilla Firefox", 320);

    // The window manager may take a moment to manage the windows; ask again
    // until it has made the editor the active window (20 s at most).
    for (int attempt = 0; attempt < 200 && root_window_property("_NET_ACTIVE_WINDOW") != editor; ++attempt) {
        activate(editor);
        xcb_flush(connection);
        const timespec pause{0, 100'000'000};
        nanosleep(&pause, nullptr);
    }
    if (root_window_property("_NET_ACTIVE_WINDOW") != editor) {
        std::fprintf(stderr, "windows: the editor window did not become active\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // Sleeps until the server goes away or the process is killed.
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) std::free(event);
    return 0;
}
