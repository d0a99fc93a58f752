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
        return subprocess.run([sys.executable, INSTALLER, *args], env=env, capture_output=True, text=True)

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


if __name__ == "__main__":
    unittest.main()
