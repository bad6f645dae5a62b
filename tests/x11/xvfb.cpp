#include "tests/x11/xvfb.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include <xcb/xtest.h>

namespace x11_test {
namespace {

using namespace std::chrono_literals;

std::filesystem::path lock_path(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

}  // namespace

Xvfb::Xvfb(std::vector<std::string> extra_args) : extra_args_(std::move(extra_args)) {
    // Parallel tests race for numbers: a server that loses exits at once and
    // the next number is tried.
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(200, 29999);
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int number = pick(random);
        if (std::filesystem::exists(lock_path(number))) continue;
        if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) continue;
        if (start(number)) return;
    }
    throw std::runtime_error("Xvfb did not start on any free display number");
}

Xvfb::~Xvfb() {
    if (process_ && process_->running()) {
        process_->signal(SIGCONT);  // a stopped server would not see the SIGTERM
        process_->signal(SIGTERM);
        if (!process_->wait(5s)) process_->signal(SIGKILL);
    }
    process_.reset();  // reaps, SIGKILL first if still running
    clear_leftovers();
}

std::filesystem::path Xvfb::socket_path() const { return "/tmp/.X11-unix/X" + std::to_string(number_); }

std::string Xvfb::log() const { return process_->err(); }

bool Xvfb::start(int number) {
    std::vector<std::string> argv{"Xvfb", ":" + std::to_string(number), "-nolisten", "tcp", "-noreset",
                                  "-screen", "0", "640x480x24", "-displayfd", "1"};
    argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
    auto process = std::make_unique<test_support::Process>(test_support::Process::Options{.argv = argv, .env = {}, .clear_env = false, .cwd = std::nullopt});
    // With -displayfd the server writes its number once it accepts clients.
    const std::string ready = std::to_string(number) + "\n";
    const bool up = test_support::wait_until(
        [&] { return process->out().find(ready) != std::string::npos || !process->running(); }, 20s);
    if (!up || !process->running() || !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
        return false;  // the destructor kills a server that never became ready
    }
    number_ = number;
    display_ = ":" + std::to_string(number);
    process_ = std::move(process);
    return true;
}

void Xvfb::kill() {
    process_->signal(SIGKILL);
    if (!process_->wait(10s)) throw std::runtime_error("Xvfb did not die");
    clear_leftovers();
}

void Xvfb::stop() { process_->signal(SIGSTOP); }

void Xvfb::resume() { process_->signal(SIGCONT); }

void Xvfb::restart() {
    if (process_->running()) kill();
    process_.reset();
    if (!start(number_)) throw std::runtime_error("Xvfb did not start again on " + display_);
}

void Xvfb::clear_leftovers() const {
    // A killed server leaves its lock and socket; both name our own number.
    if (number_ < 0) return;
    std::error_code ignored;
    std::filesystem::remove(lock_path(number_), ignored);
    std::filesystem::remove(socket_path(), ignored);
}

Openbox::Openbox(const std::string& display) {
    const std::string home = home_.path().string();
    process_ = std::make_unique<test_support::Process>(test_support::Process::Options{
        .argv = {"openbox", "--sm-disable"},
        .env = {{"DISPLAY", display}, {"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"},
                {"XDG_CACHE_HOME", home + "/.cache"}, {"XDG_DATA_HOME", home + "/.local/share"},
                {"XDG_CONFIG_DIRS", home + "/no-config-dirs"}},
        .clear_env = false,
        .cwd = std::nullopt,
    });
    DisplayClient probe(display);
    if (!test_support::wait_until([&] { return probe.window_manager_running() || !process_->running(); }, 20s) ||
        !process_->running()) {
        throw std::runtime_error("openbox did not start: " + process_->err());
    }
}

DisplayClient::DisplayClient(const std::string& display) {
    int screen = 0;
    connection_ = xcb_connect(display.c_str(), &screen);
    if (xcb_connection_has_error(connection_) != 0) {
        xcb_disconnect(connection_);
        throw std::runtime_error("cannot connect to " + display);
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

DisplayClient::~DisplayClient() { xcb_disconnect(connection_); }

xcb_atom_t DisplayClient::atom(std::string_view name) {
    auto cookie = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data());
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection_, cookie, nullptr);
    if (reply == nullptr) throw std::runtime_error("InternAtom failed");
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

xcb_window_t DisplayClient::create_window(const WindowSpec& window_spec) {
    const xcb_window_t window = xcb_generate_id(connection_);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 10, 10, 100, 80, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    if (window_spec.wm_class) set_property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, *window_spec.wm_class);
    if (window_spec.title) set_title(window, *window_spec.title);
    xcb_map_window(connection_, window);
    sync();
    return window;
}

void DisplayClient::destroy_window(xcb_window_t window) {
    xcb_destroy_window(connection_, window);
    sync();
}

void DisplayClient::set_property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::uint8_t format,
                                 std::string_view bytes) {
    // Big requests let one property carry a megabyte.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, property, type, format,
                        static_cast<std::uint32_t>(bytes.size() / (format / 8)), bytes.data());
    sync();
}

void DisplayClient::set_title(xcb_window_t window, std::string_view title) {
    set_property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, title);
}

void DisplayClient::set_active_window(xcb_window_t window) {
    set_property(root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32,
                 std::string_view(reinterpret_cast<const char*>(&window), sizeof window));
}

bool DisplayClient::activate(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2;  // source: a pager, which window managers obey
    event.data.data32[1] = XCB_CURRENT_TIME;
    // A window manager that is still starting drops requests for windows it
    // has not taken in yet, so the request is repeated until it holds.
    return test_support::wait_until([&] {
        xcb_send_event(connection_, 0, root_,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        return test_support::wait_until([&] { return active_window() == window; }, 200ms);
    });
}

void DisplayClient::set_input_focus(xcb_window_t window) {
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    sync();
}

void DisplayClient::fake_input() {
    const std::int16_t position = static_cast<std::int16_t>(20 + (motion_++ % 2) * 10);
    xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, position, position, 0);
    sync();
}

xcb_window_t DisplayClient::window_property(std::string_view name) {
    auto cookie = xcb_get_property(connection_, 0, root_, atom(name), XCB_ATOM_WINDOW, 0, 1);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection_, cookie, nullptr);
    if (reply == nullptr) return 0;
    xcb_window_t window = 0;
    if (xcb_get_property_value_length(reply) == sizeof window) {
        std::memcpy(&window, xcb_get_property_value(reply), sizeof window);
    }
    std::free(reply);
    return window;
}

xcb_window_t DisplayClient::active_window() { return window_property("_NET_ACTIVE_WINDOW"); }

bool DisplayClient::window_manager_running() {
    // Some client redirects the root's map requests: windows mapped from now
    // on are managed.
    auto cookie = xcb_get_window_attributes(connection_, root_);
    xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(connection_, cookie, nullptr);
    if (reply == nullptr) return false;
    const bool redirected = (reply->all_event_masks & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT) != 0;
    std::free(reply);
    return redirected && window_property("_NET_SUPPORTING_WM_CHECK") != 0;
}

void DisplayClient::sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace x11_test
