#!/usr/bin/env python3
"""Wire the Quorvel validator into coding tools, or take it out again.

    brindo_install.py <claude|codex|openclaw|cursor> --global
    brindo_install.py uninstall <all|claude|codex|openclaw|cursor> --global

Every edit keeps the user's own entries, order and indentation, is written
atomically with the file's permissions, and is refused (with the reason on
standard error) when the file does not parse. Running a command twice
changes nothing; install then uninstall leaves a file we created gone and a
file that existed byte-identical, unless the user changed it meanwhile, in
which case only our entry is taken out.
"""
import base64
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

NAME = "quorvel"
TOOLS = ("claude", "codex", "openclaw", "cursor")
MARK_BEGIN = "# >>> quorvel validation (added by Varnhold; removed by its uninstall)"
MARK_END = "# <<< quorvel validation"


class Refused(Exception):
    """The file is not ours to change as it stands."""


def home():
    return os.path.expanduser("~")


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


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def write_atomically(path, data):
    target = real_target(path)
    directory = os.path.dirname(target) or "."
    os.makedirs(directory, exist_ok=True)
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


def digest(data):
    return hashlib.sha256(data).hexdigest()


# What a file held before we first wrote to it, and what we wrote last: with
# these an uninstall can put back the very bytes.
def record_path(tool, path):
    safe = re.sub(r"[^A-Za-z0-9]+", "_", os.path.abspath(path)).strip("_")
    return os.path.join(kit_dir(), "backups", tool + "-" + safe + ".json")


def load_record(tool, path):
    data = read_bytes(record_path(tool, path))
    if data is None:
        return None
    try:
        return json.loads(data)
    except ValueError:
        return None


def save_record(tool, path, original, written):
    record = load_record(tool, path)
    if record is None:  # keep the state from before the first install
        record = {"existed": original is not None,
                  "original": base64.b64encode(original or b"").decode("ascii")}
    record["written"] = digest(written)
    rp = record_path(tool, path)
    os.makedirs(os.path.dirname(rp), exist_ok=True)
    write_atomically(rp, json.dumps(record).encode("utf-8"))


def drop_record(tool, path):
    remove_file(record_path(tool, path))


def commit(tool, path, original, new):
    if new == original:
        return False
    write_atomically(path, new)
    save_record(tool, path, original, new)
    return True


def restore_if_untouched(tool, path):
    """Puts the original back when the file is exactly as we left it."""
    record = load_record(tool, path)
    current = read_bytes(path)
    if record is None or current is None or digest(current) != record.get("written"):
        return False
    if record.get("existed"):
        write_atomically(path, base64.b64decode(record.get("original", "")))
    else:
        remove_file(path)
    drop_record(tool, path)
    return True


# --- JSON ------------------------------------------------------------------

def _no_duplicates(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise Refused("duplicate key %r" % key)
        seen[key] = value
    return seen


def parse_json(path, data):
    if data is None:
        return {}, {"indent": 2, "newline": True}
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused("%s is not UTF-8 text" % path)
    if not text.strip():
        return {}, {"indent": 2, "newline": True}
    try:
        value = json.loads(text, object_pairs_hook=_no_duplicates)
    except Refused as e:
        raise Refused("%s: %s" % (path, e))
    except ValueError as e:
        raise Refused("%s is not plain JSON (%s)" % (path, e))
    if not isinstance(value, dict):
        raise Refused("%s: the top level is not an object" % path)
    return value, json_style(text)


def json_style(text):
    indent = 2
    for line in text.splitlines()[1:]:
        stripped = line.lstrip(" \t")
        if stripped and len(stripped) < len(line):
            lead = line[: len(line) - len(stripped)]
            indent = "\t" if lead.startswith("\t") else len(lead)
            break
    return {"indent": indent, "newline": text.endswith("\n")}


def dump_json(value, style):
    text = json.dumps(value, indent=style["indent"], ensure_ascii=False)
    return (text + ("\n" if style["newline"] else "")).encode("utf-8")


def edit_json(tool, path, change):
    """Applies `change(doc)` (True when it changed something) to a JSON file."""
    original = read_bytes(path)
    doc, style = parse_json(path, original)
    if not change(doc):
        return False
    return commit(tool, path, original, dump_json(doc, style))


def unedit_json(tool, path, change):
    if restore_if_untouched(tool, path):
        return True
    original = read_bytes(path)
    if original is None:
        drop_record(tool, path)
        return False
    doc, style = parse_json(path, original)
    if not change(doc):
        return False
    write_atomically(path, dump_json(doc, style))
    drop_record(tool, path)
    return True


def mcp_entry():
    return {"command": python(), "args": [validator(), "mcp"], "env": {}}


# --- Claude Code -------------------------------------------------------------

def claude_path():
    return os.path.join(home(), ".claude", "settings.json")


def claude_command():
    return "%s %s --harness claude" % (shlex.quote(python()), shlex.quote(validator()))


def _is_ours(hook):
    command = hook.get("command", "") if isinstance(hook, dict) else ""
    return isinstance(command, str) and "validate.py" in command and "--harness claude" in command


def claude_groups():
    return {
        "PostToolUse": {"matcher": "Edit|Write|MultiEdit",
                        "hooks": [{"type": "command", "command": claude_command(), "timeout": 90}]},
        "Stop": {"hooks": [{"type": "command", "command": claude_command(), "timeout": 30}]},
    }


def claude_strip(doc):
    hooks = doc.get("hooks")
    if not isinstance(hooks, dict):
        return False
    changed = False
    for event in list(hooks):
        groups = hooks[event]
        if not isinstance(groups, list):
            continue
        kept = []
        for group in groups:
            inner = group.get("hooks") if isinstance(group, dict) else None
            if isinstance(inner, list) and any(_is_ours(h) for h in inner):
                changed = True
                rest = [h for h in inner if not _is_ours(h)]
                if rest:
                    kept.append(dict(group, hooks=rest))
            else:
                kept.append(group)
        if changed:
            if kept:
                hooks[event] = kept
            else:
                del hooks[event]
    if changed and not hooks:
        del doc["hooks"]
    return changed


def claude_install():
    def change(doc):
        hooks = doc.get("hooks", {})
        if not isinstance(hooks, dict):
            raise Refused("%s: \"hooks\" is not an object" % claude_path())
        wanted = claude_groups()
        current = {e: [g for g in hooks.get(e, []) if isinstance(g, dict)
                       and any(_is_ours(h) for h in g.get("hooks", []) if isinstance(h, dict))]
                   for e in wanted}
        if all(current[e] == [wanted[e]] for e in wanted):
            return False
        claude_strip(doc)
        hooks = doc.setdefault("hooks", {})
        for event, group in wanted.items():
            groups = hooks.setdefault(event, [])
            if not isinstance(groups, list):
                raise Refused("%s: hooks.%s is not a list" % (claude_path(), event))
            groups.append(group)
        return True
    return edit_json("claude", claude_path(), change)


def claude_uninstall():
    return unedit_json("claude", claude_path(), claude_strip)


# --- Cursor ----------------------------------------------------------------

def cursor_path():
    return os.path.join(home(), ".cursor", "mcp.json")


def _servers_install(doc, keys, path):
    node = doc
    for key in keys:
        child = node.setdefault(key, {})
        if not isinstance(child, dict):
            raise Refused("%s: %s is not an object" % (path, ".".join(keys)))
        node = child
    if node.get(NAME) == mcp_entry():
        return False
    node[NAME] = mcp_entry()
    return True


def _servers_uninstall(doc, keys):
    trail = [doc]
    for key in keys:
        child = trail[-1].get(key)
        if not isinstance(child, dict):
            return False
        trail.append(child)
    if NAME not in trail[-1]:
        return False
    del trail[-1][NAME]
    return True


def cursor_install():
    return edit_json("cursor", cursor_path(), lambda d: _servers_install(d, ["mcpServers"], cursor_path()))


def cursor_uninstall():
    return unedit_json("cursor", cursor_path(), lambda d: _servers_uninstall(d, ["mcpServers"]))


# --- OpenClaw --------------------------------------------------------------

def openclaw_path():
    return os.path.join(home(), ".openclaw", "openclaw.json")


def _openclaw_checked(doc_text_path):
    data = read_bytes(doc_text_path)
    if data is not None and b"$include" in data:
        raise Refused("%s uses $include; add the quorvel server with `openclaw mcp set`" % doc_text_path)


def openclaw_install():
    cli = shutil.which("openclaw")
    if cli:
        subprocess.run([cli, "mcp", "set", NAME, json.dumps(mcp_entry())], check=True,
                       stdout=subprocess.DEVNULL)
        return True
    _openclaw_checked(openclaw_path())
    return edit_json("openclaw", openclaw_path(),
                     lambda d: _servers_install(d, ["mcp", "servers"], openclaw_path()))


def openclaw_uninstall():
    cli = shutil.which("openclaw")
    if cli:
        subprocess.run([cli, "mcp", "unset", NAME], check=False, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        return True
    _openclaw_checked(openclaw_path())
    return unedit_json("openclaw", openclaw_path(), lambda d: _servers_uninstall(d, ["mcp", "servers"]))


# --- Codex -----------------------------------------------------------------

def codex_path():
    base = os.environ.get("CODEX_HOME") or os.path.join(home(), ".codex")
    return os.path.join(base, "config.toml")


def toml_string(text):
    return json.dumps(text, ensure_ascii=False)  # a TOML basic string has JSON's escapes


def codex_block():
    return "\n".join([
        MARK_BEGIN,
        "[mcp_servers.%s]" % NAME,
        "command = %s" % toml_string(python()),
        "args = [%s, \"mcp\"]" % toml_string(validator()),
        "startup_timeout_sec = 20",
        "tool_timeout_sec = 120",
        MARK_END,
    ]) + "\n"


def toml_loads(text):
    try:
        import tomllib
    except ImportError:  # Python before 3.11: nothing to check with
        return None
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise Refused("%s is not valid TOML (%s)" % (codex_path(), e))


HEADER = re.compile(r"^\s*\[\[?\s*([^\]]+?)\s*\]\]?\s*(#.*)?$")


def _key_path(header):
    return [part.strip().strip('"').strip("'") for part in header.split(".")]


def codex_strip(text):
    """Takes out our block and every [mcp_servers.quorvel…] table, nothing else."""
    out, dropping, changed = [], False, False
    lines = text.splitlines(keepends=True)
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.rstrip("\r\n") == MARK_BEGIN:
            changed = True
            if out and out[-1].strip() == "":
                out.pop()  # the blank line we put before the block
            while i < len(lines) and lines[i].rstrip("\r\n") != MARK_END:
                i += 1
            i += 1
            dropping = False
            continue
        m = HEADER.match(line)
        if m:
            path = _key_path(m.group(1))
            dropping = path[:2] == ["mcp_servers", NAME]
        if dropping:
            changed = True
        else:
            out.append(line)
        i += 1
    return "".join(out), changed


def codex_install():
    path = codex_path()
    original = read_bytes(path)
    try:
        text = (original or b"").decode("utf-8")
    except UnicodeDecodeError:
        raise Refused("%s is not UTF-8 text" % path)
    current = toml_loads(text)
    if current is not None and MARK_BEGIN not in text:
        mine = current.get("mcp_servers", {}).get(NAME)
        if isinstance(mine, dict) and not any("validate.py" in str(a) for a in mine.get("args", [])):
            raise Refused("%s already has an mcp_servers.%s of its own" % (path, NAME))
    base, _ = codex_strip(text)
    if base and not base.endswith("\n"):
        base += "\n"
    new = base + ("\n" if base.strip() else "") + codex_block()
    try:
        parsed = toml_loads(new)
    except Refused:
        raise Refused("%s: [mcp_servers.%s] cannot be added to it as it stands "
                      "(mcp_servers written inline, or the server defined elsewhere)" % (path, NAME))
    if parsed is not None:
        server = parsed.get("mcp_servers", {}).get(NAME, {})
        if server.get("command") != python():
            raise Refused("%s: cannot add [mcp_servers.%s] to it as it stands" % (path, NAME))
    return commit("codex", path, original, new.encode("utf-8"))


def codex_uninstall():
    path = codex_path()
    if restore_if_untouched("codex", path):
        return True
    original = read_bytes(path)
    if original is None:
        drop_record("codex", path)
        return False
    text, changed = codex_strip(original.decode("utf-8", errors="surrogateescape"))
    if not changed:
        return False
    write_atomically(path, text.encode("utf-8", errors="surrogateescape"))
    drop_record("codex", path)
    return True


# --- the kit's own launcher ----------------------------------------------------

def ensure_launcher():
    """~/.brindo/bin/brindo, so that `brindo grade <file>` works from a shell."""
    path = os.path.join(kit_dir(), "bin", "brindo")
    text = ("#!/bin/sh\n"
            "# Grades a file with the Quorvel validator: brindo grade <file>\n"
            "exec %s %s \"$@\"\n" % (shlex.quote(python()), shlex.quote(validator()))).encode("utf-8")
    if read_bytes(path) != text:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_atomically(path, text)
    os.chmod(path, 0o755)


INSTALL = {"claude": claude_install, "codex": codex_install, "openclaw": openclaw_install,
           "cursor": cursor_install}
UNINSTALL = {"claude": claude_uninstall, "codex": codex_uninstall, "openclaw": openclaw_uninstall,
             "cursor": cursor_uninstall}

USAGE = ("usage: brindo_install.py <claude|codex|openclaw|cursor> --global\n"
         "       brindo_install.py uninstall <all|claude|codex|openclaw|cursor> --global\n")


def main(argv):
    args = [a for a in argv if a != "--global"]
    if "--global" not in argv:
        sys.stderr.write("brindo_install: only --global (per-user) wiring is supported\n" + USAGE)
        return 2
    try:
        if len(args) == 1 and args[0] in INSTALL:
            INSTALL[args[0]]()
            ensure_launcher()
            return 0
        if len(args) == 2 and args[0] == "uninstall" and (args[1] == "all" or args[1] in UNINSTALL):
            status = 0
            for tool in (TOOLS if args[1] == "all" else (args[1],)):
                try:
                    UNINSTALL[tool]()
                except (Refused, OSError, subprocess.SubprocessError) as e:
                    sys.stderr.write("brindo_install: %s: left alone: %s\n" % (tool, e))
                    status = 1
            return status
    except Refused as e:
        sys.stderr.write("brindo_install: refused: %s\n" % e)
        return 1
    except (OSError, subprocess.SubprocessError) as e:
        sys.stderr.write("brindo_install: %s\n" % e)
        return 1
    sys.stderr.write(USAGE)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
