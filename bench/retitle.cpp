#include "bench/retitle.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bench/measure.h"

namespace bench {
namespace {

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
    auto* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
}

// The report title, and the same with a mark: both the same length, so that
// every heartbeat weighs the same.
constexpr std::string_view kTitles[] = {kReportTitle, "user@desk: ~/src/plovik — vim bench/driver.cp+"};

}  // namespace

Retitler::Retitler() : connection_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    name_ = atom(connection_, "_NET_WM_NAME");
    utf8_ = atom(connection_, "UTF8_STRING");
    auto* active = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, root, atom(connection_, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
        nullptr);
    if (active != nullptr && xcb_get_property_value_length(active) == sizeof window_) {
        std::memcpy(&window_, xcb_get_property_value(active), sizeof window_);
    }
    std::free(active);
}

Retitler::~Retitler() { xcb_disconnect(connection_); }

bool Retitler::next() {
    if (window_ == 0) return false;
    const std::string_view title = kTitles[count_++ % 2];
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, name_, utf8_, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    auto* handled = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    const bool answered = handled != nullptr;
    std::free(handled);
    return answered;
}

}  // namespace bench
