#!/usr/bin/env python3
"""Wire the Quorvel validator into coding tools, or take it out again.

    brindo_install.py <claude|codex|openclaw|cursor> --global
    brindo_install.py uninstall <all|claude|codex|openclaw|cursor> --global

Every edit keeps the user's own entries, order, indentation and line ends,
is written atomically with the file's permissions (in place, after a copy,
when the file has several names), and is refused (with the reason on
standard error) when the file does not parse, already holds a `quorvel`
entry of the user's own, is read-only or another user's, is reached through
a link to nothing, or keeps changing under the edit. What was written is
recorded in the kit's `backups/`: uninstall takes out only entries recorded
there and still exactly as written, and puts back the very bytes when the
file is still byte-identical to our last write. What each run did is also
left in `status/` for the companion to report.
"""
import base64
import hashlib
import json
import os
import re
import secrets
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile

NAME = "quorvel"
TOOLS = ("claude", "codex", "openclaw", "cursor")
MARK_BEGIN = "# >>> quorvel validation (added by Varnhold; removed by its uninstall)"
MARK_END = "# <<< quorvel validation"
MAX_CONFIG_BYTES = 8 << 20


class Refused(Exception):
    """The file is not ours to change as it stands."""

    def __init__(self, path, reason):
        super().__init__("%s: %s" % (path, reason))
        self.path = path
        self.reason = reason


def home():
    return os.environ["HOME"]


def kit_dir():
    return os.environ.get("BRINDO_HOME") or os.path.join(home(), ".brindo")


def validator():
    return os.path.join(kit_dir(), "validate.py")


def python():
    return sys.executable or shutil.which("python3") or "python3"


# --- files -----------------------------------------------------------------

def real_target(path):
    """A symlinked dotfile is edited where it points."""
    return os.path.realpath(path) if os.path.islink(path) else path


def _read(path, limit=MAX_CONFIG_BYTES):
    """(bytes, stat) of the whole file, (None, None) when it is missing. A
    FIFO, a device or a huge file is refused rather than read: opening never
    waits for a writer."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | getattr(os, "O_CLOEXEC", 0))
    except FileNotFoundError:
        return None, None
    except NotADirectoryError:
        return None, None
    except OSError as e:
        raise Refused(path, "cannot be read (%s)" % (e.strerror or e))
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise Refused(path, "is not a regular file")
        if info.st_size > limit:
            raise Refused(path, "is larger than %d MB" % (limit >> 20))
        chunks, size = [], 0
        while True:
            try:
                chunk = os.read(fd, 1 << 16)
            except BlockingIOError:
                raise Refused(path, "cannot be read without waiting")
            if not chunk:
                break
            size += len(chunk)
            if size > limit:
                raise Refused(path, "is larger than %d MB" % (limit >> 20))
            chunks.append(chunk)
        return b"".join(chunks), info
    finally:
        os.close(fd)


def read_bytes(path, limit=MAX_CONFIG_BYTES):
    return _read(path, limit)[0]


def write_atomically(path, data, mode=None, group=None):
    target = real_target(path)
    directory = os.path.dirname(target) or "."
    os.makedirs(directory, exist_ok=True)
    if mode is None:
        try:
            mode = os.stat(target).st_mode & 0o7777
        except FileNotFoundError:
            mode = 0o600 if os.path.basename(target).startswith(".") else 0o644
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
            if group is not None and os.fstat(f.fileno()).st_gid != group:
                os.chown(tmp, -1, group)
        os.chmod(tmp, mode)
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def remove_file(path):
    try:
        os.unlink(real_target(path))
    except FileNotFoundError:
        pass


# --- the tools' own files ------------------------------------------------------
#
# A tool's config is read with read_config and changed only through
# put_config / take_config, which refuse what is not ours to change (another
# user's file, a read-only one, a link into a folder that is not there) and
# redo nothing behind the tool's back: the file must still be as it was read.

class Changed(Exception):
    """The file changed between our read and our write."""

    def __init__(self, path):
        super().__init__(path)
        self.path = path


# Called with the config's path right before the check that precedes each
# write, so that a test can change the file inside that window.
BEFORE_REPLACE = None

_SEEN = {}    # abspath -> state of the file when it was read
WRITES = {}   # abspath -> how it was written in this run


def _state(data, info):
    if info is None:
        return None
    return (info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, digest(data))


def check_links(path):
    """A link into a folder that is not there (an unmounted disk, a moved
    dotfiles checkout) is refused: nothing may be created behind it."""
    p = os.path.abspath(path)
    while True:
        if os.path.islink(p) and not os.path.exists(p):
            try:
                to = os.readlink(p)
            except OSError:
                to = "?"
            if p == os.path.abspath(path):
                raise Refused(path, "is a symbolic link to %s, which is not there (a folder that is not "
                              "mounted?); nothing was created behind it" % to)
            raise Refused(path, "lies behind the symbolic link %s to %s, which is not there (a folder "
                          "that is not mounted?); nothing was created behind it" % (p, to))
        parent = os.path.dirname(p)
        if parent == p:
            return
        p = parent


def read_config(path):
    check_links(path)
    data, info = _read(path)
    _SEEN[os.path.abspath(path)] = _state(data, info)
    return data


def links_of(path):
    """How many names the file has, as read (0 when it was missing)."""
    state = _SEEN.get(os.path.abspath(path))
    try:
        return os.stat(path).st_nlink if state is not None else 0
    except OSError:
        return 0


def _ours_to_change(path, info):
    # The mode bits and owner decide, not access(): root may write anything,
    # but a file its user made read-only or another user owns stays theirs.
    if info.st_uid != os.geteuid():
        raise Refused(path, "belongs to another user (uid %d); it is theirs to change, so it was left "
                      "as it is" % info.st_uid)
    if not info.st_mode & stat.S_IWUSR:
        raise Refused(path, "is read-only (mode %04o); it was left as it is (make it writable to let "
                      "Varnhold change it)" % stat.S_IMODE(info.st_mode))


def _can_give_group(gid):
    """Whether a new file of ours can carry the old one's group, so that a
    replacement keeps who may read and write it."""
    return os.geteuid() == 0 or gid == os.getegid() or gid in os.getgroups()


def _unchanged_since_read(path):
    """The file's stat and content just before a write; Changed when they
    are not what read_config saw."""
    if BEFORE_REPLACE is not None:
        BEFORE_REPLACE(path)
    check_links(path)
    data, info = _read(path)
    key = os.path.abspath(path)
    if key in _SEEN and _state(data, info) != _SEEN[key]:
        raise Changed(path)
    return data, info


def _missing_dirs(directory):
    """The folders, outermost first, that creating `directory` would make."""
    missing = []
    d = os.path.abspath(directory)
    while not os.path.lexists(d):
        missing.append(d)
        parent = os.path.dirname(d)
        if parent == d:
            break
        d = parent
    return list(reversed(missing))


def _saved_copy_path(path):
    safe = re.sub(r"[^A-Za-z0-9]+", "_", os.path.abspath(path)).strip("_")
    return os.path.join(kit_dir(), "saved", safe + ".before")


def _write_in_place(path, target, data, old, info):
    """A file with several names keeps its inode, so every name sees the
    change: a copy of the old bytes first, then truncate, write and fsync."""
    saved = _saved_copy_path(path)
    os.makedirs(os.path.dirname(saved), exist_ok=True)
    write_atomically(saved, old, 0o600)
    keep_copy = False
    try:
        try:
            fd = os.open(target, os.O_WRONLY | os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
        except OSError as e:
            raise Refused(path, "could not be opened for writing (%s)" % (e.strerror or e))
        try:
            now = os.fstat(fd)
            if (now.st_dev, now.st_ino) != (info.st_dev, info.st_ino) or not stat.S_ISREG(now.st_mode):
                raise Changed(path)
            try:
                os.ftruncate(fd, 0)
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
                os.fsync(fd)
            except OSError as e:
                keep_copy = True  # the file may be cut short: the copy is what is left of it
                raise Refused(path, "could not be written in place (%s); its earlier content is in %s"
                              % (e.strerror or e, saved))
        finally:
            os.close(fd)
    finally:
        if not keep_copy:
            os.unlink(saved)
            try:
                os.rmdir(os.path.dirname(saved))
            except OSError:
                pass


def put_config(path, data):
    """Writes a tool's config; returns the folders it had to create, each as
    {path, dev, ino}."""
    old, info = _unchanged_since_read(path)
    key = os.path.abspath(path)
    target = real_target(path)
    made = []
    if info is None:
        for d in _missing_dirs(os.path.dirname(target) or "."):
            os.mkdir(d)
            st = os.lstat(d)
            made.append({"path": d, "dev": st.st_dev, "ino": st.st_ino})
        write_atomically(target, data)
        WRITES[key] = "created"
    else:
        _ours_to_change(path, info)
        if info.st_nlink > 1 or not _can_give_group(info.st_gid):
            _write_in_place(path, target, data, old, info)
            WRITES[key] = "in-place"
        else:
            write_atomically(target, data, group=info.st_gid)
            WRITES[key] = "replaced"
    _SEEN.pop(key, None)
    return made


def take_config(path):
    """Removes a tool's config that we created."""
    _, info = _unchanged_since_read(path)
    if info is None:
        return
    _ours_to_change(path, info)
    remove_file(path)
    WRITES[os.path.abspath(path)] = "removed"
    _SEEN.pop(os.path.abspath(path), None)


def remove_made_dirs(record):
    """Folders the kit created for a file go again, each only while it is
    still that folder and empty."""
    made = [d for d in (record or {}).get("made_dirs", []) if isinstance(d, dict)]
    for d in sorted(made, key=lambda d: -len(str(d.get("path", "")))):
        try:
            st = os.lstat(d["path"])
            if stat.S_ISDIR(st.st_mode) and (st.st_dev, st.st_ino) == (d.get("dev"), d.get("ino")):
                os.rmdir(d["path"])
        except (OSError, KeyError, TypeError):
            pass


def digest(data):
    return hashlib.sha256(data).hexdigest()


def mentions_kit(data):
    """Whether text still points at this kit's validator (so it needs the kit)."""
    if data is None:
        return False
    if isinstance(data, str):
        data = data.encode("utf-8", errors="surrogateescape")
    path = validator()
    return any(form.encode("utf-8") in data for form in (path, json.dumps(path)[1:-1]))


# --- records of what we wrote ------------------------------------------------
#
# One record per tool and file: the digest of our latest write, the entries
# that write put there (their exact content), and the bytes from before it
# when putting those back is right (the file held nothing of ours then).

def record_path(tool, path):
    safe = re.sub(r"[^A-Za-z0-9]+", "_", os.path.abspath(path)).strip("_")
    return os.path.join(kit_dir(), "backups", tool + "-" + safe + ".json")


def load_record(tool, path):
    try:
        data = read_bytes(record_path(tool, path))
    except Refused:
        return None
    if data is None:
        return None
    try:
        record = json.loads(data)
    except ValueError:
        return None
    # Records of an older kit prove no entry: they are not used.
    if not isinstance(record, dict) or record.get("version") != 2 or \
            not isinstance(record.get("entries"), list) or not isinstance(record.get("written"), str):
        return None
    return record


def save_record(tool, path, previous, current, written, entries, restorable_before=None, made=()):
    """Records a write of `written` over `current`, and the folders that
    write had to create (`made`)."""
    if previous is not None and current is not None and digest(current) == previous["written"] \
            and previous.get("restorable"):
        # Untouched since our last write: what was there before us still holds.
        before = {k: previous.get(k) for k in ("restorable", "existed", "before")}
    elif restorable_before is not None:
        before = {"restorable": restorable_before, "existed": current is not None,
                  "before": base64.b64encode(current or b"").decode("ascii") if restorable_before else ""}
    else:
        before = {"restorable": False, "existed": current is not None, "before": ""}
    made_dirs = [d for d in (previous or {}).get("made_dirs", []) if isinstance(d, dict)]
    made_dirs += [d for d in made if d not in made_dirs]
    record = dict(before, version=2, tool=tool, file=os.path.abspath(path), written=digest(written),
                  entries=entries, made_dirs=made_dirs)
    rp = record_path(tool, path)
    os.makedirs(os.path.dirname(rp), exist_ok=True)
    write_atomically(rp, json.dumps(record, indent=1).encode("utf-8"), 0o600)


def drop_record(tool, path):
    remove_file(record_path(tool, path))


def forget(tool, path, record):
    """Nothing of ours is left to take out of the file: its record goes, and
    the folders made for it when they are empty."""
    drop_record(tool, path)
    remove_made_dirs(record)


def restore_if_untouched(tool, path, record, current):
    """Puts the bytes from before our last write back when the file is still
    exactly what we wrote and held nothing of ours before."""
    if record is None or current is None or digest(current) != record["written"] or \
            not record.get("restorable"):
        return False
    if record.get("existed"):
        put_config(path, base64.b64decode(record.get("before", "")))
    elif links_of(path) > 1:
        return False  # another name of it would keep our entry: taken out of the text instead
    else:
        take_config(path)
    forget(tool, path, record)
    return True


# --- status for the companion --------------------------------------------------

def write_status(name, value):
    try:
        directory = os.path.join(kit_dir(), "status")
        os.makedirs(directory, exist_ok=True)
        write_atomically(os.path.join(directory, name + ".json"),
                         json.dumps(value, ensure_ascii=False).encode("utf-8"), 0o600)
    except OSError:
        pass  # the report is a courtesy; the edit itself is done or refused


# --- JSON ------------------------------------------------------------------

class Num:
    """A JSON number kept as written, so 1E400 or 1.50 come back unchanged."""
    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text


def _no_duplicates(path):
    def hook(pairs):
        seen = {}
        for key, value in pairs:
            if key in seen:
                raise Refused(path, "has the key %r twice" % key)
            seen[key] = value
        return seen
    return hook


def _not_json(path):
    def hook(name):
        raise Refused(path, "is not plain JSON (%s)" % name)
    return hook


def line_end(text):
    """The file's own line ending: CRLF when most of its lines end so."""
    crlf = text.count("\r\n")
    return "\r\n" if crlf and crlf >= text.count("\n") - crlf else "\n"


def parse_json(path, data):
    if data is None:
        return {}, {"indent": 2, "newline": True, "nl": "\n"}
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused(path, "is not UTF-8 text")
    if not text.strip():
        return {}, {"indent": 2, "newline": True, "nl": line_end(text)}
    try:
        value = json.loads(text, object_pairs_hook=_no_duplicates(path), parse_float=Num,
                           parse_int=Num, parse_constant=_not_json(path))
    except ValueError as e:
        raise Refused(path, "is not plain JSON (%s)" % e)
    except RecursionError:
        raise Refused(path, "is nested too deeply to edit")
    if not isinstance(value, dict):
        raise Refused(path, "does not hold a JSON object at the top level")
    return value, json_style(text)


def json_style(text):
    indent = 2
    for line in text.splitlines()[1:]:
        stripped = line.lstrip(" \t")
        if stripped and len(stripped) < len(line):
            lead = line[: len(line) - len(stripped)]
            indent = "\t" if lead.startswith("\t") else len(lead)
            break
    return {"indent": indent, "newline": text.endswith("\n"), "nl": line_end(text)}


def _dumps(value, **options):
    numbers = []
    nonce = secrets.token_hex(8)

    def number(o):
        if isinstance(o, Num):
            numbers.append(o.text)
            return "@@n%s-%d@@" % (nonce, len(numbers) - 1)
        raise TypeError("not JSON: %r" % (o,))

    text = json.dumps(value, ensure_ascii=False, allow_nan=False, default=number, **options)
    if numbers:
        text = re.sub('"@@n%s-([0-9]+)@@"' % nonce, lambda m: numbers[int(m.group(1))], text)
    return text


def dump_json(value, style):
    # json.dumps escapes every newline inside strings: each "\n" left ends a line.
    text = _dumps(value, indent=style["indent"]) + ("\n" if style["newline"] else "")
    return text.replace("\n", style.get("nl", "\n")).encode("utf-8")


def canonical(value):
    return _dumps(value, sort_keys=True, separators=(",", ":"))


# Edits go into the text itself, so that the user's layout (compact
# objects, spacing, line ends) stays where nothing of ours changes. Every
# result is parsed again and must be the intended document; else the whole
# file is written out in its detected style.

class _Span:
    __slots__ = ("start", "end", "kind", "items")

    def __init__(self, start, end, kind, items):
        self.start, self.end, self.kind, self.items = start, end, kind, items


_SCALAR = re.compile(r'-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?|true|false|null')


def _ws(t, i):
    while i < len(t) and t[i] in " \t\r\n":
        i += 1
    return i


def _string_end(t, i):
    j = i + 1
    while t[j] != '"':
        j += 2 if t[j] == "\\" else 1
    return j + 1


def _scan(t, i):
    """The span tree of the JSON value at `i`: objects list (key, member start, span)."""
    c = t[i]
    if c in "{[":
        close, items = ("}" if c == "{" else "]"), []
        j = _ws(t, i + 1)
        if t[j] == close:
            return _Span(i, j + 1, c, items)
        while True:
            if c == "{":
                kend = _string_end(t, j)
                key, member = json.loads(t[j:kend]), j
                j = _ws(t, kend)
                if t[j] != ":":
                    raise ValueError("no colon")
                value = _scan(t, _ws(t, j + 1))
                items.append((key, member, value))
            else:
                value = _scan(t, j)
                items.append((None, j, value))
            j = _ws(t, value.end)
            if t[j] == ",":
                j = _ws(t, j + 1)
                continue
            if t[j] != close:
                raise ValueError("unclosed")
            return _Span(i, j + 1, c, items)
    if c == '"':
        return _Span(i, _string_end(t, i), "s", None)
    m = _SCALAR.match(t, i)
    if not m:
        raise ValueError("not a value")
    return _Span(i, m.end(), "v", None)


def _line_lead(t, pos):
    start = t.rfind("\n", 0, pos) + 1
    lead = t[start:pos]
    return lead if not lead.strip() else None


def _indent_of_line(t, pos):
    start = t.rfind("\n", 0, pos) + 1
    line = t[start:pos]
    return line[: len(line) - len(line.lstrip(" \t"))]


def _dump_at(value, lead, style, nl):
    lines = _dumps(value, indent=style["indent"]).split("\n")
    return lines[0] + "".join(nl + lead + line for line in lines[1:])


def _parsed(t, span):
    return json.loads(t[span.start:span.end], parse_float=Num, parse_int=Num)


def _diff(t, span, value, style, nl, edits):
    if canonical(_parsed(t, span)) == canonical(value):
        return
    replace = (span.start, span.end, _dump_at(value, _indent_of_line(t, span.start), style, nl))
    if span.kind == "{" and isinstance(value, dict) and span.items:
        old = [k for k, _, _ in span.items]
        gone = [k for k in old if k not in value]
        added = [k for k in value if k not in old]
        if list(value)[: len(old) - len(gone)] != [k for k in old if k in value] or (gone and added) or \
                len(gone) > 1 or len(gone) == len(old):
            edits.append(replace)
            return
        for key, _, child in span.items:
            if key in value:
                _diff(t, child, value[key], style, nl, edits)
        if gone:
            _remove(span, old.index(gone[0]), edits)
        if added:
            piece = ""
            lead = _line_lead(t, span.items[-1][1])
            for key in added:
                member = json.dumps(key, ensure_ascii=False) + ": "
                if lead is None:
                    piece += ", " + member + _dumps(value[key])
                else:
                    piece += "," + nl + lead + member + _dump_at(value[key], lead, style, nl)
            edits.append((span.items[-1][2].end, span.items[-1][2].end, piece))
        return
    if span.kind == "[" and isinstance(value, list) and span.items:
        olds = [canonical(_parsed(t, child)) for _, _, child in span.items]
        news = [canonical(v) for v in value]
        if len(news) == len(olds):
            for (_, _, child), v in zip(span.items, value):
                _diff(t, child, v, style, nl, edits)
            return
        if len(news) == len(olds) + 1 and news[:-1] == olds:
            last = span.items[-1][2]
            lead = _line_lead(t, last.start)
            piece = (", " + _dumps(value[-1])) if lead is None else \
                ("," + nl + lead + _dump_at(value[-1], lead, style, nl))
            edits.append((last.end, last.end, piece))
            return
        if len(news) == len(olds) - 1:
            for k in range(len(olds)):
                if olds[:k] + olds[k + 1:] == news:
                    if len(olds) > 1:
                        _remove(span, k, edits)
                        return
                    break
    edits.append(replace)


def _remove(span, k, edits):
    starts = [member for _, member, _ in span.items]
    ends = [child.end for _, _, child in span.items]
    if k < len(starts) - 1:
        edits.append((starts[k], starts[k + 1], ""))
    else:
        edits.append((ends[k - 1], ends[k], ""))


def render_json(current, doc, style):
    """`doc` written over the file's old bytes `current`, changing only
    what differs."""
    if current is not None:
        try:
            t = current.decode("utf-8")
            nl = line_end(t)
            root = _scan(t, _ws(t, 0))
            edits = []
            _diff(t, root, doc, style, nl, edits)
            for start, end, piece in sorted(edits, reverse=True):
                t = t[:start] + piece + t[end:]
            again, _ = parse_json("", t.encode("utf-8"))
            if canonical(again) == canonical(doc):
                return t.encode("utf-8")
        except (ValueError, IndexError, RecursionError, Refused):
            pass
    return dump_json(doc, style)


def mcp_entry():
    return {"command": python(), "args": [validator(), "mcp"], "env": {}}


# --- Claude Code -------------------------------------------------------------

def claude_path():
    return os.path.join(home(), ".claude", "settings.json")


def claude_command():
    return "%s %s --harness claude" % (shlex.quote(python()), shlex.quote(validator()))


def claude_groups():
    return {
        "PostToolUse": {"matcher": "Edit|Write|MultiEdit",
                        "hooks": [{"type": "command", "command": claude_command(), "timeout": 90}]},
        "Stop": {"hooks": [{"type": "command", "command": claude_command(), "timeout": 30}]},
    }


def _find(items, text):
    for i, item in enumerate(items):
        if canonical(item) == text:
            return i
    return None


def claude_install():
    path = claude_path()
    current = read_config(path)
    doc, style = parse_json(path, current)
    start = canonical(doc)
    record = load_record("claude", path)
    recorded = {e.get("event"): e.get("group") for e in (record or {}).get("entries", [])
                if isinstance(e, dict)}
    hooks = doc.get("hooks", {})
    if not isinstance(hooks, dict):
        raise Refused(path, "holds a \"hooks\" that is not an object")
    for event in claude_groups():
        if not isinstance(hooks.get(event, []), list):
            raise Refused(path, "holds a hooks.%s that is not a list" % event)
    entries, had_ours = [], False
    for event, group in claude_groups().items():
        wanted = canonical(group)
        groups = hooks.setdefault(event, [])
        if _find(groups, wanted) is not None:
            had_ours = True  # already there exactly as we write it: kept where it is
        else:
            old = recorded.get(event)
            at = _find(groups, old) if isinstance(old, str) else None
            if at is not None:
                had_ours = True
                groups[at] = group  # our earlier version, replaced in place
            else:
                groups.append(group)
        entries.append({"event": event, "group": wanted})
    doc["hooks"] = hooks
    new = current if current is not None and canonical(doc) == start else render_json(current, doc, style)
    return commit("claude", path, record, current, new, entries, not had_ours)


def claude_uninstall(record, current):
    path = claude_path()
    doc, style = parse_json(path, current)
    hooks = doc.get("hooks")
    changed, kept = False, []
    for entry in record["entries"]:
        event, text = entry.get("event"), entry.get("group")
        groups = hooks.get(event) if isinstance(hooks, dict) else None
        at = _find(groups, text) if isinstance(groups, list) and isinstance(text, str) else None
        if at is not None:
            del groups[at]
            changed = True
            if not groups:
                del hooks[event]
    if changed and isinstance(hooks, dict) and not hooks:
        del doc["hooks"]
    if isinstance(doc.get("hooks"), dict):
        for event, groups in doc["hooks"].items():
            if isinstance(groups, list) and any(mentions_kit(canonical(g)) for g in groups):
                kept.append("hooks.%s" % event)
    return (render_json(current, doc, style) if changed else None), kept


# --- Cursor and OpenClaw -------------------------------------------------------

def cursor_path():
    return os.path.join(home(), ".cursor", "mcp.json")


def openclaw_path():
    return os.path.join(home(), ".openclaw", "openclaw.json")


def _server_node(doc, keys, path, create):
    node = doc
    for key in keys:
        child = node.get(key)
        if child is None and create:
            child = node[key] = {}
        if not isinstance(child, dict):
            if child is None:
                return None
            raise Refused(path, "holds a %s that is not an object" % ".".join(keys))
        node = child
    return node


def servers_plan(tool, path, keys, doc, record):
    """Puts our server under `keys`; a `quorvel` server of the user's own is refused."""
    created, walk = None, doc
    for i, key in enumerate(keys):
        if not isinstance(walk, dict) or walk.get(key) is None:
            created = keys[:i + 1]  # made by us: taken away with our server
            break
        walk = walk[key]
    for e in (record or {}).get("entries", []):
        if created is None and isinstance(e, dict) and isinstance(e.get("created"), list):
            created = e["created"]
    node = _server_node(doc, keys, path, create=True)
    wanted = canonical(mcp_entry())
    existing = node.get(NAME)
    recorded = [e.get("value") for e in (record or {}).get("entries", []) if isinstance(e, dict)]
    had_ours = False
    if existing is not None:
        text = canonical(existing)
        if text != wanted and text not in recorded:
            raise Refused(path, "already has a %s.%s server of its own; left as it is"
                          % (".".join(keys), NAME))
        had_ours = True
    node[NAME] = mcp_entry()
    entry = {"keys": keys + [NAME], "value": wanted}
    if created:
        entry["created"] = created
    return [entry], had_ours


def _hollow(value):
    return isinstance(value, dict) and all(_hollow(v) for v in value.values())


def servers_strip(path, keys, doc, record):
    node = _server_node(doc, keys, path, create=False)
    if node is None or NAME not in node:
        return False, []
    recorded = [e.get("value") for e in record["entries"] if isinstance(e, dict)]
    if canonical(node[NAME]) in recorded:
        del node[NAME]
        for e in record["entries"]:
            created = e.get("created") if isinstance(e, dict) else None
            if not isinstance(created, list) or not created:
                continue
            parent = doc
            for key in created[:-1]:
                parent = parent.get(key) if isinstance(parent, dict) else None
            if isinstance(parent, dict) and _hollow(parent.get(created[-1])):
                del parent[created[-1]]
        return True, []
    return False, (["%s.%s" % (".".join(keys), NAME)] if mentions_kit(canonical(node[NAME])) else [])


def json_servers_install(tool, path, keys):
    current = read_config(path)
    doc, style = parse_json(path, current)
    start = canonical(doc)
    record = load_record(tool, path)
    entries, had_ours = servers_plan(tool, path, keys, doc, record)
    new = current if current is not None and canonical(doc) == start else render_json(current, doc, style)
    return commit(tool, path, record, current, new, entries, not had_ours)


def json_servers_uninstall(tool, path, keys, record, current):
    doc, style = parse_json(path, current)
    changed, kept = servers_strip(path, keys, doc, record)
    return (render_json(current, doc, style) if changed else None), kept


def cursor_install():
    return json_servers_install("cursor", cursor_path(), ["mcpServers"])


def cursor_uninstall(record, current):
    return json_servers_uninstall("cursor", cursor_path(), ["mcpServers"], record, current)


OPENCLAW_KEYS = ["mcp", "servers"]


def _openclaw_plain(path, data):
    if data is not None and b"$include" in data:
        raise Refused(path, "uses $include; add the quorvel server with `openclaw mcp set`")


def openclaw_install():
    path = openclaw_path()
    cli = shutil.which("openclaw")
    if not cli:
        _openclaw_plain(path, read_config(path))
        return json_servers_install("openclaw", path, OPENCLAW_KEYS)
    # The tool's own command edits its JSON5; we check first that the entry
    # it would replace is not the user's.
    current = read_config(path)
    record = load_record("openclaw", path)
    had_ours = False
    try:
        doc, _ = parse_json(path, current)
    except Refused:
        doc = None
    if doc is not None:
        _, had_ours = servers_plan("openclaw", path, OPENCLAW_KEYS, doc, record)
    elif current is not None and NAME.encode() in current and record is None:
        raise Refused(path, "already mentions %s and cannot be read here to tell whether it is ours; "
                      "left as it is" % NAME)
    subprocess.run([cli, "mcp", "set", NAME, json.dumps(mcp_entry())], check=True,
                   stdout=subprocess.DEVNULL)
    after = read_bytes(path)
    save_record("openclaw", path, record, current, after or b"",
                [{"keys": OPENCLAW_KEYS + [NAME], "value": canonical(mcp_entry())}], not had_ours)
    return after != current


def openclaw_uninstall(record, current):
    path = openclaw_path()
    cli = shutil.which("openclaw")
    if not cli:
        _openclaw_plain(path, current)
        return json_servers_uninstall("openclaw", path, OPENCLAW_KEYS, record, current)
    try:
        doc, _ = parse_json(path, current)
    except Refused:
        doc = None
    if current is None:  # kept elsewhere by the tool: the record says we set it
        ours, kept = True, []
    elif doc is not None:
        ours, kept = servers_strip(path, OPENCLAW_KEYS, doc, record)
    else:  # JSON5: our entry is told by the validator path it runs
        ours, kept = mentions_kit(current), []
    if ours:
        subprocess.run([cli, "mcp", "unset", NAME], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return None, kept


# --- Codex -----------------------------------------------------------------

def codex_path():
    base = os.environ.get("CODEX_HOME") or os.path.join(home(), ".codex")
    return os.path.join(base, "config.toml")


def toml_string(text):
    return json.dumps(text, ensure_ascii=False)  # a TOML basic string has JSON's escapes


def codex_server():
    return {"command": python(), "args": [validator(), "mcp"], "startup_timeout_sec": 20,
            "tool_timeout_sec": 120}


def codex_block(nl="\n"):
    server = codex_server()
    return nl.join([
        MARK_BEGIN,
        "[mcp_servers.%s]" % NAME,
        "command = %s" % toml_string(server["command"]),
        "args = [%s]" % ", ".join(toml_string(a) for a in server["args"]),
        "startup_timeout_sec = %d" % server["startup_timeout_sec"],
        "tool_timeout_sec = %d" % server["tool_timeout_sec"],
        MARK_END,
    ]) + nl


def toml_loads(path, text):
    """The parsed document; None without a TOML reader (Python before 3.11)."""
    try:
        import tomllib
    except ImportError:
        return None
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise Refused(path, "is not valid TOML (%s)" % e)
    except RecursionError:
        raise Refused(path, "is nested too deeply to edit")


def _header_keys(line):
    """The key path of a table header line such as `[a."b.c" . d]`."""
    body = line.strip()
    body = body[2:] if body.startswith("[[") else body[1:]
    keys, part, i = [], "", 0
    while i < len(body):
        c = body[i]
        if c == '"':
            j = i + 1
            while j < len(body) and body[j] != '"':
                j += 2 if body[j] == "\\" else 1
            try:
                part += json.loads(body[i:j + 1])
            except ValueError:
                part += body[i + 1:j]
            i = j + 1
            continue
        if c == "'":
            j = body.find("'", i + 1)
            j = len(body) if j < 0 else j
            part += body[i + 1:j]
            i = j + 1
            continue
        if c == "." or c == "]":
            keys.append(part.strip())
            part = ""
            if c == "]":
                break
        else:
            part += c
        i += 1
    return keys


def toml_headers(text):
    """(offset of the line, key path) of every real table header: lines
    inside multi-line strings or multi-line arrays never count."""
    out, i, n, depth, line_start = [], 0, len(text), 0, True
    while i < n:
        if line_start:
            line_start = False
            j = i
            while j < n and text[j] in " \t":
                j += 1
            if depth == 0 and j < n and text[j] == "[":
                end = text.find("\n", j)
                end = n if end < 0 else end
                out.append((i, _header_keys(text[j:end])))
                i = end
                continue
            i = j
            continue
        c = text[i]
        if c == "\n":
            line_start = True
            i += 1
        elif c == "#":
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith('"""', i) or text.startswith("'''", i):
            quote = text[i:i + 3]
            j = i + 3
            while j < n and not text.startswith(quote, j):
                j += 2 if (quote == '"""' and text[j] == "\\") else 1
            j += 3
            while j < n and text[j] == quote[0] and j - i < 8:
                j += 1  # up to two quotes may end the content
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if (c == '"' and text[j] == "\\") else 1
            i = j + 1
        elif c in "[{":
            depth += 1
            i += 1
        elif c in "]}":
            depth = max(0, depth - 1)
            i += 1
        else:
            i += 1
    return out


def _without_server(doc):
    doc = json.loads(json.dumps(doc, default=str))
    servers = doc.get("mcp_servers")
    if isinstance(servers, dict):
        servers.pop(NAME, None)
        if not servers:
            del doc["mcp_servers"]
    return doc


def _server_of(doc):
    server = (doc.get("mcp_servers") or {}).get(NAME) if isinstance(doc.get("mcp_servers"), dict) else None
    if not isinstance(server, dict):
        return server
    return {k: v for k, v in server.items() if k != "tools"}  # tools: Codex's own per-tool settings


def _tjson(value):
    return json.dumps(value, sort_keys=True, default=str)


def _line_aligned_find(text, block):
    at = 0
    while True:
        at = text.find(block, at)
        if at < 0 or at == 0 or text[at - 1] == "\n":
            return at
        at += 1


def codex_take_out(path, text, recorded_block):
    """`text` without our server, or None when that cannot be done without
    touching anything else. Our block is taken out as written; otherwise the
    real [mcp_servers.quorvel] table (and Codex's tools tables under it) up
    to its last key line. With a TOML reader the result must parse to the
    old document without that one server, else nothing is taken out."""
    doc = toml_loads(path, text)
    new = None
    at = _line_aligned_find(text, recorded_block) if recorded_block else -1
    if at >= 0:
        start = at - _blank_line_before(text, at)
        new = text[:start] + text[at + len(recorded_block):]
    if doc is None:
        return new  # only the exact block, without a reader to check with
    try:
        rest = toml_loads(path, new) if new is not None else None
    except Refused:
        new, rest = None, None
    if rest is None or NAME in (rest.get("mcp_servers") or {}):
        new = _cut_tables(new if rest is not None else text)
    try:
        after = toml_loads(path, new)
    except Refused:
        return None
    if _tjson(_without_server(after)) != _tjson(_without_server(doc)):
        return None
    return new


def _blank_line_before(text, at):
    """The length of the empty line that ends right before `at`, or 0."""
    for ending in ("\r\n", "\n"):
        if at >= 2 * len(ending) and text[at - 2 * len(ending):at] == ending * 2:
            return len(ending)
    if at >= 3 and text[at - 3:at] == "\n\r\n":
        return 2
    return 0


def _cut_tables(text):
    headers = toml_headers(text)
    spans = []
    for index, (start, keys) in enumerate(headers):
        if keys[:2] != ["mcp_servers", NAME] or (len(keys) > 2 and keys[2] != "tools"):
            continue
        end = headers[index + 1][0] if index + 1 < len(headers) else len(text)
        lines = text[start:end].splitlines(keepends=True)
        last = 0
        for k, line in enumerate(lines):
            if line.strip() and not line.lstrip().startswith("#"):
                last = k
        if last + 1 < len(lines) and lines[last + 1].rstrip("\r\n") == MARK_END:
            last += 1
        stop = start + len("".join(lines[:last + 1]))
        before = text.rfind("\n", 0, max(start - 1, 0))
        if text[before + 1:start].rstrip("\r\n") == MARK_BEGIN:
            start = before + 1
        start -= _blank_line_before(text, start)  # the blank line that set the table apart
        spans.append((start, stop))
    for start, stop in reversed(spans):
        text = text[:start] + text[stop:]
    return text


def codex_install():
    path = codex_path()
    current = read_config(path)
    try:
        text = (current or b"").decode("utf-8")
    except UnicodeDecodeError:
        raise Refused(path, "is not UTF-8 text")
    doc = toml_loads(path, text)
    record = load_record("codex", path)
    recorded = [e.get("block") for e in (record or {}).get("entries", []) if isinstance(e, dict)]
    nl = line_end(text)
    block = codex_block(nl)
    entries = [{"block": block, "server": _tjson(codex_server())}]
    had_ours = False
    if _line_aligned_find(text, block) >= 0:
        new, had_ours = text, True  # already there as we write it
    else:
        old = next((b for b in recorded if isinstance(b, str) and _line_aligned_find(text, b) >= 0), None)
        if old is not None:
            at = _line_aligned_find(text, old)
            new, had_ours = text[:at] + block + text[at + len(old):], True
        else:
            present = _tjson(_server_of(doc)) if doc is not None and _server_of(doc) is not None else None
            servers = [e.get("server") for e in (record or {}).get("entries", []) if isinstance(e, dict)]
            if present is not None and present == _tjson(codex_server()):
                # Ours as we write it, its markers edited away.
                return commit("codex", path, record, current, current or b"", entries, False)
            if present is not None and present in servers:
                cut = codex_take_out(path, text, None)  # an earlier version of ours
                if cut is None:
                    raise Refused(path, "holds [mcp_servers.%s] in a form that cannot be replaced without "
                                  "touching the rest" % NAME)
                text, doc = cut, toml_loads(path, cut)
                had_ours = True
            elif present is not None:
                raise Refused(path, "already has an [mcp_servers.%s] of its own; left as it is" % NAME)
            if doc is None and any(k[:2] == ["mcp_servers", NAME] for _, k in toml_headers(text)):
                raise Refused(path, "already has an [mcp_servers.%s] of its own; left as it is" % NAME)
            base = text if not text or text.endswith("\n") else text + nl
            new = base + (nl if base.strip() else "") + block
    if doc is not None:
        try:
            parsed = toml_loads(path, new)
        except Refused:
            parsed = None
        if parsed is None or _tjson(_server_of(parsed)) != _tjson(codex_server()) or \
                _tjson(_without_server(parsed)) != _tjson(_without_server(doc)):
            raise Refused(path, "cannot take [mcp_servers.%s] as it stands "
                          "(mcp_servers written inline, or the server defined elsewhere)" % NAME)
    return commit("codex", path, record, current, new.encode("utf-8"), entries, not had_ours)


def codex_uninstall(record, current):
    path = codex_path()
    try:
        text = current.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused(path, "is not UTF-8 text")
    doc = toml_loads(path, text)
    entries = [e for e in record["entries"] if isinstance(e, dict)]
    block = next((e["block"] for e in entries
                  if isinstance(e.get("block"), str) and _line_aligned_find(text, e["block"]) >= 0), None)
    if doc is None:
        ours = block is not None
    else:
        present = _server_of(doc)
        ours = present is not None and _tjson(present) in [e.get("server") for e in entries]
        if not ours:
            if present is not None and mentions_kit(_tjson(present)):
                return None, ["[mcp_servers.%s]" % NAME]
            return None, []
    if not ours:
        return None, (["[mcp_servers.%s]" % NAME] if mentions_kit(text) else [])
    new = codex_take_out(path, text, block)
    if new is None:
        raise Refused(path, "holds [mcp_servers.%s] in a form that cannot be taken out without "
                      "touching the rest" % NAME)
    return new.encode("utf-8"), []


# --- one edit, one record -------------------------------------------------------

def commit(tool, path, record, current, new, entries, restorable):
    made = put_config(path, new) if new != current else []
    save_record(tool, path, record, current, new, entries, restorable, made)
    return new != current


PATHS = {"claude": claude_path, "codex": codex_path, "openclaw": openclaw_path, "cursor": cursor_path}
INSTALL = {"claude": claude_install, "codex": codex_install, "openclaw": openclaw_install,
           "cursor": cursor_install}
STRIP = {"claude": claude_uninstall, "codex": codex_uninstall, "openclaw": openclaw_uninstall,
         "cursor": cursor_uninstall}


def uninstall(tool):
    """Takes our recorded entries out of one tool's file. Returns a status:
    `result` is removed, restored, nothing, kept (entries that are not ours
    as written stay) or left (ours could not be taken out)."""
    path = PATHS[tool]()
    status = {"tool": tool, "file": path, "result": "nothing", "reason": "", "needs_kit": False}
    record = load_record(tool, path)
    try:
        current = read_config(path)
    except Refused as e:
        if record is None:
            return status
        return dict(status, result="left", reason=e.reason, needs_kit=True)
    if record is None:
        if mentions_kit(current):
            return dict(status, result="kept", needs_kit=True,
                        reason="holds an entry that this install did not write")
        return status
    if current is None and not (tool == "openclaw" and shutil.which("openclaw")):
        forget(tool, path, record)
        return status
    if restore_if_untouched(tool, path, record, current):
        return dict(status, result="restored")
    try:
        new, kept = STRIP[tool](record, current)
    except Refused as e:
        if not mentions_kit(current):
            forget(tool, path, record)  # nothing of ours is left in it
            return status
        return dict(status, result="left", reason=e.reason, needs_kit=True)
    if new is not None:
        put_config(path, new)
    forget(tool, path, record)
    if kept:
        return dict(status, result="kept", needs_kit=True,
                    reason="holds %s, changed since Varnhold wrote it, so left in place" % ", ".join(kept))
    return dict(status, result="removed" if new is not None else "nothing")


# --- the kit's own launcher ----------------------------------------------------

def ensure_launcher():
    """~/.brindo/bin/brindo, so that `brindo grade <file>` works from a shell."""
    path = os.path.join(kit_dir(), "bin", "brindo")
    text = ("#!/bin/sh\n"
            "# Grades a file with the Quorvel validator: brindo grade <file>\n"
            "exec %s %s \"$@\"\n" % (shlex.quote(python()), shlex.quote(validator()))).encode("utf-8")
    try:
        same = read_bytes(path) == text
    except Refused:
        same = False
    if not same:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_atomically(path, text, 0o755)
    os.chmod(path, 0o755)


USAGE = ("usage: brindo_install.py <claude|codex|openclaw|cursor> --global\n"
         "       brindo_install.py uninstall <all|claude|codex|openclaw|cursor> --global\n")


def home_problem():
    """Why HOME cannot be used, or None. Every path is made from it, so a
    wrong one must stop the run before anything is created."""
    value = os.environ.get("HOME")
    if not value:
        return "HOME is not set"
    if not os.path.isabs(value):
        return "HOME is not an absolute path (%r)" % value
    if not os.path.isdir(value):
        return "HOME (%s) is not an existing folder" % value
    return None


def once_more_on_change(edit):
    """Runs `edit`; when the file changed under it, reads again and redoes
    it once. A second change is refused: the other program is still busy."""
    try:
        return edit()
    except Changed:
        pass
    try:
        return edit()
    except Changed as e:
        raise Refused(e.path, "was changed by another program while Varnhold was editing it, twice; "
                      "it was left as that program wrote it (try again once it is idle)")


def how_written(tool):
    return WRITES.get(os.path.abspath(PATHS[tool]()), "unchanged")


def main(argv):
    args = [a for a in argv if a != "--global"]
    if "--global" not in argv:
        sys.stderr.write("brindo_install: only --global (per-user) wiring is supported\n" + USAGE)
        return 2
    problem = home_problem()
    if problem:
        sys.stderr.write("brindo_install: %s; nothing was changed or created\n" % problem)
        return 2
    if len(args) == 1 and args[0] in INSTALL:
        tool = args[0]
        try:
            once_more_on_change(INSTALL[tool])
            ensure_launcher()
        except Refused as e:
            write_status(tool, {"tool": tool, "result": "refused", "file": e.path, "reason": e.reason})
            sys.stderr.write("brindo_install: refused: %s\n" % e)
            return 1
        except (OSError, subprocess.SubprocessError) as e:
            write_status(tool, {"tool": tool, "result": "refused", "file": PATHS[tool](),
                                "reason": "could not be changed (%s)" % (getattr(e, "strerror", None) or e)})
            sys.stderr.write("brindo_install: %s\n" % e)
            return 1
        how = how_written(tool)
        write_status(tool, {"tool": tool, "result": "wired", "file": PATHS[tool](), "reason": "",
                            "written": how})
        if how == "in-place":
            sys.stderr.write("brindo_install: %s has more than one name (hard links); it was written in "
                             "place so that every name keeps the change\n" % PATHS[tool]())
        return 0
    if len(args) == 2 and args[0] == "uninstall" and (args[1] == "all" or args[1] in STRIP):
        results = []
        for tool in (TOOLS if args[1] == "all" else (args[1],)):
            try:
                status = once_more_on_change(lambda: uninstall(tool))
            except Refused as e:
                status = {"tool": tool, "file": PATHS[tool](), "result": "left", "needs_kit": True,
                          "reason": e.reason}
            except (OSError, subprocess.SubprocessError) as e:
                status = {"tool": tool, "file": PATHS[tool](), "result": "left", "needs_kit": True,
                          "reason": "could not be changed (%s)" % (getattr(e, "strerror", None) or e)}
            status["written"] = how_written(tool)
            if status["result"] in ("left", "kept"):
                sys.stderr.write("brindo_install: %s: %s: %s\n" % (tool, status["file"], status["reason"]))
            results.append(status)
        write_status("uninstall", {"tools": results})
        return 1 if any(s["result"] == "left" for s in results) else 0
    sys.stderr.write(USAGE)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
