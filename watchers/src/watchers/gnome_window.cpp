#include "watchers/src/watchers/gnome_window.h"

#include <optional>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "watchers/src/report_client.h"
#include "watchers/src/watchers/gnome_wayland.h"

namespace watchers::gnome_window {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("watchers::watchers::gnome_window");
    return logger;
}

constexpr const char* kDestination = "org.gnome.Shell";
constexpr const char* kObjectPath = "/org/gnome/shell/extensions/FocusedWindow";
constexpr const char* kInterface = "org.gnome.shell.extensions.FocusedWindow";

plovik::Result<std::string> text_field(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return plovik::fail(fmt::format("missing field `{}`", key));
    if (!it->is_string()) {
        return plovik::fail(fmt::format("invalid type for field `{}`: {}, expected a string", key, it->type_name()));
    }
    return it->get<std::string>();
}

}  // namespace

plovik::Result<WindowData> parse_window_data(std::string_view json) {
    // The parser keeps the last of two equal keys; the callback sees each one.
    std::set<std::string> seen;
    std::optional<std::string> duplicate;
    const nlohmann::json::parser_callback_t note_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                            nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && !duplicate) {
            auto key = parsed.get<std::string>();
            if (!seen.insert(key).second) duplicate = std::move(key);
        }
        return true;
    };
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(json, note_keys);
    } catch (const nlohmann::json::exception& e) {
        return plovik::fail(e.what());
    }
    if (duplicate) return plovik::fail(fmt::format("duplicate field `{}`", *duplicate));
    if (!value.is_object()) return plovik::fail(fmt::format("invalid type: {}, expected an object", value.type_name()));
    auto title = text_field(value, "title");
    if (!title) return std::unexpected(std::move(title.error()));
    auto wm_class = text_field(value, "wm_class");
    if (!wm_class) return std::unexpected(std::move(wm_class.error()));
    return WindowData{std::move(*title), std::move(*wm_class)};
}

WindowWatcher::WindowWatcher(std::unique_ptr<dbus_connection::Connection> connection,
                             std::unique_ptr<sdbus::IProxy> proxy)
    : connection_(std::move(connection)), proxy_(std::move(proxy)) {}

asio::awaitable<plovik::Result<std::unique_ptr<WindowWatcher>>> WindowWatcher::create(std::shared_ptr<ReportClient>) {
    co_return co_await gnome_wayland::load_watcher<std::unique_ptr<WindowWatcher>>(&WindowWatcher::load);
}

asio::awaitable<plovik::Result<std::unique_ptr<WindowWatcher>>> WindowWatcher::load() {
    auto connection = dbus_connection::Connection::open_session(co_await asio::this_coro::executor);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto proxy = (*connection)->proxy(kDestination, kObjectPath);
    if (!proxy) co_return std::unexpected(std::move(proxy.error()));
    std::unique_ptr<WindowWatcher> watcher(new WindowWatcher(std::move(*connection), std::move(*proxy)));
    // Fails where the extension is not installed or not enabled.
    auto probe = co_await watcher->get_window_data();
    if (!probe) {
        // Whoever owns org.gnome.Shell answered, so the shell runs without
        // the extension's object: tell the user how to turn it on.
        if (probe.error().message().find("Object does not exist at path") != std::string::npos) {
            co_return std::unexpected(std::move(probe.error()).context(fmt::format(
                "GNOME Shell runs, but its focused-window extension {0} is not installed, not enabled or not "
                "loaded yet: enable it with `gnome-extensions enable {0}` (on Wayland, GNOME Shell loads a newly "
                "installed extension at the next login)",
                kExtensionUuid)));
        }
        co_return std::unexpected(std::move(probe.error()));
    }
    watcher->link_.up();
    co_return watcher;
}

asio::awaitable<plovik::Result<WindowData>> WindowWatcher::get_window_data() {
    auto reply = co_await connection_->call_method(*proxy_, kInterface, "Get");
    if (!reply) {
        if (reply.error().message().find("No window in focus") != std::string::npos) {
            log().trace("No window is active");
            co_return WindowData{};
        }
        co_return std::unexpected(std::move(reply.error()));
    }
    auto text = dbus_connection::read_reply<std::string>(*reply);
    if (!text) co_return std::unexpected(text.error().context("DBus interface cannot be parsed as string"));
    if (*text == "{}") {
        log().trace("No window is active (empty JSON)");
        co_return WindowData{};
    }
    auto data = parse_window_data(*text);
    if (!data) {
        co_return std::unexpected(data.error().context(
            fmt::format("DBus interface org.gnome.shell.extensions.FocusedWindow returned wrong JSON: {}", *text)));
    }
    co_return std::move(*data);
}

asio::awaitable<plovik::Status> WindowWatcher::run_iteration(std::shared_ptr<ReportClient> client) {
    auto data = co_await get_window_data();
    if (!data && dbus_connection::names_a_peer_not_on_the_bus(data.error())) {
        // Nothing can be current while the shell is gone; said once, like
        // the extension's loss.
        log().trace("GNOME Shell is not on the session bus");
        link_.down();
        if (!shell_gone_) {
            shell_gone_ = true;
            log().error("GNOME Shell is not on the session bus (it ended or is restarting); no window is reported "
                        "until it is back");
        }
        co_return plovik::Status{};
    }
    if (!data) {
        if (data.error().message().find("Object does not exist at path") == std::string::npos) {
            co_return std::unexpected(std::move(data.error()));
        }
        link_.up();  // the shell answers, without the extension
        log().trace("The extension seems to have stopped");
        if (!extension_gone_) {
            extension_gone_ = true;
            log().error(
                "The GNOME Shell focused-window extension stopped answering (disabled, or the shell restarted); "
                "no window is reported until it answers again");
        }
        co_return plovik::Status{};
    }
    link_.up();
    if (shell_gone_) {
        shell_gone_ = false;
        log().info("GNOME Shell is on the session bus again; windows are reported");
    }
    if (extension_gone_) {
        extension_gone_ = false;
        log().info("The GNOME Shell focused-window extension answers again; windows are reported");
    }
    if (data->wm_class != last_app_id_ || data->title != last_title_) {
        log().debug("Changed window app_id=\"{}\", title=\"{}\"", data->wm_class, data->title);
        last_app_id_ = std::move(data->wm_class);
        last_title_ = std::move(data->title);
    }
    co_return co_await send_active_window(*client);
}

asio::awaitable<plovik::Status> WindowWatcher::send_active_window(ReportClient& client) {
    co_return co_await client.send_active_window(last_app_id_, last_title_);
}

}  // namespace watchers::gnome_window
