// GNOME Shell 45 and later: an ES module whose default export derives from
// Extension.
import Gio from 'gi://Gio';
import Meta from 'gi://Meta';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

import {FocusedWindowService} from './focusedWindow.js';

export default class FocusedWindowExtension extends Extension {
    enable() {
        this._service = new FocusedWindowService({
            Gio,
            focusWindow: () => global.display.focus_window,
            isWayland: window => window.get_client_type() === Meta.WindowClientType.WAYLAND,
            log: line => console.warn(line),
            name: this.uuid,
        });
        this._service.enable();
    }

    disable() {
        this._service?.disable();
        this._service = null;
    }
}
