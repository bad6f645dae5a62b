#include "tests/fakes/fake_compositor.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <wayland-server.h>

#include "cosmic-toplevel-info-unstable-v1-server-protocol.h"
#include "ext-foreign-toplevel-list-v1-server-protocol.h"
#include "ext-idle-notify-v1-server-protocol.h"
#include "kde-idle-server-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-server-protocol.h"

namespace fakes {
namespace {

const wl_interface* interface_named(std::string_view name) {
    for (const wl_interface* interface :
         {&wl_seat_interface, &ext_idle_notifier_v1_interface, &org_kde_kwin_idle_interface,
          &zwlr_foreign_toplevel_manager_v1_interface, &ext_foreign_toplevel_list_v1_interface,
          &zcosmic_toplevel_info_v1_interface}) {
        if (name == interface->name) return interface;
    }
    throw std::invalid_argument("the test compositor does not know " + std::string(name));
}

// A wl_array of 32-bit values, for the state events.
struct StateArray {
    wl_array array;
    explicit StateArray(const std::vector<std::uint32_t>& states) {
        wl_array_init(&array);
        void* data = wl_array_add(&array, states.size() * sizeof(std::uint32_t));
        if (!states.empty()) std::memcpy(data, states.data(), states.size() * sizeof(std::uint32_t));
    }
    ~StateArray() { wl_array_release(&array); }
};

}  // namespace

struct FakeCompositor::Impl {
    struct Window {
        std::string title;
        std::string app_id;
        std::vector<std::uint32_t> states;
        bool closed = false;
        std::vector<wl_resource*> wlr_handles;
        std::vector<wl_resource*> ext_handles;
        std::vector<wl_resource*> cosmic_handles;
    };
    struct GlobalData {
        Impl* self;
        const wl_interface* interface;
        bool reject;
    };
    // The listener comes first: its address is the watch's.
    struct ClientWatch {
        wl_listener listener;
        Impl* self;
    };

    wl_display* display = nullptr;
    int wake_fd = -1;
    wl_event_source* wake_source = nullptr;
    std::thread thread;
    ClientWatch client_created{{}, this};
    std::vector<std::unique_ptr<GlobalData>> globals;

    // Touched only on the compositor thread.
    std::map<int, Window> windows;
    int next_window = 1;
    std::map<wl_resource*, int> window_of;  // every handle, to its window
    std::vector<wl_resource*> managers, lists, infos, notifications, timeouts;
    bool stopping = false;

    // Shared with the test's threads.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<std::function<void()>> commands;
    std::uint64_t commands_posted = 0;
    std::uint64_t commands_done = 0;
    std::vector<std::string> requests;
    int client_count = 0;

    void record(std::string request) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
        changed.notify_all();
    }

    // Runs the command on the compositor thread and waits until its events
    // have been flushed to the clients.
    void run(std::function<void()> command) {
        std::unique_lock lock(mutex);
        commands.push_back(std::move(command));
        const std::uint64_t ticket = ++commands_posted;
        const std::uint64_t one = 1;
        if (::write(wake_fd, &one, sizeof one) < 0) throw std::runtime_error("cannot wake the test compositor");
        changed.wait(lock, [&] { return commands_done >= ticket; });
    }

    static int on_wake(int fd, std::uint32_t, void* data) {
        auto* self = static_cast<Impl*>(data);
        std::uint64_t count;
        if (::read(fd, &count, sizeof count) < 0) return 0;
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(self->mutex);
            batch.swap(self->commands);
        }
        for (auto& command : batch) command();
        wl_display_flush_clients(self->display);
        std::lock_guard lock(self->mutex);
        self->commands_done += batch.size();
        self->changed.notify_all();
        return 0;
    }

    void serve() {
        wl_event_loop* loop = wl_display_get_event_loop(display);
        while (!stopping) {
            wl_event_loop_dispatch(loop, -1);
            wl_display_flush_clients(display);
        }
    }

    // --- resources

    static Impl* of(wl_resource* resource) {
        return static_cast<Impl*>(const_cast<void*>(wl_resource_get_user_data(resource)));
    }

    static void on_destroy(wl_resource* resource) { of(resource)->forget(resource); }

    void forget(wl_resource* resource) {
        for (auto* list : {&managers, &lists, &infos, &notifications, &timeouts}) std::erase(*list, resource);
        if (auto it = window_of.find(resource); it != window_of.end()) {
            Window& window = windows.at(it->second);
            for (auto* list : {&window.wlr_handles, &window.ext_handles, &window.cosmic_handles}) {
                std::erase(*list, resource);
            }
            window_of.erase(it);
        }
    }

    // Every request of every object comes here: it is recorded, and the few
    // that create objects or destroy them are carried out.
    static int dispatch(const void* data, void* target, std::uint32_t, const wl_message* message, wl_argument* args) {
        auto* self = static_cast<Impl*>(const_cast<void*>(data));
        self->on_request(static_cast<wl_resource*>(target), message->name, args);
        return 0;
    }

    wl_resource* make(wl_client* client, const wl_interface* interface, std::uint32_t version, std::uint32_t id) {
        wl_resource* resource = wl_resource_create(client, interface, static_cast<int>(version), id);
        if (resource == nullptr) {
            wl_client_post_no_memory(client);
            return nullptr;
        }
        wl_resource_set_dispatcher(resource, &Impl::dispatch, this, this, &Impl::on_destroy);
        return resource;
    }

    void on_request(wl_resource* resource, std::string_view name, wl_argument* args) {
        wl_client* client = wl_resource_get_client(resource);
        const std::uint32_t version = static_cast<std::uint32_t>(wl_resource_get_version(resource));
        if (name == "get_idle_notification" || name == "get_input_idle_notification") {
            record(std::string(name) + " " + std::to_string(args[1].u));
            if (auto* n = make(client, &ext_idle_notification_v1_interface, version, args[0].n))
                notifications.push_back(n);
        } else if (name == "get_idle_timeout") {
            record("get_idle_timeout " + std::to_string(args[2].u));
            if (auto* t = make(client, &org_kde_kwin_idle_timeout_interface, version, args[0].n)) timeouts.push_back(t);
        } else if (name == "get_cosmic_toplevel") {
            record("get_cosmic_toplevel");
            auto* foreign = reinterpret_cast<wl_resource*>(args[1].o);
            auto* cosmic = make(client, &zcosmic_toplevel_handle_v1_interface, version, args[0].n);
            auto it = window_of.find(foreign);
            if (cosmic == nullptr || it == window_of.end()) return;
            Window& window = windows.at(it->second);
            window.cosmic_handles.push_back(cosmic);
            window_of[cosmic] = it->second;
            if (!window.states.empty()) {
                StateArray states(window.states);
                zcosmic_toplevel_handle_v1_send_state(cosmic, &states.array);
            }
        } else {
            record(std::string(wl_resource_get_class(resource)) + "." + std::string(name));
            if (name == "destroy" || name == "release") wl_resource_destroy(resource);
        }
    }

    static void bind(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
        auto* global = static_cast<GlobalData*>(data);
        Impl* self = global->self;
        self->record(std::string("bind ") + global->interface->name + " " + std::to_string(version));
        wl_resource* resource = self->make(client, global->interface, version, id);
        if (resource == nullptr) return;
        if (global->reject) {
            wl_resource_post_error(resource, 0, "rejected by the test");
            return;
        }
        const std::string_view name = global->interface->name;
        if (name == "wl_seat") {
            wl_seat_send_capabilities(resource, 0);
            if (version >= WL_SEAT_NAME_SINCE_VERSION) wl_seat_send_name(resource, "seat0");
        } else if (name == "zwlr_foreign_toplevel_manager_v1") {
            self->managers.push_back(resource);
            for (auto& [window_id, window] : self->windows) {
                if (window.closed) continue;
                wl_resource* handle = self->announce_wlr(resource, window_id);
                self->send_properties(window, handle, zwlr_foreign_toplevel_handle_v1_send_title,
                                      zwlr_foreign_toplevel_handle_v1_send_app_id);
                StateArray states(window.states);
                zwlr_foreign_toplevel_handle_v1_send_state(handle, &states.array);
                zwlr_foreign_toplevel_handle_v1_send_done(handle);
            }
        } else if (name == "ext_foreign_toplevel_list_v1") {
            self->lists.push_back(resource);
            for (auto& [window_id, window] : self->windows) {
                if (window.closed) continue;
                wl_resource* handle = self->announce_ext(resource, window_id);
                self->send_properties(window, handle, ext_foreign_toplevel_handle_v1_send_title,
                                      ext_foreign_toplevel_handle_v1_send_app_id);
                ext_foreign_toplevel_handle_v1_send_identifier(handle, ("window-" + std::to_string(window_id)).c_str());
                ext_foreign_toplevel_handle_v1_send_done(handle);
            }
        } else if (name == "zcosmic_toplevel_info_v1") {
            self->infos.push_back(resource);
        } else if (name == "ext_idle_notifier_v1" || name == "org_kde_kwin_idle") {
            // Nothing until the client asks for a notification.
        }
    }

    template <class Send>
    void send_properties(const Window& window, wl_resource* handle, Send title, Send app_id) {
        if (!window.title.empty()) title(handle, window.title.c_str());
        if (!window.app_id.empty()) app_id(handle, window.app_id.c_str());
    }

    wl_resource* announce_wlr(wl_resource* manager, int id) {
        wl_resource* handle = make(wl_resource_get_client(manager), &zwlr_foreign_toplevel_handle_v1_interface,
                                   static_cast<std::uint32_t>(wl_resource_get_version(manager)), 0);
        windows.at(id).wlr_handles.push_back(handle);
        window_of[handle] = id;
        zwlr_foreign_toplevel_manager_v1_send_toplevel(manager, handle);
        return handle;
    }

    wl_resource* announce_ext(wl_resource* list, int id) {
        wl_resource* handle = make(wl_resource_get_client(list), &ext_foreign_toplevel_handle_v1_interface,
                                   static_cast<std::uint32_t>(wl_resource_get_version(list)), 0);
        windows.at(id).ext_handles.push_back(handle);
        window_of[handle] = id;
        ext_foreign_toplevel_list_v1_send_toplevel(list, handle);
        return handle;
    }

    // --- clients

    static void on_client_created(wl_listener* listener, void* data) {
        Impl* self = reinterpret_cast<ClientWatch*>(listener)->self;
        auto* watch = new ClientWatch{{}, self};
        watch->listener.notify = &Impl::on_client_destroyed;
        wl_client_add_destroy_listener(static_cast<wl_client*>(data), &watch->listener);
        std::lock_guard lock(self->mutex);
        ++self->client_count;
        self->changed.notify_all();
    }

    static void on_client_destroyed(wl_listener* listener, void*) {
        auto* watch = reinterpret_cast<ClientWatch*>(listener);
        {
            std::lock_guard lock(watch->self->mutex);
            --watch->self->client_count;
            watch->self->changed.notify_all();
        }
        delete watch;
    }
};

FakeCompositor::FakeCompositor(std::vector<Global> globals, std::uint32_t seat_version, std::string socket_path)
    : socket_path_(std::move(socket_path)), impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.display = wl_display_create();
    if (seat_version > 0) globals.push_back({"wl_seat", seat_version});
    for (const Global& global : globals) {
        auto data = std::make_unique<Impl::GlobalData>(
            Impl::GlobalData{&impl, interface_named(global.interface), global.reject});
        if (wl_global_create(impl.display, data->interface, static_cast<int>(global.version), data.get(),
                             &Impl::bind) == nullptr) {
            throw std::invalid_argument("cannot announce " + global.interface + " at version " +
                                        std::to_string(global.version));
        }
        impl.globals.push_back(std::move(data));
    }
    impl.client_created.listener.notify = &Impl::on_client_created;
    wl_display_add_client_created_listener(impl.display, &impl.client_created.listener);

    if (socket_path_.empty()) socket_path_ = (dir_.path() / "wayland-0").string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        wl_display_add_socket_fd(impl.display, fd) != 0) {
        throw std::runtime_error("the test compositor cannot listen on " + socket_path_);
    }
    impl.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl.wake_source = wl_event_loop_add_fd(wl_display_get_event_loop(impl.display), impl.wake_fd, WL_EVENT_READABLE,
                                            &Impl::on_wake, &impl);
    impl.thread = std::thread([&impl] { impl.serve(); });
}

FakeCompositor::~FakeCompositor() {
    impl_->run([this] { impl_->stopping = true; });
    impl_->thread.join();
    wl_event_source_remove(impl_->wake_source);
    wl_display_destroy_clients(impl_->display);
    wl_display_destroy(impl_->display);
    ::close(impl_->wake_fd);
    ::unlink(socket_path_.c_str());
}

const std::string& FakeCompositor::socket_path() const { return socket_path_; }

int FakeCompositor::create_window() {
    int id = 0;
    impl_->run([&] {
        Impl& impl = *impl_;
        id = impl.next_window++;
        impl.windows[id];
        for (wl_resource* manager : impl.managers) impl.announce_wlr(manager, id);
        for (wl_resource* list : impl.lists) impl.announce_ext(list, id);
    });
    return id;
}

void FakeCompositor::set_title(int window, const std::string& title) {
    impl_->run([&] {
        auto& w = impl_->windows.at(window);
        w.title = title;
        for (wl_resource* h : w.wlr_handles) zwlr_foreign_toplevel_handle_v1_send_title(h, title.c_str());
        for (wl_resource* h : w.ext_handles) ext_foreign_toplevel_handle_v1_send_title(h, title.c_str());
    });
}

void FakeCompositor::set_app_id(int window, const std::string& app_id) {
    impl_->run([&] {
        auto& w = impl_->windows.at(window);
        w.app_id = app_id;
        for (wl_resource* h : w.wlr_handles) zwlr_foreign_toplevel_handle_v1_send_app_id(h, app_id.c_str());
        for (wl_resource* h : w.ext_handles) ext_foreign_toplevel_handle_v1_send_app_id(h, app_id.c_str());
    });
}

void FakeCompositor::set_state(int window, std::vector<std::uint32_t> states) {
    impl_->run([&] {
        auto& w = impl_->windows.at(window);
        w.states = states;
        StateArray array(states);
        for (wl_resource* h : w.wlr_handles) zwlr_foreign_toplevel_handle_v1_send_state(h, &array.array);
        for (wl_resource* h : w.cosmic_handles) zcosmic_toplevel_handle_v1_send_state(h, &array.array);
    });
}

void FakeCompositor::send_done(int window) {
    impl_->run([&] {
        auto& w = impl_->windows.at(window);
        for (wl_resource* h : w.wlr_handles) zwlr_foreign_toplevel_handle_v1_send_done(h);
        for (wl_resource* h : w.ext_handles) ext_foreign_toplevel_handle_v1_send_done(h);
    });
}

void FakeCompositor::close_window(int window) {
    impl_->run([&] {
        auto& w = impl_->windows.at(window);
        w.closed = true;
        for (wl_resource* h : w.wlr_handles) zwlr_foreign_toplevel_handle_v1_send_closed(h);
        for (wl_resource* h : w.ext_handles) ext_foreign_toplevel_handle_v1_send_closed(h);
    });
}

void FakeCompositor::cosmic_done() {
    impl_->run([&] {
        for (wl_resource* info : impl_->infos) zcosmic_toplevel_info_v1_send_done(info);
    });
}

void FakeCompositor::finish_managers() {
    impl_->run([&] {
        for (wl_resource* m : impl_->managers) zwlr_foreign_toplevel_manager_v1_send_finished(m);
        for (wl_resource* l : impl_->lists) ext_foreign_toplevel_list_v1_send_finished(l);
        for (wl_resource* i : impl_->infos) zcosmic_toplevel_info_v1_send_finished(i);
    });
}

void FakeCompositor::send_idled() {
    impl_->run([&] {
        for (wl_resource* n : impl_->notifications) ext_idle_notification_v1_send_idled(n);
        for (wl_resource* t : impl_->timeouts) org_kde_kwin_idle_timeout_send_idle(t);
    });
}

void FakeCompositor::send_resumed() {
    impl_->run([&] {
        for (wl_resource* n : impl_->notifications) ext_idle_notification_v1_send_resumed(n);
        for (wl_resource* t : impl_->timeouts) org_kde_kwin_idle_timeout_send_resumed(t);
    });
}

std::vector<std::string> FakeCompositor::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

bool FakeCompositor::wait_for_request(const std::string& request, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        return std::find(impl_->requests.begin(), impl_->requests.end(), request) != impl_->requests.end();
    });
}

int FakeCompositor::clients() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->client_count;
}

}  // namespace fakes
