'use strict';

const Gio = imports.gi.Gio;
const Main = imports.ui.main;

class Entry {
    constructor(dir) {
        this._dir = dir;
    }

    enable() {
        // Held until it has loaded: the test waits for the bus name.
        import(Gio.File.new_for_path(this._dir).get_child('watch.js').get_uri()).then(module => {
            this._watch = new module.SourceWatch(Main.extensionManager);
            this._watch.enable();
        }).catch(e => logError(e, 'source watch did not load'));
    }

    disable() {
        this._watch?.disable();
        this._watch = null;
    }
}

function init(meta) {
    return new Entry(meta.path);
}
