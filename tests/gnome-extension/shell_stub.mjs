// Runs the extension's code under Node against stand-ins for what GNOME Shell
// gives it: GJS's Gio (an exported-object registry that refuses a second
// export of one interface at one path, as GDBus does), Mutter's windows and
// the display that names the focused one.
//
//   node --experimental-vm-modules shell_stub.mjs <extension dir> <flavour> <scenario> [<argument>]
//
// flavour: shared (focusedWindow.js alone), legacy (Shell 43/44 extension.js)
// or modules (Shell 45+ extension.js). Prints one JSON object.
import fs from 'node:fs';
import path from 'node:path';
import url from 'node:url';
import vm from 'node:vm';

const [dir, flavour, scenario, argument] = process.argv.slice(2);
const UUID = 'focused-window@plovik';
const PATH = '/org/gnome/shell/extensions/FocusedWindow';
const IFACE = 'org.gnome.shell.extensions.FocusedWindow';

const WindowClientType = {WAYLAND: 0, X11: 1};

class Bus {
    constructor() {
        this.objects = new Map();
    }

    call(objectPath, iface, method) {
        const object = this.objects.get(`${objectPath} ${iface}`);
        if (!object)
            throw new Error(`Object does not exist at path “${objectPath}”`);
        if (!object.methods.includes(method))
            throw new Error(`No such method “${method}”`);
        return object.impl[method]();
    }
}
const bus = new Bus();
let wrapped = 0;

const Gio = {
    DBus: {
        get session() {
            return bus;
        },
    },
    DBusExportedObject: {
        wrapJSObject(xml, impl) {
            wrapped++;
            const iface = /<interface name="([^"]+)"/.exec(xml)[1];
            const methods = [...xml.matchAll(/<method name="([^"]+)"/g)].map(m => m[1]);
            let exportedAt = null;
            return {
                export(connection, objectPath) {
                    if (exportedAt)
                        throw new Error('exported twice');
                    const key = `${objectPath} ${iface}`;
                    if (connection.objects.has(key))
                        throw new Error(`An object is already exported for the interface ${iface} at ${objectPath}`);
                    connection.objects.set(key, {impl, methods, xml});
                    exportedAt = {connection, key};
                },
                unexport() {
                    if (!exportedAt)
                        throw new Error('unexport of an object that is not exported');
                    exportedAt.connection.objects.delete(exportedAt.key);
                    exportedAt = null;
                },
            };
        },
    },
};

// The display counts handlers still connected, so a signal left behind shows.
const display = {
    focus_window: null,
    handlers: new Map(),
    nextId: 1,
    connect(name, callback) {
        this.handlers.set(this.nextId, {name, callback});
        return this.nextId++;
    },
    disconnect(id) {
        if (!this.handlers.delete(id))
            throw new Error(`no handler ${id}`);
    },
};

function stubWindow(w) {
    if (w === null)
        return null;
    return {
        get_title: () => w.title,
        get_wm_class: () => w.wm_class,
        get_wm_class_instance: () => w.wm_class_instance,
        get_pid: () => w.pid,
        get_client_type: () => (w.client === 'wayland' ? WindowClientType.WAYLAND : WindowClientType.X11),
    };
}

const journal = [];
const sharedUrl = url.pathToFileURL(path.join(dir, 'focusedWindow.js')).href;
const shellGlobals = {
    global: {display},
    log: line => journal.push(String(line)),
    logError: (e, line) => journal.push(`${line}: ${e}`),
    console: {
        log: line => journal.push(String(line)),
        warn: line => journal.push(String(line)),
        error: line => journal.push(String(line)),
    },
};

// Returns {enable(), disable()} for the flavour, each settled once the call
// and whatever it started have run.
async function load() {
    const settle = () => new Promise(resolve => setImmediate(resolve));
    if (flavour === 'shared') {
        const shared = await import(sharedUrl);
        const service = new shared.FocusedWindowService({
            Gio,
            focusWindow: () => display.focus_window,
            isWayland: w => w.get_client_type() === WindowClientType.WAYLAND,
            log: shellGlobals.log,
            name: UUID,
        });
        return {
            enable: async () => service.enable(),
            disable: async () => service.disable(),
            active: () => service.active,
        };
    }
    const context = vm.createContext({...shellGlobals});
    const extensionJs = path.join(dir, 'extension.js');
    const source = fs.readFileSync(extensionJs, 'utf8');
    const extension = {
        uuid: UUID,
        dir: {get_child: name => ({get_uri: () => url.pathToFileURL(path.join(dir, name)).href})},
        path: dir,
        metadata: JSON.parse(fs.readFileSync(path.join(dir, 'metadata.json'), 'utf8')),
    };
    let state;
    if (flavour === 'legacy') {
        // The shell's legacy importer: imports.gi, init(extension).
        context.imports = {gi: {Gio, Meta: {WindowClientType}}};
        const script = new vm.Script(source, {
            filename: extensionJs,
            importModuleDynamically: async specifier => {
                const module = new vm.SourceTextModule(fs.readFileSync(url.fileURLToPath(specifier), 'utf8'),
                    {context, identifier: specifier});
                await module.link(() => {
                    throw new Error('the shared file imports nothing');
                });
                await module.evaluate();
                return module;
            },
        });
        script.runInContext(context);
        state = context.init(extension);
    } else {
        const synthetic = (exports) => new vm.SyntheticModule(Object.keys(exports), function () {
            for (const [name, value] of Object.entries(exports))
                this.setExport(name, value);
        }, {context});
        class Extension {
            constructor(metadata) {
                this.metadata = metadata;
            }

            get uuid() {
                return this.metadata.uuid;
            }
        }
        const modules = {
            'gi://Gio': synthetic({default: Gio}),
            'gi://Meta': synthetic({default: {WindowClientType}}),
            'resource:///org/gnome/shell/extensions/extension.js': synthetic({Extension}),
        };
        const entry = new vm.SourceTextModule(source, {context, identifier: extensionJs});
        await entry.link(async specifier => {
            if (modules[specifier])
                return modules[specifier];
            if (specifier !== './focusedWindow.js')
                throw new Error(`unexpected import ${specifier}`);
            return new vm.SourceTextModule(fs.readFileSync(path.join(dir, 'focusedWindow.js'), 'utf8'),
                {context, identifier: sharedUrl});
        });
        await entry.evaluate();
        const ExtensionClass = entry.namespace.default;
        if (!(ExtensionClass.prototype instanceof Extension))
            throw new Error('the default export does not derive from Extension');
        state = new ExtensionClass({...extension.metadata, dir: extension.dir, path: dir});
    }
    return {
        enable: async () => {
            state.enable();
            await settle();
        },
        disable: async () => {
            state.disable();
            await settle();
        },
        active: () => null,
    };
}

function exported() {
    return [...bus.objects.keys()].filter(key => key === `${PATH} ${IFACE}`).length;
}

function ours() {
    const object = bus.objects.get(`${PATH} ${IFACE}`);
    return object !== undefined && object.impl.owner !== 'other';
}

const result = {};
const extension = await load();

if (scenario === 'replies') {
    // Each window in turn has the focus; null: none has.
    await extension.enable();
    result.replies = JSON.parse(argument).map(w => {
        display.focus_window = stubWindow(w);
        return bus.call(PATH, IFACE, 'Get');
    });
    const object = bus.objects.get(`${PATH} ${IFACE}`);
    result.methods = object.methods;
    result.xml = object.xml;
} else if (scenario === 'cycles') {
    result.afterEnable = [];
    result.afterDisable = [];
    for (let i = 0; i < Number(argument); i++) {
        await extension.enable();
        result.afterEnable.push(exported());
        await extension.disable();
        result.afterDisable.push(exported());
    }
    // enable and disable at once, before a load can have finished
    await Promise.all([extension.enable(), extension.disable()]);
    result.afterQuickToggle = exported();
    result.wrapped = wrapped;
} else if (scenario === 'taken') {
    // Another extension serves the path first.
    const other = Gio.DBusExportedObject.wrapJSObject(
        `<node><interface name="${IFACE}"><method name="Get"/></interface></node>`,
        {owner: 'other', Get: () => 'other'});
    other.export(bus, PATH);
    let threw = null;
    try {
        await extension.enable();
    } catch (e) {
        threw = String(e);
    }
    result.threw = threw;
    result.replyWhileTaken = bus.call(PATH, IFACE, 'Get');
    result.journalWhileTaken = [...journal];
    await extension.disable();
    result.otherKeptItsObject = exported() === 1 && !ours();
    other.unexport();
    await extension.enable();
    result.oursOnceFree = ours();
    await extension.disable();
    result.exportedAtEnd = exported();
}
result.journal = journal;
result.handlersLeft = display.handlers.size;
result.objectsLeft = bus.objects.size;
process.stdout.write(JSON.stringify(result));
