// GNOME Shell 43 and 44: the legacy entry points init, enable and disable.
/* exported init */
const {Gio, Meta} = imports.gi;

class FocusedWindowExtension {
    constructor(extension) {
        this._uuid = extension.uuid;
        this._shared = extension.dir.get_child('focusedWindow.js').get_uri();
        this._service = null;
        this._wanted = false;
    }

    // The shared file is an ES module, which a legacy script can only load
    // asynchronously, so the object appears a moment after enable returns.
    // The first load is remembered: later enables find the module cached.
    enable() {
        this._wanted = true;
        import(this._shared).then(shared => {
            if (!this._wanted || this._service)
                return;
            this._service = new shared.FocusedWindowService({
                Gio,
                focusWindow: () => global.display.focus_window,
                isWayland: window => window.get_client_type() === Meta.WindowClientType.WAYLAND,
                log,
                name: this._uuid,
            });
            this._service.enable();
        }).catch(e => logError(e, `${this._uuid}: cannot load ${this._shared}`));
    }

    disable() {
        this._wanted = false;
        this._service?.disable();
        this._service = null;
    }
}

function init(extension) {
    return new FocusedWindowExtension(extension);
}
