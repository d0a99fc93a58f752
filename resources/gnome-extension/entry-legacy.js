// Entry for GNOME Shell 43 and 44, which load extensions as scripts: the
// companion's module comes in through a run-time import.
'use strict';

const Gio = imports.gi.Gio;
const Main = imports.ui.main;
const PanelMenu = imports.ui.panelMenu;

class LegacyEntry {
    constructor(dir) {
        this._dir = dir;
        this._companion = null;
        this._turn = 0; // which enable() a finished import belongs to
    }

    enable() {
        const turn = ++this._turn;
        import(Gio.File.new_for_path(this._dir).get_child('companion.js').get_uri()).then(module => {
            if (turn !== this._turn) return; // disabled before it came
            this._companion = new module.VarnholdCompanion(this._dir, {Main, PanelMenu});
            this._companion.enable();
        }).catch(e => logError(e, 'Varnhold: the companion module did not load'));
    }

    disable() {
        ++this._turn;
        this._companion?.disable();
        this._companion = null;
    }
}

function init(meta) {
    return new LegacyEntry(meta.path);
}
