// A test extension that watches which main-loop sources, signal handlers,
// bus names, bus subscriptions and exported objects the companion's
// extension holds: it wraps the calls that make and end them, and keeps the
// ones made from that extension's folder. When that extension is turned
// off it notes what it still held at that moment.
import GLib from 'gi://GLib';
import GObject from 'gi://GObject';
import Gio from 'gi://Gio';

const WATCHED = 'companion@varnhold.app';
const IFACE = `
<node>
  <interface name="app.varnhold.Test.SourceWatch">
    <method name="Live"><arg type="as" direction="out"/></method>
    <method name="LeftAtDisable"><arg type="aas" direction="out"/></method>
  </interface>
</node>`;

// Where the call came from when the companion's own code made it; null for
// calls from anywhere else, such as GJS's own helpers on its behalf.
function fromWatched() {
    const caller = (new Error().stack ?? '').split('\n')[2] ?? '';
    return caller.includes(`/${WATCHED}/`) ? caller : null;
}

export class SourceWatch {
    constructor(extensionManager) {
        this._manager = extensionManager;
        this._live = new Map(); // kind:key -> where it was made
        this._left = [];
        this._undo = [];
    }

    _note(kind, key, where) {
        if (where) this._live.set(`${kind}:${key}`, `${kind} from ${where.trim()}`);
    }

    _drop(kind, key) {
        this._live.delete(`${kind}:${key}`);
    }

    _wrap(owner, name, make) {
        const original = owner[name];
        owner[name] = make(original);
        this._undo.push(() => {
            owner[name] = original;
        });
    }

    enable() {
        const self = this;
        const timer = kind => original => function (...args) {
            const where = fromWatched();
            const fn = args.findIndex(a => typeof a === 'function');
            let id = 0;
            if (where && fn >= 0) {
                const callback = args[fn];
                args[fn] = (...cbArgs) => {
                    const again = callback(...cbArgs);
                    if (!again) self._drop('source', id);
                    return again;
                };
            }
            id = original.apply(this, args);
            self._note('source', id, where && `${kind} ${where}`);
            return id;
        };
        for (const kind of ['timeout_add', 'timeout_add_seconds', 'idle_add'])
            this._wrap(GLib, kind, timer(kind));
        this._wrap(GLib, 'source_remove', original => function (id) {
            self._drop('source', id);
            return original.call(this, id);
        });
        this._wrap(GLib.Source, 'remove', original => function (id) {
            self._drop('source', id);
            return original.call(this, id);
        });

        const proto = GObject.Object.prototype;
        this._wrap(proto, 'connect', original => function (...args) {
            const id = original.apply(this, args);
            self._note('handler', `${id}`, fromWatched());
            return id;
        });
        this._wrap(proto, 'disconnect', original => function (id) {
            self._drop('handler', `${id}`);
            return original.call(this, id);
        });

        for (const [make, end, kind] of [['bus_own_name_on_connection', 'bus_unown_name', 'name'],
            ['bus_watch_name_on_connection', 'bus_unwatch_name', 'watch']]) {
            this._wrap(Gio, make, original => function (...args) {
                const id = original.apply(this, args);
                self._note(kind, id, fromWatched());
                return id;
            });
            this._wrap(Gio, end, original => function (id) {
                self._drop(kind, id);
                return original.call(this, id);
            });
        }
        const conn = Gio.DBusConnection.prototype;
        this._wrap(conn, 'signal_subscribe', original => function (...args) {
            const id = original.apply(this, args);
            self._note('subscription', id, fromWatched());
            return id;
        });
        this._wrap(conn, 'signal_unsubscribe', original => function (id) {
            self._drop('subscription', id);
            return original.call(this, id);
        });
        const exported = Gio.DBusExportedObject.prototype;
        this._wrap(exported, 'export', original => function (...args) {
            self._note('export', args[1], fromWatched());
            return original.apply(this, args);
        });
        this._wrap(exported, 'unexport', original => function (...args) {
            for (const key of [...self._live.keys()].filter(k => k.startsWith('export:')))
                self._live.delete(key);
            return original.apply(this, args);
        });

        this._stateId = this._manager.connect('extension-state-changed', (m, ext) => {
            // 2: DISABLED, named INACTIVE from GNOME 46 on; the states on the
            // way there come before disable() has run.
            if (ext.uuid === WATCHED && ext.state === 2)
                this._left.push([...this._live.values()]);
        });
        this._dbus = Gio.DBusExportedObject.wrapJSObject(IFACE, this);
        this._dbus.export(Gio.DBus.session, '/app/varnhold/Test/SourceWatch');
        this._ownId = Gio.bus_own_name_on_connection(Gio.DBus.session, 'app.varnhold.Test.SourceWatch',
            Gio.BusNameOwnerFlags.NONE, null, null);
    }

    disable() {
        Gio.bus_unown_name(this._ownId);
        this._dbus.unexport();
        this._manager.disconnect(this._stateId);
        this._undo.reverse().forEach(undo => undo());
        this._undo = [];
    }

    Live() {
        return [...this._live.values()];
    }

    LeftAtDisable() {
        return this._left;
    }
}
