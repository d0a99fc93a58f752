// Entry for GNOME Shell 43 and 44 (imports.* modules).
'use strict';

const {Gio, GLib, Meta, Shell, St, Clutter} = imports.gi;
const Main = imports.ui.main;
const PanelMenu = imports.ui.panelMenu;
const ExtensionUtils = imports.misc.extensionUtils;

let varnholdCompanion = null;

function init() {}

function enable() {
    varnholdCompanion = new VarnholdCompanion(ExtensionUtils.getCurrentExtension().path);
    varnholdCompanion.enable();
}

function disable() {
    varnholdCompanion?.disable();
    varnholdCompanion = null;
}
