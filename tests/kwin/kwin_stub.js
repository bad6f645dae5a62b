// Runs the agent's KWin script against a stub of KWin's scripting API and
// prints, as JSON, every callDBus call it made and how many title handlers
// each window got.
//
// usage: node kwin_stub.js <script file> <scenario JSON>
//   {"version": 5 or 6,
//    "windows": {"<id>": {"caption": ..., "resourceClass": ..., "resourceName": ...}},
//                         (a property left out is missing on the window object)
//    "active": "<id>" or null,            active when the script loads
//    "steps": [["activate", "<id>" or null], ["caption", "<id>", "<new title>"]]}
"use strict";

const fs = require("fs");
const vm = require("vm");

class Signal {
    constructor() {
        this.handlers = [];
    }
    connect(handler) {
        this.handlers.push(handler);
    }
    emit(...args) {
        for (const handler of this.handlers) handler(...args);
    }
}

const [scriptFile, scenarioText] = process.argv.slice(2);
const scenario = JSON.parse(scenarioText);

const windows = {};
for (const [id, properties] of Object.entries(scenario.windows || {})) {
    windows[id] = Object.assign({internalId: `{${id}}`, active: false, captionChanged: new Signal()}, properties);
}

const byId = (id) => (id === null ? null : windows[id]);
const activeWindow = byId(scenario.active ?? null);
if (activeWindow) activeWindow.active = true;

// KWin 6 names them windowActivated and activeWindow; earlier versions
// clientActivated and activeClient.
const workspace = {};
const activated = new Signal();
if (scenario.version >= 6) {
    workspace.windowActivated = activated;
    workspace.activeWindow = activeWindow;
} else {
    workspace.clientActivated = activated;
    workspace.activeClient = activeWindow;
}

const calls = [];
const context = vm.createContext({
    workspace,
    callDBus: (...args) => calls.push(args),
});
vm.runInContext(fs.readFileSync(scriptFile, "utf8"), context, {filename: "kwin_window.js"});

for (const [action, id, value] of scenario.steps || []) {
    const target = byId(id);
    if (action === "activate") {
        for (const w of Object.values(windows)) w.active = w === target;
        if (scenario.version >= 6) workspace.activeWindow = target;
        else workspace.activeClient = target;
        activated.emit(target);
    } else if (action === "caption") {
        target.caption = value;
        target.captionChanged.emit();
    } else {
        throw new Error(`unknown step ${action}`);
    }
}

const titleHandlers = {};
for (const [id, w] of Object.entries(windows)) titleHandlers[id] = w.captionChanged.handlers.length;
process.stdout.write(JSON.stringify({calls, titleHandlers}) + "\n");
