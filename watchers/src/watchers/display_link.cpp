#include "watchers/src/watchers/display_link.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace watchers::display_link {

enum class Mark { None, Up, Down };

struct Link::State {
    std::string description;
    Mark mark = Mark::None;
    std::uint64_t down_order = 0;  // when it was marked down, in the order of all marks
};

struct Watch::Entry {
    std::function<void()> changed;
};

namespace {

// The marks of every connection of the process, and who waits on them.
struct Links {
    std::mutex mutex;
    std::vector<Link::State*> links;
    std::vector<Watch::Entry*> watches;
    std::uint64_t downs = 0;

    void tell() {
        for (Watch::Entry* watch : watches) watch->changed();
    }
};

Links& links() {
    static Links all;
    return all;
}

void set(Link::State* state, Mark mark) {
    if (state == nullptr) return;
    auto& all = links();
    const std::lock_guard lock(all.mutex);
    if (state->mark == mark) return;
    state->mark = mark;
    if (mark == Mark::Down) state->down_order = ++all.downs;
    all.tell();
}

void remove(std::unique_ptr<Link::State> state) {
    if (!state) return;
    auto& all = links();
    const std::lock_guard lock(all.mutex);
    std::erase(all.links, state.get());
    if (state->mark != Mark::None) all.tell();
}

}  // namespace

Link::Link(std::string description) : state_(std::make_unique<State>(State{std::move(description)})) {
    auto& all = links();
    const std::lock_guard lock(all.mutex);
    all.links.push_back(state_.get());
}

Link::Link() noexcept = default;

Link::Link(Link&& other) noexcept = default;

Link::~Link() { remove(std::move(state_)); }

Link& Link::operator=(Link&& other) noexcept {
    if (this != &other) {
        remove(std::move(state_));
        state_ = std::move(other.state_);
    }
    return *this;
}

void Link::up() { set(state_.get(), Mark::Up); }

void Link::down() { set(state_.get(), Mark::Down); }

std::string x_server() {
    const char* name = std::getenv("DISPLAY");
    return fmt::format("The X server {}", name != nullptr ? name : "");
}

std::string wayland_compositor() {
    // A compositor that handed its socket over in WAYLAND_SOCKET has no name.
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (std::getenv("WAYLAND_SOCKET") != nullptr || name == nullptr) return "The Wayland compositor";
    return fmt::format("The Wayland compositor at {}", name);
}

std::string session_display() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    return name != nullptr && *name != '\0' ? wayland_compositor() : x_server();
}

Status status() {
    auto& all = links();
    const std::lock_guard lock(all.mutex);
    if (std::ranges::any_of(all.links, [](const Link::State* link) { return link->mark == Mark::Up; })) return {};
    const Link::State* last = nullptr;
    for (const Link::State* link : all.links) {
        if (link->mark == Mark::Down && (last == nullptr || link->down_order > last->down_order)) last = link;
    }
    if (last == nullptr) return {};
    return Status{true, last->description};
}

Watch::Watch(std::function<void()> changed) : entry_(std::make_unique<Entry>(Entry{std::move(changed)})) {
    auto& all = links();
    const std::lock_guard lock(all.mutex);
    all.watches.push_back(entry_.get());
}

Watch::~Watch() {
    auto& all = links();
    const std::lock_guard lock(all.mutex);
    std::erase(all.watches, entry_.get());
}

}  // namespace watchers::display_link
