// The companion's window onto GNOME Shell, as one ES module. Both entries
// load it: extension.js on GNOME Shell 45 and later imports it, the legacy
// entry of 43 and 44 imports it at run time. What differs between those
// shells (their own UI modules) comes in through the constructor.
import Clutter from 'gi://Clutter';
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Meta from 'gi://Meta';
import Shell from 'gi://Shell';
import St from 'gi://St';

const BUS_NAME = 'app.varnhold.Companion.GnomeShell';
const OBJECT_PATH = '/app/varnhold/Companion/GnomeShell';
const COMPANION_NAME = 'app.varnhold.Companion';
const COMPANION_PATH = '/app/varnhold/Companion';
const SNI_WATCHER = 'org.kde.StatusNotifierWatcher';
const API_VERSION = 3;
const FOCUS_WAIT_MS = 700;
const READ_WAIT_MS = 1500;
// What an owner lists besides its data: X11 requests, server handles that
// die with it, and GTK's pointer into its own text buffer.
const NOT_CONTENT = new Set(['TARGETS', 'MULTIPLE', 'TIMESTAMP', 'SAVE_TARGETS', 'DELETE',
    'INSERT_SELECTION', 'INSERT_PROPERTY', 'PIXMAP', 'BITMAP', 'DRAWABLE', 'WINDOW', 'COLORMAP',
    'GTK_TEXT_BUFFER_CONTENTS']);

const IFACE_XML = `
<node>
  <interface name="app.varnhold.Companion.GnomeShell">
    <property name="ApiVersion" type="u" access="read"/>
    <property name="TopBarButton" type="(iiii)" access="read"/>
    <method name="FocusedWindow"><arg type="a{sv}" direction="out"/></method>
    <method name="ListWindows"><arg type="aa{sv}" direction="out"/></method>
    <method name="RunningApps"><arg type="a(ssau)" direction="out"/></method>
    <method name="ReadSelection">
      <arg type="s" name="which" direction="in"/>
      <arg type="b" name="has_text" direction="out"/>
      <arg type="s" name="text" direction="out"/>
      <arg type="as" name="mime_types" direction="out"/>
    </method>
    <method name="ClipboardSerial"><arg type="u" direction="out"/></method>
    <method name="PrimaryOwnerPid"><arg type="i" direction="out"/></method>
    <method name="FreshPrimaryOwnerPid"><arg type="i" direction="out"/></method>
    <method name="SetClipboard"><arg type="s" name="text" direction="in"/></method>
    <method name="ReadClipboard">
      <arg type="u" name="max_bytes" direction="in"/>
      <arg type="a(say)" name="contents" direction="out"/>
    </method>
    <method name="Activate">
      <arg type="t" name="window" direction="in"/>
      <arg type="b" name="focused" direction="out"/>
    </method>
    <method name="SendCopy">
      <arg type="b" name="with_shift" direction="in"/>
      <arg type="b" name="sent" direction="out"/>
    </method>
    <method name="ScreenshotWindow">
      <arg type="t" name="window" direction="in"/>
      <arg type="ay" name="png" direction="out"/>
    </method>
    <signal name="FocusChanged"><arg type="a{sv}" name="window"/></signal>
  </interface>
</node>`;

function appIdOf(app) {
    if (!app) return '';
    const id = app.get_id() || '';
    return id.endsWith('.desktop') ? id.slice(0, -'.desktop'.length) : id;
}

function windowFacts(win) {
    const facts = {};
    if (!win) return facts;
    const app = Shell.WindowTracker.get_default().get_window_app(win);
    const rect = win.get_frame_rect();
    const str = v => new GLib.Variant('s', v || '');
    facts.id = new GLib.Variant('t', win.get_id());
    // A window the tracker could not place gets a made-up "window:N" app.
    facts.app_id = str(app && !app.is_window_backed() ? appIdOf(app) : '');
    facts.app_name = str(app ? app.get_name() : '');
    facts.wm_class = str(win.get_wm_class());
    facts.wm_class_instance = str(win.get_wm_class_instance());
    facts.gtk_application_id = str(win.get_gtk_application_id());
    facts.sandboxed_app_id = str(win.get_sandboxed_app_id ? win.get_sandboxed_app_id() : '');
    facts.pid = new GLib.Variant('i', win.get_pid());
    facts.title = str(win.get_title());
    facts.x = new GLib.Variant('i', rect.x);
    facts.y = new GLib.Variant('i', rect.y);
    facts.width = new GLib.Variant('i', rect.width);
    facts.height = new GLib.Variant('i', rect.height);
    facts.is_x11 = new GLib.Variant('b', win.get_client_type() === Meta.WindowClientType.X11);
    facts.normal = new GLib.Variant('b', win.get_window_type() === Meta.WindowType.NORMAL);
    facts.minimized = new GLib.Variant('b', win.minimized);
    return facts;
}

function findWindow(id) {
    return global.display.list_all_windows().find(w => w.get_id() === id) || null;
}

// The main-loop timeouts one companion started, so that disable() can end
// those still pending; each one's `onEnd` then settles whatever waited on it.
class Timeouts {
    constructor() {
        this._live = new Map(); // source id -> onEnd
    }

    // `tick` returns GLib.SOURCE_CONTINUE to run again.
    add(ms, tick, onEnd = null) {
        const id = GLib.timeout_add(GLib.PRIORITY_DEFAULT, ms, () => {
            const again = tick();
            if (again !== GLib.SOURCE_CONTINUE) this._live.delete(id);
            return again;
        });
        this._live.set(id, onEnd);
        return id;
    }

    remove(id) {
        if (this._live.delete(id)) GLib.source_remove(id);
    }

    clear() {
        const live = [...this._live];
        this._live.clear();
        for (const [id, onEnd] of live) {
            GLib.source_remove(id);
            onEnd?.();
        }
    }
}

export class VarnholdCompanion {
    // `shell`: the running shell's Main and PanelMenu modules.
    constructor(dir, shell) {
        this._dir = dir;
        this._main = shell.Main;
        this._panelMenu = shell.PanelMenu;
        this._timeouts = new Timeouts();
        this._enabled = false;
        this._callers = new Map(); // unique bus name -> allowed
        this._serial = 0;
        this._primaryPid = 0;
        // Ticks order focus changes and PRIMARY changes.
        this._tick = 0;
        this._primaryTick = 0;
        this._cameAt = new Map(); // pid -> tick when it last came into focus
        this._focusPid = 0;
    }

    // Only a change of application counts: moving between an app's own
    // windows, or through the shell's own UI and back, is not coming to it.
    _noteFocus() {
        const pid = global.display.focus_window?.get_pid() ?? 0;
        if (pid <= 0 || pid === this._focusPid) return;
        this._focusPid = pid;
        this._cameAt.set(pid, ++this._tick);
        if (this._cameAt.size > 512) { // apps come and go
            const keep = [...this._cameAt].slice(-256);
            this._cameAt = new Map(keep);
        }
    }

    enable() {
        this._enabled = true;
        // Ends the calls still out at disable(): their answers would act on a
        // companion that is gone (a late tray-host answer would add a button).
        this._cancellable = new Gio.Cancellable();
        // Made now: keys sent through a device that was only just made can be lost.
        this._keyboard = Clutter.get_default_backend().get_default_seat()
            .create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE);
        this._dbus = Gio.DBusExportedObject.wrapJSObject(IFACE_XML, this);
        this._dbus.export(Gio.DBus.session, OBJECT_PATH);
        this._ownId = Gio.bus_own_name_on_connection(Gio.DBus.session, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
        this._noteFocus();
        this._focusId = global.display.connect('notify::focus-window', () => {
            this._noteFocus();
            this._tellFocus();
        });
        this._selectionId = global.display.get_selection().connect('owner-changed', (sel, type, source) => {
            if (type === Meta.SelectionType.SELECTION_CLIPBOARD) this._serial++;
            // Clients take PRIMARY while they have the focus: the focused one now owns it.
            if (type === Meta.SelectionType.SELECTION_PRIMARY) {
                this._primaryPid = source ? global.display.focus_window?.get_pid() ?? 0 : 0;
                this._primaryTick = ++this._tick;
            }
        });
        this._companionOwner = null;
        this._sniHost = false;
        this._companionWatch = Gio.bus_watch_name_on_connection(Gio.DBus.session, COMPANION_NAME,
            Gio.BusNameWatcherFlags.NONE,
            (c, name, owner) => { this._companionOwner = owner; this._updateButton(); },
            () => { this._companionOwner = null; this._updateButton(); });
        this._sniWatch = Gio.bus_watch_name_on_connection(Gio.DBus.session, SNI_WATCHER,
            Gio.BusNameWatcherFlags.NONE,
            () => this._readSniHost(),
            () => { this._sniHost = false; this._updateButton(); });
        this._sniSignal = Gio.DBus.session.signal_subscribe(null, SNI_WATCHER, null,
            '/StatusNotifierWatcher', null, Gio.DBusSignalFlags.NONE, () => this._readSniHost());
    }

    disable() {
        this._enabled = false;
        this._cancellable.cancel();
        this._cancellable = null;
        // Pending waits settle now, so their callers get an answer.
        this._timeouts.clear();
        global.display.disconnect(this._focusId);
        global.display.get_selection().disconnect(this._selectionId);
        this._focusId = this._selectionId = 0;
        Gio.bus_unwatch_name(this._companionWatch);
        Gio.bus_unwatch_name(this._sniWatch);
        Gio.DBus.session.signal_unsubscribe(this._sniSignal);
        Gio.bus_unown_name(this._ownId);
        this._companionWatch = this._sniWatch = this._sniSignal = this._ownId = 0;
        this._dbus.unexport();
        this._dbus = null;
        this._keyboard.run_dispose();
        this._keyboard = null;
        this._button?.destroy();
        this._button = null;
        this._companionOwner = null;
        this._callers.clear();
    }

    // The top-bar button: only while the companion runs, and only when no
    // StatusNotifierItem host shows the companion's own tray icon already.
    _updateButton() {
        const wanted = this._enabled && this._companionOwner !== null && !this._sniHost;
        if (wanted && !this._button) {
            this._button = new this._panelMenu.Button(0.0, 'Varnhold Companion', true);
            const icon = new St.Icon({
                gicon: Gio.icon_new_for_string(`${this._dir}/brindo.png`),
                style_class: 'system-status-icon',
            });
            this._button.add_child(icon);
            this._button.connect('button-release-event', () => this._openPanel());
            this._button.connect('key-press-event', (actor, event) => {
                const key = event.get_key_symbol();
                if (key === Clutter.KEY_Return || key === Clutter.KEY_KP_Enter || key === Clutter.KEY_space)
                    return this._openPanel();
                return Clutter.EVENT_PROPAGATE;
            });
            this._button.connect('touch-event', (actor, event) => {
                if (event.type() === Clutter.EventType.TOUCH_END) this._openPanel();
                return Clutter.EVENT_PROPAGATE;
            });
            this._main.panel.addToStatusArea('varnhold-companion', this._button);
        } else if (!wanted && this._button) {
            this._button.destroy();
            this._button = null;
        }
    }

    _openPanel() {
        if (!this._button) return Clutter.EVENT_PROPAGATE;
        const [x, y] = this._button.get_transformed_position();
        const [w, h] = this._button.get_transformed_size();
        Gio.DBus.session.call(COMPANION_NAME, COMPANION_PATH, COMPANION_NAME, 'OpenPanel',
            new GLib.Variant('(iiii)', [Math.round(x), Math.round(y), Math.round(w), Math.round(h)]),
            null, Gio.DBusCallFlags.NO_AUTO_START, 2000, this._cancellable, (conn, res) => {
                try {
                    conn.call_finish(res);
                } catch (e) {
                    if (!e.matches(Gio.IOErrorEnum, Gio.IOErrorEnum.CANCELLED))
                        logError(e, 'Varnhold: the companion did not open its panel');
                }
            });
        return Clutter.EVENT_STOP;
    }

    _readSniHost() {
        const cancellable = this._cancellable;
        Gio.DBus.session.call(SNI_WATCHER, '/StatusNotifierWatcher', 'org.freedesktop.DBus.Properties',
            'Get', new GLib.Variant('(ss)', [SNI_WATCHER, 'IsStatusNotifierHostRegistered']),
            null, Gio.DBusCallFlags.NO_AUTO_START, 2000, cancellable, (conn, res) => {
                if (cancellable.is_cancelled()) return;
                try {
                    this._sniHost = conn.call_finish(res).deepUnpack()[0].deepUnpack() === true;
                } catch (e) {
                    this._sniHost = false;
                }
                this._updateButton();
            });
    }

    // Sent to the companion alone: a broadcast would hand window titles to anyone listening.
    async _tellFocus() {
        const owner = this._companionOwner;
        if (!owner || !(await this._allowedSender(owner)) || owner !== this._companionOwner ||
            !this._enabled)
            return;
        try {
            Gio.DBus.session.emit_signal(owner, OBJECT_PATH, 'app.varnhold.Companion.GnomeShell',
                'FocusChanged', new GLib.Variant('(a{sv})', [windowFacts(global.display.focus_window)]));
        } catch (e) {
            logError(e, 'Varnhold: could not tell the companion about the focus');
        }
    }

    // --- who may call ---

    _callDBus(name, path, iface, method, params) {
        return new Promise((resolve, reject) => {
            Gio.DBus.session.call(name, path, iface, method, params, null,
                Gio.DBusCallFlags.NO_AUTO_START, 2000, this._cancellable, (conn, res) => {
                    try {
                        resolve(conn.call_finish(res).deepUnpack());
                    } catch (e) {
                        reject(e);
                    }
                });
        });
    }

    async _pidOf(busName) {
        const [pid] = await this._callDBus('org.freedesktop.DBus', '/org/freedesktop/DBus',
            'org.freedesktop.DBus', 'GetConnectionUnixProcessID', new GLib.Variant('(s)', [busName]));
        return pid;
    }

    _exeOf(pid) {
        try {
            return GLib.file_read_link(`/proc/${pid}/exe`);
        } catch (e) {
            return null;
        }
    }

    // The companion's executables: the installed copy and the one that
    // installed this extension (the running companion records itself at its
    // install). Owning the companion's bus name proves nothing: anyone may take it.
    _companionExes() {
        const exes = new Set([GLib.build_filenamev([GLib.get_home_dir(), '.local/opt/varnhold/bin/varnhold'])]);
        try {
            const [ok, bytes] = GLib.file_get_contents(`${this._dir}/companion-path`);
            if (ok) {
                const recorded = new TextDecoder().decode(bytes).trim();
                if (recorded.startsWith('/')) exes.add(recorded);
            }
        } catch (e) {}
        return exes;
    }

    // After a package upgrade or a rebuild the running companion's file is
    // gone, and the kernel names it "<path> (deleted)". It is still the
    // companion while a newer file stands at that recorded path; no other
    // path earns anything.
    _replacedCompanion(pid, exe) {
        const suffix = ' (deleted)';
        if (!exe.endsWith(suffix)) return false;
        const path = exe.slice(0, -suffix.length);
        if (!this._companionExes().has(path)) return false;
        const attrs = 'standard::type,time::modified,time::modified-usec,unix::device,unix::inode';
        const info = file => Gio.File.new_for_path(file).query_info(attrs,
            Gio.FileQueryInfoFlags.NONE, null);
        const stamp = i => i.get_attribute_uint64('time::modified') * 1000000 +
            i.get_attribute_uint32('time::modified-usec');
        try {
            const now = info(path);
            const ran = info(`/proc/${pid}/exe`);
            if (now.get_file_type() !== Gio.FileType.REGULAR) return false;
            if (now.get_attribute_uint32('unix::device') === ran.get_attribute_uint32('unix::device') &&
                now.get_attribute_uint64('unix::inode') === ran.get_attribute_uint64('unix::inode'))
                return false;
            return stamp(now) > stamp(ran);
        } catch (e) {
            return false;
        }
    }

    async _allowedSender(sender) {
        if (this._callers.has(sender)) return this._callers.get(sender);
        let ok = false;
        try {
            const pid = await this._pidOf(sender);
            const exe = this._exeOf(pid);
            ok = exe !== null && (this._companionExes().has(exe) || this._replacedCompanion(pid, exe));
        } catch (e) {
            ok = false;
        }
        // An answer cut short by disable() says nothing about the caller.
        if (!this._enabled) return false;
        // Unique names are never reused on a bus, so the answer holds for the connection.
        if (this._callers.size > 256) this._callers.clear(); // one-shot callers come and go
        this._callers.set(sender, ok);
        return ok;
    }

    async _guard(invocation, signature, work) {
        if (!(await this._allowedSender(invocation.get_sender()))) {
            invocation.return_dbus_error('org.freedesktop.DBus.Error.AccessDenied',
                'Only Varnhold Companion may use this interface');
            return;
        }
        try {
            const result = await work();
            // Turned off meanwhile: what the work saw may be cut short.
            if (!this._enabled) throw new Error('The extension was turned off');
            invocation.return_value(signature ? new GLib.Variant(signature, result) : null);
        } catch (e) {
            invocation.return_dbus_error('org.freedesktop.DBus.Error.Failed', `${e.message ?? e}`);
        }
    }

    // --- the interface ---

    get ApiVersion() {
        return API_VERSION;
    }

    // Where the button is (x, y, width, height; zeros while hidden): its own
    // place on screen, nothing of anyone else's.
    get TopBarButton() {
        if (!this._button) return [0, 0, 0, 0];
        const [x, y] = this._button.get_transformed_position();
        const [w, h] = this._button.get_transformed_size();
        return [x, y, w, h].map(Math.round);
    }

    FocusedWindowAsync(params, invocation) {
        this._guard(invocation, '(a{sv})', () => [windowFacts(global.display.focus_window)]);
    }

    ListWindowsAsync(params, invocation) {
        this._guard(invocation, '(aa{sv})', () => {
            const windows = global.display.sort_windows_by_stacking(
                global.display.list_all_windows().filter(w => !w.is_override_redirect()));
            return [windows.reverse().map(w => windowFacts(w))];
        });
    }

    RunningAppsAsync(params, invocation) {
        this._guard(invocation, '(a(ssau))', () => [Shell.AppSystem.get_default().get_running()
            .filter(app => !app.is_window_backed())
            .map(app => [appIdOf(app), app.get_name() || '', app.get_pids()])]);
    }

    ReadSelectionAsync([which], invocation) {
        this._guard(invocation, '(bsas)', () => new Promise(resolve => {
            const type = which === 'primary' ? St.ClipboardType.PRIMARY : St.ClipboardType.CLIPBOARD;
            const clipboard = St.Clipboard.get_default();
            const mimeTypes = [...new Set(clipboard.get_mimetypes(type) || [])];
            clipboard.get_text(type, (c, text) => resolve([text !== null, text ?? '', mimeTypes]));
        }));
    }

    ClipboardSerialAsync(params, invocation) {
        this._guard(invocation, '(u)', () => [this._serial]);
    }

    PrimaryOwnerPidAsync(params, invocation) {
        this._guard(invocation, '(i)', () => [this._primaryPid]);
    }

    // The owner of PRIMARY if it took it after it last came into focus: one
    // that was left and come back to may have dropped its highlight since.
    FreshPrimaryOwnerPidAsync(params, invocation) {
        this._guard(invocation, '(i)', () => {
            const pid = this._primaryPid;
            const came = this._cameAt.get(pid);
            return [pid > 0 && came !== undefined && this._primaryTick > came ? pid : 0];
        });
    }

    SetClipboardAsync([text], invocation) {
        this._guard(invocation, null, () => {
            St.Clipboard.get_default().set_text(St.ClipboardType.CLIPBOARD, text);
        });
    }

    // Every type the clipboard's owner offers with its bytes, while they
    // come to no more than `maxBytes` in all (a type that would pass it is
    // left out).
    ReadClipboardAsync([maxBytes], invocation) {
        this._guard(invocation, '(a(say))', async () => {
            const clipboard = St.Clipboard.get_default();
            const types = [...new Set(clipboard.get_mimetypes(St.ClipboardType.CLIPBOARD) || [])]
                .filter(type => !NOT_CONTENT.has(type));
            const contents = [];
            let total = 0;
            for (const type of types) {
                // An owner that does not answer costs that type, not the rest.
                if (!this._enabled) break;
                const data = await new Promise(resolve => {
                    const timer = this._timeouts.add(READ_WAIT_MS, () => {
                        resolve(null);
                        return GLib.SOURCE_REMOVE;
                    }, () => resolve(null));
                    clipboard.get_content(St.ClipboardType.CLIPBOARD, type, (c, b) => {
                        this._timeouts.remove(timer);
                        // The bytes are freed once this returns.
                        resolve(b ? b.toArray() : null);
                    });
                });
                if (data === null || total + data.length > maxBytes) continue;
                total += data.length;
                contents.push([type, data]);
            }
            return [contents];
        });
    }

    _waitFocus(win) {
        return new Promise(resolve => {
            if (global.display.focus_window === win) {
                resolve(true);
                return;
            }
            const deadline = GLib.get_monotonic_time() + FOCUS_WAIT_MS * 1000;
            this._timeouts.add(20, () => {
                if (global.display.focus_window === win) {
                    resolve(true);
                    return GLib.SOURCE_REMOVE;
                }
                if (GLib.get_monotonic_time() >= deadline) {
                    resolve(false);
                    return GLib.SOURCE_REMOVE;
                }
                return GLib.SOURCE_CONTINUE;
            }, () => resolve(false));
        });
    }

    async _activate(id) {
        const win = findWindow(id);
        if (!win) return false;
        if (global.display.focus_window !== win) this._main.activateWindow(win);
        return this._waitFocus(win);
    }

    ActivateAsync([id], invocation) {
        this._guard(invocation, '(b)', async () => [await this._activate(id)]);
    }

    SendCopyAsync([withShift], invocation) {
        this._guard(invocation, '(b)', () => {
            const chord = withShift ? [Clutter.KEY_Control_L, Clutter.KEY_Shift_L] : [Clutter.KEY_Control_L];
            const press = (key, state) => this._keyboard.notify_keyval(GLib.get_monotonic_time(), key, state);
            chord.forEach(k => press(k, Clutter.KeyState.PRESSED));
            press(Clutter.KEY_c, Clutter.KeyState.PRESSED);
            press(Clutter.KEY_c, Clutter.KeyState.RELEASED);
            chord.slice().reverse().forEach(k => press(k, Clutter.KeyState.RELEASED));
            return [true];
        });
    }

    // The PNG in memory, returned in the reply: no file anyone else could
    // read or swap. Empty when there is no picture.
    ScreenshotWindowAsync([id], invocation) {
        this._guard(invocation, '(ay)', async () => {
            const win = findWindow(id);
            if (!win || win.minimized || !(await this._activate(id))) return [new Uint8Array(0)];
            const stream = Gio.MemoryOutputStream.new_resizable();
            const shooter = new Shell.Screenshot();
            const ok = await new Promise(resolve => {
                shooter.screenshot_window(false, false, stream, (s, res) => {
                    try {
                        s.screenshot_window_finish(res);
                        resolve(true);
                    } catch (e) {
                        resolve(false);
                    }
                });
            });
            stream.close(null);
            return [ok ? stream.steal_as_bytes().toArray() : new Uint8Array(0)];
        });
    }
}
