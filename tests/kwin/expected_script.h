#pragma once

// The KWin script as it was reviewed, kept apart from the code that writes
// it: the file that KWin is asked to load must hold exactly this.
namespace kwin_test {

inline constexpr const char* kExpectedScript = R"js(const service = "com._q7x9.Plovik";
const path = "/com/_q7x9/Plovik";
const iface = "com._q7x9.Plovik";
const method = "NotifyActiveWindow";

// Every window that has its title signal connected, by internalId.
const connections = {};

function send(client) {
    callDBus(service, path, iface, method,
        "caption" in client ? client.caption : "",
        "resourceClass" in client ? String(client.resourceClass) : "",
        "resourceName" in client ? String(client.resourceName) : "");
}

function handler(client) {
    if (client === null || client === undefined) {
        return;
    }
    if (!(client.internalId in connections)) {
        connections[client.internalId] = true;
        client.captionChanged.connect(function () {
            if (client.active) {
                send(client);
            }
        });
    }
    send(client);
}

// The window already active now is reported too: no activation will name it.
if (workspace.windowActivated) {
    workspace.windowActivated.connect(handler);
    handler(workspace.activeWindow);
} else {
    // KDE before version 6.
    workspace.clientActivated.connect(handler);
    handler(workspace.activeClient);
}
)js";

}  // namespace kwin_test
