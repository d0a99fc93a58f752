"""brindo_install.py over fixture files in a temporary HOME."""
import contextlib
import importlib.util
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import types
import unittest
from unittest import mock

KIT = os.path.join(os.path.dirname(__file__), "..", "..", "resources", "kit")
INSTALLER = os.path.abspath(os.path.join(KIT, "brindo_install.py"))


class Home:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = self.tmp.name
        self.kit = os.path.join(self.path, ".brindo")

    def run(self, *args, path_extra=None, preexec_fn=None):
        env = {"HOME": self.path, "BRINDO_HOME": self.kit, "PATH": path_extra or "/usr/bin:/bin",
               "PYTHONDONTWRITEBYTECODE": "1"}
        return subprocess.run([sys.executable, INSTALLER, *args], env=env, capture_output=True, text=True,
                              timeout=60, preexec_fn=preexec_fn)

    def file(self, rel):
        return os.path.join(self.path, rel)

    def write(self, rel, data):
        p = self.file(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        return p

    def read(self, rel):
        try:
            with open(self.file(rel), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None


TARGETS = {
    "claude": ".claude/settings.json",
    "codex": ".codex/config.toml",
    "cursor": ".cursor/mcp.json",
    "openclaw": ".openclaw/openclaw.json",
}


class KitTest(unittest.TestCase):
    def new_home(self):
        home = Home()
        self.addCleanup(home.tmp.cleanup)
        return home


class Refusals(KitTest):
    CASES = [
        ("claude", "comments", '{\n  // mine\n  "a": 1\n}\n'),
        ("claude", "trailing comma", '{"a": 1,}\n'),
        ("claude", "duplicate key", '{"a": 1, "a": 2}\n'),
        ("claude", "top level a list", '[1, 2]\n'),
        ("claude", "hooks not an object", '{"hooks": []}\n'),
        ("cursor", "mcpServers not an object", '{"mcpServers": 3}\n'),
        ("codex", "broken TOML", '[profile\nmodel = "x"\n'),
        ("codex", "inline mcp_servers", 'mcp_servers = { other = { command = "x" } }\n'),
        ("codex", "server defined by the user", '[mcp_servers.quorvel]\ncommand = "mine"\n'),
        ("cursor", "server defined by the user",
         '{"mcpServers": {"quorvel": {"command": "mine", "env": {"TOKEN": "s3cret"}}}}\n'),
        ("openclaw", "server defined by the user", '{"mcp": {"servers": {"quorvel": {"command": "mine"}}}}\n'),
        ("claude", "NaN is not JSON", '{"a": NaN}\n'),
        ("cursor", "Infinity is not JSON", '{"a": -Infinity}\n'),
        ("claude", "nested too deeply", '{"a": ' + "[" * 100000 + "]" * 100000 + "}\n"),
        ("codex", "nested too deeply", "a = " + "[" * 50000 + "]" * 50000 + "\n"),
        ("openclaw", "$include", '{"$include": "./more.json5"}\n'),
        ("openclaw", "JSON5 comments", '{ // json5\n mcp: {} }\n'),
    ]

    def test_refuses_and_never_touches(self):
        for tool, why, text in self.CASES:
            with self.subTest(tool=tool, why=why):
                home = self.new_home()
                home.write(TARGETS[tool], text)
                r = home.run(tool, "--global")
                self.assertEqual(r.returncode, 1)
                self.assertIn("refused", r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(home.read(TARGETS[tool]), text.encode("utf-8"))


class RoundTrip(KitTest):
    FIXTURES = [
        ("claude", None),
        ("claude", "{}"),
        ("claude", '{\n  "hooks": {\n    "PostToolUse": [\n      {\n        "matcher": "Bash",\n'
                   '        "hooks": [{"type": "command", "command": "lint"}]\n      }\n    ]\n  }\n}\n'),
        ("claude", '{"model": "opus", "theme": "dark"}'),  # no trailing newline
        ("claude", '{\n\t"env": {\n\t\t"A": "ü → ✓"\n\t}\n}\n'),
        ("cursor", None),
        ("cursor", '{\n    "mcpServers": {\n        "mine": {"command": "x"}\n    }\n}\n'),
        ("openclaw", None),
        ("openclaw", '{\n  "agent": {"model": "x"},\n  "mcp": {"servers": {}}\n}\n'),
        ("codex", None),
        ("codex", 'model = "o3"\n\n[mcp_servers.mine]\ncommand = "mine"\n'),
        ("codex", 'model = "o3"'),  # no trailing newline
    ]

    def test_install_then_uninstall_restores_bytes(self):
        for tool, before in self.FIXTURES:
            with self.subTest(tool=tool, before=before):
                home = self.new_home()
                if before is not None:
                    home.write(TARGETS[tool], before)
                r = home.run(tool, "--global")
                self.assertEqual(r.returncode, 0, r.stderr)
                wired = home.read(TARGETS[tool]).decode("utf-8")
                self.assertIn("quorvel" if tool != "claude" else "--harness claude", wired)
                again = home.run(tool, "--global")
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertEqual(home.read(TARGETS[tool]).decode("utf-8"), wired, "not idempotent")
                r = home.run("uninstall", "all", "--global")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(home.read(TARGETS[tool]), None if before is None else before.encode("utf-8"))

    def test_user_edits_after_install_survive_uninstall(self):
        home = self.new_home()
        home.write(TARGETS["claude"], '{\n  "hooks": {\n    "Stop": [{"hooks": [{"type": "command", "command": "say done"}]}]\n  }\n}\n')
        self.assertEqual(home.run("claude", "--global").returncode, 0)
        doc = json.loads(home.read(TARGETS["claude"]))
        doc["theme"] = "light"
        doc["hooks"]["Stop"].append({"hooks": [{"type": "command", "command": "beep"}]})
        home.write(TARGETS["claude"], json.dumps(doc, indent=2) + "\n")
        self.assertEqual(home.run("uninstall", "claude", "--global").returncode, 0)
        after = json.loads(home.read(TARGETS["claude"]))
        self.assertEqual(after["theme"], "light")
        commands = [h["command"] for g in after["hooks"]["Stop"] for h in g["hooks"]]
        self.assertEqual(commands, ["say done", "beep"])
        self.assertNotIn("PostToolUse", after["hooks"])

        home.write(TARGETS["codex"], 'model = "o3"\n')
        self.assertEqual(home.run("codex", "--global").returncode, 0)
        text = home.read(TARGETS["codex"]).decode()
        # Codex adds tool tables of its own; the user adds a server.
        text += '\n[mcp_servers.quorvel.tools.quorvel_grade]\napproval = "auto"\n\n[mcp_servers.other]\ncommand = "o"\n'
        home.write(TARGETS["codex"], text)
        self.assertEqual(home.run("uninstall", "all", "--global").returncode, 0)
        left = home.read(TARGETS["codex"]).decode()
        self.assertNotIn("quorvel", left)
        self.assertIn('[mcp_servers.other]\ncommand = "o"', left)
        self.assertTrue(left.startswith('model = "o3"\n'))

    def test_symlinked_dotfile_is_edited_at_its_target(self):
        home = self.new_home()
        dotfiles = os.path.join(home.path, "dotfiles")
        os.makedirs(dotfiles)
        real = os.path.join(dotfiles, "settings.json")
        with open(real, "w") as f:
            f.write('{"a": 1}\n')
        os.chmod(real, 0o640)
        os.makedirs(home.file(".claude"))
        os.symlink(real, home.file(TARGETS["claude"]))
        self.assertEqual(home.run("claude", "--global").returncode, 0)
        self.assertTrue(os.path.islink(home.file(TARGETS["claude"])))
        with open(real) as f:
            self.assertIn("--harness claude", f.read())
        self.assertEqual(os.stat(real).st_mode & 0o777, 0o640)
        self.assertEqual(home.run("uninstall", "all", "--global").returncode, 0)
        with open(real) as f:
            self.assertEqual(f.read(), '{"a": 1}\n')

    def test_claude_hooks_have_absolute_commands_and_launcher_exists(self):
        home = self.new_home()
        self.assertEqual(home.run("claude", "--global").returncode, 0)
        doc = json.loads(home.read(TARGETS["claude"]))
        post = doc["hooks"]["PostToolUse"][0]
        self.assertEqual(post["matcher"], "Edit|Write|MultiEdit")
        command = post["hooks"][0]["command"]
        self.assertIn(os.path.join(home.kit, "validate.py"), command)
        self.assertTrue(command.startswith("/") or command.startswith("'/"))
        self.assertIn("Stop", doc["hooks"])
        launcher = os.path.join(home.kit, "bin", "brindo")
        self.assertTrue(os.access(launcher, os.X_OK))

    def test_openclaw_cli_is_used_when_present(self):
        home = self.new_home()
        bindir = os.path.join(home.path, "bin")
        os.makedirs(bindir)
        log = os.path.join(home.path, "calls")
        with open(os.path.join(bindir, "openclaw"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s|" "$@" >> %s\necho >> %s\n' % (log, log))
        os.chmod(os.path.join(bindir, "openclaw"), 0o755)
        path = bindir + ":/usr/bin:/bin"
        self.assertEqual(home.run("openclaw", "--global", path_extra=path).returncode, 0)
        self.assertEqual(home.run("uninstall", "openclaw", "--global", path_extra=path).returncode, 0)
        with open(log) as f:
            calls = f.read().splitlines()
        self.assertTrue(calls[0].startswith("mcp|set|quorvel|{"))
        self.assertEqual(calls[1], "mcp|unset|quorvel|")
        self.assertIsNone(home.read(TARGETS["openclaw"]))

        # A server of the user's own under that name is not handed to the command.
        os.unlink(log)
        for mine in ('{"mcp": {"servers": {"quorvel": {"command": "mine"}}}}\n',
                     '{ // JSON5\n  mcp: { servers: { quorvel: { command: "mine" } } },\n}\n'):
            home.write(TARGETS["openclaw"], mine)
            r = home.run("openclaw", "--global", path_extra=path)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("quorvel", r.stderr)
            self.assertEqual(home.run("uninstall", "all", "--global", path_extra=path).returncode, 0)
            self.assertFalse(os.path.exists(log))
            self.assertEqual(home.read(TARGETS["openclaw"]), mine.encode())


def toml(text):
    import tomllib
    return tomllib.loads(text)


class Status(KitTest):
    def test_a_refusal_leaves_its_file_and_reason_for_the_companion(self):
        home = self.new_home()
        home.write(TARGETS["codex"], "[profile\n")
        self.assertEqual(home.run("codex", "--global").returncode, 1)
        with open(os.path.join(home.kit, "status", "codex.json")) as f:
            status = json.load(f)
        self.assertEqual(status["result"], "refused")
        self.assertEqual(status["file"], home.file(TARGETS["codex"]))
        self.assertIn("not valid TOML", status["reason"])
        self.assertEqual(home.run("claude", "--global").returncode, 0)
        with open(os.path.join(home.kit, "status", "claude.json")) as f:
            self.assertEqual(json.load(f)["result"], "wired")


class OnlyWhatWeWrote(KitTest):
    """Uninstall takes out only entries recorded at install, exactly as written."""

    NEVER_WIRED = [
        ("codex", '[mcp_servers.quorvel]\ncommand = "mine"\nenv = { TOKEN = "s3cret" }\n'),
        ("codex", 'model = "o3"\n\n[mcp_servers.quorvel.tools.x]\napproval = "auto"\n'),
        ("cursor", '{"mcpServers": {"quorvel": {"command": "mine"}}}\n'),
        ("openclaw", '{"mcp": {"servers": {"quorvel": {"command": "mine"}}}}\n'),
        ("claude", '{"hooks": {"Stop": [{"hooks": [{"type": "command", '
                   '"command": "python3 /opt/q/validate.py --harness claude"}]}]}}\n'),
    ]

    def test_entries_never_written_by_us_stay_byte_identical(self):
        for tool, text in self.NEVER_WIRED:
            with self.subTest(tool=tool, text=text):
                home = self.new_home()
                home.write(TARGETS[tool], text)
                r = home.run("uninstall", "all", "--global")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(home.read(TARGETS[tool]), text.encode())

    def test_a_refused_codex_server_survives_wiring_and_uninstall(self):
        home = self.new_home()
        mine = '[mcp_servers.quorvel]\ncommand = "mine"\nenv = { TOKEN = "s3cret" }\n'
        home.write(TARGETS["codex"], mine)
        self.assertEqual(home.run("codex", "--global").returncode, 1)
        self.assertEqual(home.run("claude", "--global").returncode, 0)
        self.assertEqual(home.run("uninstall", "all", "--global").returncode, 0)
        self.assertEqual(home.read(TARGETS["codex"]), mine.encode())

    def test_an_entry_changed_since_it_was_written_stays_and_is_reported(self):
        home = self.new_home()
        home.write(TARGETS["cursor"], '{"mcpServers": {"mine": {"command": "x"}}}\n')
        self.assertEqual(home.run("cursor", "--global").returncode, 0)
        doc = json.loads(home.read(TARGETS["cursor"]))
        doc["mcpServers"]["quorvel"]["env"] = {"DEBUG": "1"}
        doc["theme"] = "dark"
        home.write(TARGETS["cursor"], json.dumps(doc, indent=2) + "\n")
        r = home.run("uninstall", "all", "--global")
        self.assertEqual(r.returncode, 0, r.stderr)
        after = json.loads(home.read(TARGETS["cursor"]))
        self.assertEqual(after, doc)
        with open(os.path.join(home.kit, "status", "uninstall.json")) as f:
            cursor = [s for s in json.load(f)["tools"] if s["tool"] == "cursor"][0]
        self.assertEqual(cursor["result"], "kept")
        self.assertTrue(cursor["needs_kit"])

    def test_a_triple_quoted_string_with_a_header_line_is_never_cut(self):
        home = self.new_home()
        before = ('model = "o3"\nprompt = """\nUse this:\n[mcp_servers.quorvel]\ncommand = "no"\n"""\n\n'
                  '[mcp_servers.mine]\ncommand = "mine"\n')
        home.write(TARGETS["codex"], before)
        self.assertEqual(home.run("codex", "--global").returncode, 0)
        home.write(TARGETS["codex"], home.read(TARGETS["codex"]).decode() + '\n[profiles.fast]\nmodel = "x"\n')
        r = home.run("uninstall", "all", "--global")
        self.assertEqual(r.returncode, 0, r.stderr)
        left = home.read(TARGETS["codex"]).decode()
        self.assertEqual(toml(left), toml(before + '\n[profiles.fast]\nmodel = "x"\n'))
        self.assertIn('"""\nUse this:\n[mcp_servers.quorvel]\ncommand = "no"\n"""', left)

    def test_a_removed_end_marker_never_takes_the_rest_of_the_file(self):
        home = self.new_home()
        home.write(TARGETS["codex"], 'model = "o3"\n')
        self.assertEqual(home.run("codex", "--global").returncode, 0)
        text = home.read(TARGETS["codex"]).decode().replace("# <<< quorvel validation\n", "")
        text += '\n[mcp_servers.other]\ncommand = "o"\n\n[profiles.fast]\nmodel = "x"\n'
        home.write(TARGETS["codex"], text)
        r = home.run("uninstall", "all", "--global")
        self.assertEqual(r.returncode, 0, r.stderr)
        left = home.read(TARGETS["codex"]).decode()
        self.assertEqual(toml(left), {"model": "o3", "mcp_servers": {"other": {"command": "o"}},
                                      "profiles": {"fast": {"model": "x"}}})
        self.assertNotIn("quorvel", left.replace("# >>> quorvel", ""))

    def test_rewiring_after_a_removed_end_marker_keeps_our_server_ours(self):
        home = self.new_home()
        home.write(TARGETS["codex"], 'model = "o3"\n')
        self.assertEqual(home.run("codex", "--global").returncode, 0)
        text = home.read(TARGETS["codex"]).decode().replace("# <<< quorvel validation\n", "")
        home.write(TARGETS["codex"], text + '\n[profiles.fast]\nmodel = "x"\n')
        r = home.run("codex", "--global")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(home.run("uninstall", "all", "--global").returncode, 0)
        self.assertEqual(toml(home.read(TARGETS["codex"]).decode()),
                         {"model": "o3", "profiles": {"fast": {"model": "x"}}})

    def test_unparsable_at_uninstall_keeps_the_record_and_says_the_file(self):
        home = self.new_home()
        self.assertEqual(home.run("claude", "--global").returncode, 0)
        broken = home.read(TARGETS["claude"]).decode().replace("{", "{ // mine\n", 1)
        home.write(TARGETS["claude"], broken)
        r = home.run("uninstall", "all", "--global")
        self.assertEqual(r.returncode, 1)
        self.assertIn(home.file(TARGETS["claude"]), r.stderr)
        self.assertEqual(home.read(TARGETS["claude"]), broken.encode())
        with open(os.path.join(home.kit, "status", "uninstall.json")) as f:
            claude = [s for s in json.load(f)["tools"] if s["tool"] == "claude"][0]
        self.assertEqual((claude["result"], claude["needs_kit"], claude["file"]),
                         ("left", True, home.file(TARGETS["claude"])))
        # Mended by the user, a later uninstall finishes the job.
        home.write(TARGETS["claude"], broken.replace("{ // mine\n", "{", 1))
        self.assertEqual(home.run("uninstall", "all", "--global").returncode, 0)
        self.assertIsNone(home.read(TARGETS["claude"]))


class EditsBetweenWirings(KitTest):
    def test_rewiring_after_an_edit_then_uninstalling_keeps_the_edit(self):
        cases = [
            # The user adds a setting and drops our Stop hook; re-wiring puts it back.
            ("claude", '{"model": "opus"}\n',
             lambda t: json.dumps(dict(json.loads(t), theme="light",
                                       hooks={"PostToolUse": json.loads(t)["hooks"]["PostToolUse"]})),
             lambda t: self.assertEqual(json.loads(t), {"model": "opus", "theme": "light"})),
            # The user adds a server after ours; re-wiring keeps ours where it is.
            ("codex", 'model = "o3"\n',
             lambda t: t + '\n[mcp_servers.other]\ncommand = "o"\n',
             lambda t: self.assertEqual(toml(t), {"model": "o3", "mcp_servers": {"other": {"command": "o"}}})),
        ]
        for tool, before, edit, check in cases:
            with self.subTest(tool=tool):
                home = self.new_home()
                home.write(TARGETS[tool], before)
                self.assertEqual(home.run(tool, "--global").returncode, 0)
                home.write(TARGETS[tool], edit(home.read(TARGETS[tool]).decode()))
                self.assertEqual(home.run(tool, "--global").returncode, 0)
                r = home.run("uninstall", "all", "--global")
                self.assertEqual(r.returncode, 0, r.stderr)
                check(home.read(TARGETS[tool]).decode())


class UserEditRoundTrip(KitTest):
    """Install, the user edits, re-wire, uninstall: every user entry survives."""

    def round_trip(self, tool, before, edit):
        home = self.new_home()
        home.write(TARGETS[tool], before)
        self.assertEqual(home.run(tool, "--global").returncode, 0)
        edited = edit(home.read(TARGETS[tool]).decode())
        home.write(TARGETS[tool], edited)
        self.assertEqual(home.run(tool, "--global").returncode, 0)
        r = home.run("uninstall", "all", "--global")
        self.assertEqual(r.returncode, 0, r.stderr)
        backups = os.path.join(home.kit, "backups")
        self.assertEqual(os.listdir(backups) if os.path.isdir(backups) else [], [])
        return home.read(TARGETS[tool]).decode()

    def test_claude(self):
        before = ('{\n  "model": "opus",\n  "hooks": {\n    "PostToolUse": [\n      {"matcher": "Bash", '
                  '"hooks": [{"type": "command", "command": "lint"}]}\n    ]\n  }\n}\n')

        def edit(text):
            doc = json.loads(text)
            doc["theme"] = "dark"
            doc["hooks"]["Stop"].insert(0, {"hooks": [{"type": "command", "command": "say done"}]})
            return json.dumps(doc, indent=2) + "\n"
        after = json.loads(self.round_trip("claude", before, edit))
        self.assertEqual(after, {"model": "opus", "theme": "dark", "hooks": {
            "PostToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "lint"}]}],
            "Stop": [{"hooks": [{"type": "command", "command": "say done"}]}]}})

    def test_codex(self):
        before = ('# my config\nmodel = "o3"\nnotes = """\n[mcp_servers.quorvel]\n"""\n\n'
                  '[mcp_servers.mine]\ncommand = "mine"\n')

        def edit(text):
            return (text + '\n[mcp_servers.quorvel.tools.quorvel_grade]\napproval = "auto"\n'
                    '\n[mcp_servers.other]\ncommand = "o"  # added later\n')
        after = self.round_trip("codex", before, edit)
        self.assertEqual(after, before + '\n[mcp_servers.other]\ncommand = "o"  # added later\n')
        self.assertEqual(toml(after), {"model": "o3", "notes": "[mcp_servers.quorvel]\n", "mcp_servers": {
            "mine": {"command": "mine"}, "other": {"command": "o"}}})

    def test_cursor_and_openclaw(self):
        for tool, keys in (("cursor", ["mcpServers"]), ("openclaw", ["mcp", "servers"])):
            with self.subTest(tool=tool):
                doc = {"big": 1, "x": {}}
                node = doc
                for k in keys:
                    node = node.setdefault(k, {})
                node["mine"] = {"command": "mine"}
                before = json.dumps(doc, indent=4).replace('"big": 1', '"big": 1E400') + "\n"

                def edit(text):
                    return text.replace('"mine": {', '"other": {"command": "o"},\n"mine": {')
                after = self.round_trip(tool, before, edit)
                self.assertIn('"big": 1E400', after)
                parsed = json.loads(after.replace("1E400", "1"))
                node = parsed
                for k in keys:
                    node = node[k]
                self.assertEqual(node, {"other": {"command": "o"}, "mine": {"command": "mine"}})


class Numbers(KitTest):
    def test_number_text_is_kept_as_written(self):
        home = self.new_home()
        before = '{\n  "big": 1E400,\n  "price": 1.50,\n  "zero": -0,\n  "n": [1e5, 10]\n}\n'
        home.write(TARGETS["cursor"], before)
        self.assertEqual(home.run("cursor", "--global").returncode, 0)
        text = home.read(TARGETS["cursor"]).decode()
        for kept in ('"big": 1E400', '"price": 1.50', '"zero": -0', "1e5"):
            self.assertIn(kept, text)
        self.assertNotIn("Infinity", text)


class NotARegularFile(KitTest):
    def test_a_fifo_or_huge_file_is_refused_without_waiting(self):
        for tool in ("claude", "codex", "cursor"):
            with self.subTest(tool=tool):
                home = self.new_home()
                os.makedirs(os.path.dirname(home.file(TARGETS[tool])))
                os.mkfifo(home.file(TARGETS[tool]))
                r = home.run(tool, "--global")
                self.assertEqual(r.returncode, 1)
                self.assertIn("not a regular file", r.stderr)
                self.assertEqual(home.run("uninstall", "all", "--global").returncode, 0)
        home = self.new_home()
        home.write(TARGETS["claude"], b'{"a": "' + b"x" * (9 << 20) + b'"}')
        r = home.run("claude", "--global")
        self.assertEqual(r.returncode, 1)
        self.assertIn("larger than", r.stderr)


class Layout(KitTest):
    CASES = [
        ("cursor", '{"mcpServers": {"mine": {"command": "x", "args": ["a", 1.50]}}, "n": 1E400}\n',
         ('"n": 1E400', '"n": 1E400, "x": true')),
        ("claude", '{\n    "model": "opus",\n    "hooks": {\n        "PostToolUse": [ {"matcher": "Bash", '
                   '"hooks": [{"type": "command", "command": "lint"}]} ]\n    },\n    "env": {"A": "1"}\n}\n',
         ('"model": "opus",', '"model": "opus", "theme": "dark",')),
        ("openclaw", '{\r\n\t"mcp": {\r\n\t\t"servers": {}\r\n\t},\r\n\t"agent": {"model": "x"}\r\n}\r\n',
         ('"model": "x"', '"model": "y"')),
        # Containers the install had to create go again with our server.
        ("openclaw", '{\n  "agent": {"model": "x"}\n}\n', ('"model": "x"', '"model": "y"')),
        ("cursor", '{"theme": "dark"}', ('"theme": "dark"', '"theme": "light"')),
    ]

    def test_the_users_layout_is_kept_where_nothing_of_ours_changes(self):
        for tool, before, (old, new) in self.CASES:
            with self.subTest(tool=tool):
                home = self.new_home()
                home.write(TARGETS[tool], before)
                self.assertEqual(home.run(tool, "--global").returncode, 0)
                wired = home.read(TARGETS[tool]).decode()
                home.write(TARGETS[tool], wired.replace(old, new))
                r = home.run("uninstall", "all", "--global")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(home.read(TARGETS[tool]).decode(), before.replace(old, new))


def bare_lf(data):
    return re.search(rb"(?<!\r)\n", data) is not None


def load_kit():
    """A fresh copy of the installer module, for runs inside this process."""
    spec = importlib.util.spec_from_file_location("brindo_install_under_test", INSTALLER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_here(env, *args, before_replace=None, passwd_home=None):
    """main() in this process with exactly `env`; returns (exit code, stderr)."""
    kit = load_kit()
    kit.BEFORE_REPLACE = before_replace
    err = io.StringIO()
    with contextlib.ExitStack() as stack:
        stack.enter_context(mock.patch.dict(os.environ, dict(env, PATH="/usr/bin:/bin"), clear=True))
        if passwd_home is not None:
            stack.enter_context(mock.patch("pwd.getpwuid",
                                           return_value=types.SimpleNamespace(pw_dir=passwd_home)))
        stack.enter_context(contextlib.redirect_stderr(err))
        code = kit.main(list(args))
    return code, err.getvalue()


def status_of(home, name, tool=None):
    with open(os.path.join(home.kit, "status", name + ".json")) as f:
        status = json.load(f)
    if tool is None:
        return status
    return [s for s in status["tools"] if s["tool"] == tool][0]


class NotOursToChange(KitTest):
    """A file its user made read-only, or another user's, is refused, never
    replaced through the writable folder."""

    CASES = [
        ("read-only", "claude", 0o444, None, "read-only"),
        ("read-only", "codex", 0o444, None, "read-only"),
        ("another user's", "cursor", 0o644, 65534, "another user"),
        ("another user's, writable by all", "codex", 0o666, 65534, "another user"),
    ]
    TEXT = {"claude": '{"model": "opus"}\n', "codex": 'model = "o3"\n', "cursor": '{"theme": "dark"}\n'}

    def protect(self, path, mode, owner):
        if owner is not None:
            if os.geteuid() != 0:
                self.skipTest("giving a file to another user needs root")
            os.chown(path, owner, -1)
        os.chmod(path, mode)
        st = os.stat(path)
        return (st.st_ino, st.st_uid, st.st_mode)

    def test_install_refuses_and_leaves_file_mode_and_owner(self):
        for why, tool, mode, owner, reason in self.CASES:
            with self.subTest(why=why, tool=tool):
                home = self.new_home()
                path = home.write(TARGETS[tool], self.TEXT[tool])
                before = self.protect(path, mode, owner)
                r = home.run(tool, "--global")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(reason, r.stderr)
                self.assertEqual(home.read(TARGETS[tool]), self.TEXT[tool].encode())
                st = os.stat(path)
                self.assertEqual((st.st_ino, st.st_uid, st.st_mode), before)
                status = status_of(home, tool)
                self.assertEqual((status["result"], status["file"]), ("refused", path))
                self.assertIn(reason, status["reason"])

    def test_a_replaced_file_keeps_its_group(self):
        if os.geteuid() != 0:
            self.skipTest("giving a file to another group needs root")
        for tool in ("claude", "codex"):
            with self.subTest(tool=tool):
                home = self.new_home()
                path = home.write(TARGETS[tool], self.TEXT[tool])
                os.chown(path, -1, 65534)
                os.chmod(path, 0o660)
                self.assertEqual(home.run(tool, "--global").returncode, 0)
                st = os.stat(path)
                self.assertEqual((st.st_gid, st.st_mode & 0o7777), (65534, 0o660))
                self.assertEqual(home.run("uninstall", "all", "--global").returncode, 0)
                st = os.stat(path)
                self.assertEqual((st.st_gid, st.st_mode & 0o7777), (65534, 0o660))
                self.assertEqual(home.read(TARGETS[tool]), self.TEXT[tool].encode())

    def test_uninstall_leaves_a_file_made_read_only_and_finishes_once_writable(self):
        for tool in ("claude", "codex"):
            with self.subTest(tool=tool):
                home = self.new_home()
                path = home.write(TARGETS[tool], self.TEXT[tool])
                self.assertEqual(home.run(tool, "--global").returncode, 0)
                wired = home.read(TARGETS[tool])
                os.chmod(path, 0o444)
                r = home.run("uninstall", "all", "--global")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(home.read(TARGETS[tool]), wired)
                status = status_of(home, "uninstall", tool)
                self.assertEqual((status["result"], status["needs_kit"]), ("left", True))
                self.assertIn("read-only", status["reason"])
                os.chmod(path, 0o644)
                self.assertEqual(home.run("uninstall", "all", "--global").returncode, 0)
                self.assertEqual(home.read(TARGETS[tool]), self.TEXT[tool].encode())


class HardLinked(KitTest):
    """A config with a second name (a dotfiles checkout) stays one file."""

    CASES = [
        ("claude", '{\n  "model": "opus"\n}\n', "--harness claude"),
        ("codex", 'model = "o3"\n', "[mcp_servers.quorvel]"),
        ("cursor", '{"mcpServers": {}}\n', "quorvel"),
    ]

    def test_both_names_see_install_and_uninstall(self):
        for tool, before, marker in self.CASES:
            with self.subTest(tool=tool):
                home = self.new_home()
                other = home.write("dotfiles/" + tool, before)
                os.makedirs(os.path.dirname(home.file(TARGETS[tool])))
                os.link(other, home.file(TARGETS[tool]))
                r = home.run(tool, "--global")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(os.path.samefile(other, home.file(TARGETS[tool])))
                with open(other) as f:
                    self.assertIn(marker, f.read())
                self.assertEqual(status_of(home, tool)["written"], "in-place")
                self.assertFalse(os.path.exists(os.path.join(home.kit, "saved")))
                r = home.run("uninstall", "all", "--global")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(os.path.samefile(other, home.file(TARGETS[tool])))
                with open(other) as f:
                    self.assertEqual(f.read(), before)

    def test_a_write_cut_short_keeps_the_copy_and_says_where(self):
        import resource
        import signal
        home = self.new_home()
        before = '{"model": "%s"}\n' % ("o" * 300)
        other = home.write("dotfiles/settings.json", before)
        os.makedirs(home.file(".claude"))
        os.link(other, home.file(TARGETS["claude"]))

        def small_files():  # room for the copy and the status, not for the wired file
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (600, 600))
        r = home.run("claude", "--global", preexec_fn=small_files)
        self.assertEqual(r.returncode, 1, r.stderr)
        status = status_of(home, "claude")
        self.assertEqual(status["result"], "refused")
        saved = re.search(r"its earlier content is in (\S+)$", status["reason"]).group(1)
        with open(saved) as f:
            self.assertEqual(f.read(), before)

    def test_a_file_we_created_and_the_user_linked_loses_our_entry_under_both_names(self):
        home = self.new_home()
        self.assertEqual(home.run("claude", "--global").returncode, 0)
        other = home.file("dotfiles-settings.json")
        os.link(home.file(TARGETS["claude"]), other)
        r = home.run("uninstall", "all", "--global")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.samefile(other, home.file(TARGETS["claude"])))
        with open(other) as f:
            self.assertEqual(json.load(f), {})


class DanglingLink(KitTest):
    """A link into a folder that is not there (an unmounted disk)."""

    CASES = [
        ("claude", TARGETS["claude"], "mnt/dotfiles/claude/settings.json"),
        ("codex", ".codex", "mnt/dotfiles/codex"),
        ("cursor", ".cursor", "mnt/cursor"),
    ]

    def test_install_refuses_and_creates_nothing_behind_it(self):
        for tool, link, to in self.CASES:
            with self.subTest(tool=tool, link=link):
                home = self.new_home()
                mnt = home.file("mnt")
                os.makedirs(mnt)
                os.makedirs(os.path.dirname(home.file(link)), exist_ok=True)
                os.symlink(home.file(to), home.file(link))
                r = home.run(tool, "--global")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(os.listdir(mnt), [])
                status = status_of(home, tool)
                self.assertEqual(status["result"], "refused")
                self.assertIn("symbolic link", status["reason"])

    def test_uninstall_while_unmounted_keeps_the_record_for_later(self):
        home = self.new_home()
        os.makedirs(home.file("dotfiles/claude"))
        os.symlink(home.file("dotfiles/claude"), home.file(".claude"))
        home.write("dotfiles/claude/settings.json", '{"model": "opus"}\n')
        self.assertEqual(home.run("claude", "--global").returncode, 0)
        os.rename(home.file("dotfiles"), home.file("away"))
        r = home.run("uninstall", "all", "--global")
        self.assertEqual(r.returncode, 1, r.stderr)
        status = status_of(home, "uninstall", "claude")
        self.assertEqual((status["result"], status["needs_kit"]), ("left", True))
        self.assertFalse(os.path.exists(home.file("dotfiles")))
        os.rename(home.file("away"), home.file("dotfiles"))
        self.assertEqual(home.run("uninstall", "all", "--global").returncode, 0)
        self.assertEqual(home.read("dotfiles/claude/settings.json"), b'{"model": "opus"}\n')


class LineEnds(KitTest):
    CASES = [
        ("codex", 'model = "o3"\r\n\r\n[mcp_servers.mine]\r\ncommand = "m"\r\n'),
        ("codex", '# mine\r\nmodel = "o3"'),  # no line end after the last line
        ("claude", "\r\n"),  # an empty file, as some editors save it
        ("claude", '{\r\n  "model": "opus"\r\n}\r\n'),
        ("cursor", '{\r\n\t"theme": "dark"\r\n}\r\n'),
    ]

    def test_a_crlf_file_gets_crlf_lines_and_uninstall_gives_it_back(self):
        for tool, before in self.CASES:
            with self.subTest(tool=tool, before=before):
                home = self.new_home()
                home.write(TARGETS[tool], before)
                self.assertEqual(home.run(tool, "--global").returncode, 0)
                self.assertFalse(bare_lf(home.read(TARGETS[tool])), home.read(TARGETS[tool]))
                r = home.run("uninstall", "all", "--global")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(home.read(TARGETS[tool]), before.encode())

    def test_a_crlf_codex_config_edited_after_install_loses_exactly_our_block(self):
        home = self.new_home()
        before = 'model = "o3"\r\n'
        home.write(TARGETS["codex"], before)
        self.assertEqual(home.run("codex", "--global").returncode, 0)
        added = '\r\n[mcp_servers.other]\r\ncommand = "o"\r\n'
        home.write(TARGETS["codex"], home.read(TARGETS["codex"]).decode() + added)
        self.assertEqual(home.run("uninstall", "all", "--global").returncode, 0)
        self.assertEqual(home.read(TARGETS["codex"]).decode(), before + added)


class ConcurrentWrite(KitTest):
    """The tool rewrites its config between the kit's read and its write."""

    def env(self, home):
        return {"HOME": home.path, "BRINDO_HOME": home.kit}

    @staticmethod
    def rewrite(path, data, keep_time=False):
        st = os.stat(path)
        with open(path, "r+b") as f:
            f.write(data)
            f.truncate()
        if keep_time:
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

    CASES = [
        # tool, before, the tool's write (from what is there), keep size and time, what must survive
        ("claude", '{"model": "opus"}\n', lambda t: t.replace("}", ', "theme": "dark"}', 1), False,
         lambda t: json.loads(t)["theme"] == "dark"),
        ("claude", '{"model": "opus"}\n', lambda t: t.replace("opus", "mini"), True,
         lambda t: json.loads(t)["model"] == "mini"),
        ("codex", 'model = "o3"\n', lambda t: t + '\n[mcp_servers.other]\ncommand = "o"\n', False,
         lambda t: toml(t)["mcp_servers"]["other"] == {"command": "o"}),
        ("cursor", '{"theme": "dark"}\n', lambda t: t.replace("dark", "pale"), True,
         lambda t: json.loads(t)["theme"] == "pale"),
    ]

    def test_a_write_inside_the_window_is_kept_and_the_edit_redone(self):
        for tool, before, write, keep_time, kept in self.CASES:
            with self.subTest(tool=tool, keep_time=keep_time):
                home = self.new_home()
                home.write(TARGETS[tool], before)
                calls = []

                def tool_writes_once(path):
                    calls.append(path)
                    if len(calls) == 1:
                        self.rewrite(path, write(home.read(TARGETS[tool]).decode()).encode(), keep_time)
                code, err = run_here(self.env(home), tool, "--global", before_replace=tool_writes_once)
                self.assertEqual(code, 0, err)
                self.assertEqual(len(calls), 2)
                after = home.read(TARGETS[tool]).decode()
                self.assertTrue(kept(after), after)
                self.assertIn("quorvel" if tool != "claude" else "--harness claude", after)

    def test_a_tool_that_keeps_writing_wins_and_the_kit_refuses(self):
        home = self.new_home()
        home.write(TARGETS["claude"], '{"model": "opus"}\n')
        writes = []

        def tool_keeps_writing(path):
            writes.append(('{"model": "opus", "n": %d}\n' % len(writes)).encode())
            self.rewrite(path, writes[-1])
        code, err = run_here(self.env(home), "claude", "--global", before_replace=tool_keeps_writing)
        self.assertEqual(code, 1)
        self.assertEqual(home.read(TARGETS["claude"]), writes[-1])
        status = status_of(home, "claude")
        self.assertEqual(status["result"], "refused")
        self.assertIn("changed by another program", status["reason"])

    def test_a_write_during_uninstall_is_kept(self):
        home = self.new_home()
        home.write(TARGETS["claude"], '{"model": "opus"}\n')
        self.assertEqual(home.run("claude", "--global").returncode, 0)
        calls = []

        def tool_writes_once(path):
            calls.append(path)
            if len(calls) == 1:
                doc = json.loads(home.read(TARGETS["claude"]))
                self.rewrite(path, (json.dumps(dict(doc, theme="dark"), indent=2) + "\n").encode())
        code, err = run_here(self.env(home), "uninstall", "all", "--global", before_replace=tool_writes_once)
        self.assertEqual(code, 0, err)
        self.assertEqual(json.loads(home.read(TARGETS["claude"])), {"model": "opus", "theme": "dark"})


class BadHome(KitTest):
    """Every path is made from HOME: a wrong one stops the run before anything is created."""

    def test_a_missing_relative_or_absent_home_is_one_line_and_creates_nothing(self):
        base = self.new_home().path
        kit = os.path.join(base, "kit")
        fallback = os.path.join(base, "passwd-home")
        cwd = os.path.join(base, "cwd")
        os.makedirs(fallback)
        os.makedirs(cwd)
        cases = [
            ("unset", {}),
            ("empty", {"HOME": ""}),
            ("relative", {"HOME": "rel/home"}),
            ("absent", {"HOME": os.path.join(base, "gone")}),
        ]
        old_cwd = os.getcwd()
        os.chdir(cwd)
        self.addCleanup(os.chdir, old_cwd)
        for why, env in cases:
            for args in (("claude", "--global"), ("codex", "--global"), ("uninstall", "all", "--global")):
                with self.subTest(why=why, args=args):
                    code, err = run_here(dict(env, BRINDO_HOME=kit), *args, passwd_home=fallback)
                    self.assertNotEqual(code, 0)
                    self.assertEqual(len(err.strip().splitlines()), 1, err)
                    self.assertIn("HOME", err)
                    self.assertEqual(sorted(os.listdir(base)), ["cwd", "passwd-home"])
                    self.assertEqual(os.listdir(fallback), [])
                    self.assertEqual(os.listdir(cwd), [])


class FoldersWeMade(KitTest):
    """Uninstall takes away the folders install created, once empty."""

    def test_only_folders_we_created_and_that_are_empty_go(self):
        cases = [
            # folders there before install, files the tools add after it, folders left at the end
            ((), {}, []),
            ((".claude",), {}, [".claude"]),
            ((), {".codex/history.jsonl": "{}\n"}, [".codex"]),
        ]
        for before, added, left in cases:
            with self.subTest(before=before, added=added):
                home = self.new_home()
                for d in before:
                    os.makedirs(home.file(d))
                for tool in ("claude", "codex"):
                    self.assertEqual(home.run(tool, "--global").returncode, 0)
                for rel, text in added.items():
                    home.write(rel, text)
                r = home.run("uninstall", "all", "--global")
                self.assertEqual(r.returncode, 0, r.stderr)
                there = sorted(n for n in os.listdir(home.path) if n != ".brindo")
                self.assertEqual(there, left)
                for rel in added:
                    self.assertTrue(os.path.exists(home.file(rel)))


if __name__ == "__main__":
    unittest.main()
