// Entry for GNOME Shell 45 and later (ES modules).
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Meta from 'gi://Meta';
import Shell from 'gi://Shell';
import St from 'gi://St';
import Clutter from 'gi://Clutter';
import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import * as PanelMenu from 'resource:///org/gnome/shell/ui/panelMenu.js';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

export default class VarnholdExtension extends Extension {
    enable() {
        this._companion = new VarnholdCompanion(this.path);
        this._companion.enable();
    }

    disable() {
        this._companion?.disable();
        this._companion = null;
    }
}
