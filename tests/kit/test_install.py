"""brindo_install.py over fixture files in a temporary HOME."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

KIT = os.path.join(os.path.dirname(__file__), "..", "..", "resources", "kit")
INSTALLER = os.path.abspath(os.path.join(KIT, "brindo_install.py"))


class Home:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = self.tmp.name
        self.kit = os.path.join(self.path, ".brindo")

    def run(self, *args, path_extra=None):
        env = {"HOME": self.path, "BRINDO_HOME": self.kit, "PATH": path_extra or "/usr/bin:/bin"}
        return subprocess.run([sys.executable, INSTALLER, *args], env=env, capture_output=True, text=True,
                              timeout=60)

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


if __name__ == "__main__":
    unittest.main()
