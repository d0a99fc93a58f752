import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

import {SourceWatch} from './watch.js';

export default class SourceWatchExtension extends Extension {
    enable() {
        this._watch = new SourceWatch(Main.extensionManager);
        this._watch.enable();
    }

    disable() {
        this._watch.disable();
        this._watch = null;
    }
}
