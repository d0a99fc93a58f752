// Entry for GNOME Shell 45 and later, which load extensions as ES modules.
import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import * as PanelMenu from 'resource:///org/gnome/shell/ui/panelMenu.js';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

import {VarnholdCompanion} from './companion.js';

export default class VarnholdExtension extends Extension {
    enable() {
        this._companion = new VarnholdCompanion(this.path, {Main, PanelMenu});
        this._companion.enable();
    }

    disable() {
        this._companion?.disable();
        this._companion = null;
    }
}
