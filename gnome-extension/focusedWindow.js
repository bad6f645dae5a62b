// The focused window on the session bus, for the agent's GNOME window watcher.
//
// Both entry files use this module. It imports nothing: GNOME Shell's objects
// come in as arguments, so the same code runs in every shell version and
// under Node with stand-ins.

export const OBJECT_PATH = '/org/gnome/shell/extensions/FocusedWindow';
export const INTERFACE_NAME = 'org.gnome.shell.extensions.FocusedWindow';

// One read-only method: no arguments, one JSON text.
export const INTERFACE_XML = `<node>
  <interface name="${INTERFACE_NAME}">
    <method name="Get">
      <arg type="s" direction="out" name="window"/>
    </method>
  </interface>
</node>`;

// The reply for one window, or "{}" without one. Mutter gives null where a
// window has no title or class; the reader wants texts, so those become "".
export function describeWindow(window, isWayland) {
    if (!window)
        return '{}';
    const pid = window.get_pid();
    return JSON.stringify({
        title: window.get_title() ?? '',
        wm_class: window.get_wm_class() ?? '',
        wm_class_instance: window.get_wm_class_instance() ?? '',
        pid: Number.isInteger(pid) && pid > 0 ? pid : null,
        client: isWayland(window) ? 'wayland' : 'x11',
    });
}

// Exports the object while enabled. It reads the focus on every call, so it
// keeps no state about windows and connects no signal.
//
//   Gio         GJS's Gio (DBusExportedObject, DBus.session)
//   focusWindow () => the focused Meta.Window or null
//   isWayland   window => whether a Wayland client shows it
//   log         one line to the shell's journal
//   name        the extension's uuid, for that line
export class FocusedWindowService {
    constructor({Gio, focusWindow, isWayland, log, name}) {
        this._Gio = Gio;
        this._focusWindow = focusWindow;
        this._isWayland = isWayland;
        this._log = log;
        this._name = name;
        this._exported = null;
    }

    get active() {
        return this._exported !== null;
    }

    Get() {
        return describeWindow(this._focusWindow(), this._isWayland);
    }

    enable() {
        if (this._exported)
            return;
        const exported = this._Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, this);
        try {
            exported.export(this._Gio.DBus.session, OBJECT_PATH);
        } catch (e) {
            // Most likely another extension serves the same path; it keeps it.
            this._log(`${this._name}: not serving ${OBJECT_PATH}: ${e.message}`);
            return;
        }
        this._exported = exported;
    }

    disable() {
        if (!this._exported)
            return;
        this._exported.unexport();
        this._exported = null;
    }
}
