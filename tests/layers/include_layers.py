"""The include graph of src/ keeps its direction.

Each file belongs to the layer of the longest path prefix below that names
it. A file may include its own folder's headers and those of lower layers
only; a backend never reaches into another one, and nothing in the product
includes the test fakes.
"""

import fnmatch
import os
import re
import sys
import unittest

# (path under src/, rank): lower ranks never include higher ones, and two
# folders of the same rank do not include each other.
LAYERS = [
    ("util/", 0),
    ("platform/", 1),  # the interfaces, headers directly in platform/
    ("catalog/", 2),
    ("detection/", 3),
    ("capture/", 4),
    ("installer/", 4),
    ("selftest/", 4),
    ("eval/", 5),
    ("history/", 6),
    ("model/", 7),
    # The backends: the core reaches them only through the interfaces.
    ("platform/linux/", 8),
    ("platform/net/", 8),
    ("platform/x11/", 9),
    ("platform/wayland/", 9),
    ("platform/gnome/", 9),
    ("platform/dbus/", 9),
    ("platform/qt/", 10),
    # Where the backend is picked: the only folder that knows every one.
    ("session/", 11),
    ("launcher/", 12),
    ("view/", 13),
    ("app/", 14),
    # The entry points: they read the environment and the command line.
    ("launcher/main.cpp", 15),
    ("launcher/*_probe.cpp", 15),
    ("app/gui_entry.cpp", 15),
    # For tests only.
    ("platform/fake/", 99),
]

# Edges that the ranks alone allow but the design does not: the panel and
# the other backends stay apart from X11 (XWayland's half is handed in).
FORBIDDEN = [
    ("view/", "platform/x11/"),
    ("platform/wayland/", "platform/x11/"),
    ("platform/gnome/", "platform/x11/"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    """The (prefix, rank) of the longest prefix or pattern that names `path`."""
    best = None
    for prefix, rank in LAYERS:
        if "*" in prefix:
            hit = fnmatch.fnmatch(path, prefix)
        else:
            hit = path.startswith(prefix) if prefix.endswith("/") else path == prefix
        if hit and (best is None or len(prefix) > len(best[0])):
            best = (prefix, rank)
    return best


def folder_of(path):
    return path.rsplit("/", 1)[0] + "/" if "/" in path else ""


def wrong_edge(source, target):
    """Why `source` may not include `target`; None when it may."""
    if folder_of(source) == folder_of(target):
        return None
    for src_prefix, target_prefix in FORBIDDEN:
        if source.startswith(src_prefix) and target.startswith(target_prefix):
            return "%s must not reach into %s" % (src_prefix, target_prefix)
    src, dst = layer_of(source), layer_of(target)
    if src is None or dst is None:
        return "not in the layer table: %s" % (source if src is None else target)
    if src[0] == dst[0]:
        return None
    if dst[1] >= src[1]:
        return "%s (%d) is not below %s (%d)" % (dst[0], dst[1], src[0], src[1])
    return None


def include_edges(src_dir):
    """(file, included path) for every quoted include with a folder in src/."""
    for root, _, names in os.walk(src_dir):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src_dir).replace(os.sep, "/")
            with open(path, encoding="utf-8") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if m and "/" in m.group(1):
                        yield rel, m.group(1)


class Rule(unittest.TestCase):
    CASES = [
        ("core_into_interface", "eval/eval_bridge.cpp", "platform/http_client.h", True),
        ("interface_into_backend", "platform/desktop.h", "platform/x11/x11_desktop.h", False),
        ("core_into_backend", "eval/eval_bridge.cpp", "platform/net/url.h", False),
        ("core_upwards", "catalog/app_catalog.cpp", "model/companion_model.h", False),
        ("same_rank_neighbours", "installer/kit_installer.cpp", "capture/capture.h", False),
        ("own_folder", "platform/x11/x11_desktop.cpp", "platform/x11/x_connection.h", True),
        ("wayland_into_x11", "platform/wayland/session_desktop.h", "platform/x11/x11_desktop.h",
         False),
        ("view_into_x11", "view/components.cpp", "platform/x11/x11_desktop.h", False),
        ("factory_into_x11", "session/tray_backends.cpp", "platform/x11/x11_desktop.h", True),
        ("product_into_fake", "app/render_demo.cpp", "platform/fake/fake_desktop.h", False),
        ("entry_into_gui", "launcher/main.cpp", "app/app_delegate.h", True),
        ("launcher_library_into_gui", "launcher/paths.cpp", "app/app_delegate.h", False),
        ("unlisted_folder", "newthing/a.cpp", "util/files.h", False),
    ]

    def test_rule(self):
        for name, source, target, allowed in self.CASES:
            with self.subTest(name):
                why = wrong_edge(source, target)
                self.assertEqual(why is None, allowed, why)


class Tree(unittest.TestCase):
    def test_src_keeps_the_direction(self):
        src_dir = os.environ.get("VARNHOLD_SRC_DIR")
        if not src_dir:
            self.skipTest("VARNHOLD_SRC_DIR is not set")
        wrong = []
        for source, target in include_edges(src_dir):
            why = wrong_edge(source, target)
            if why:
                wrong.append("%s includes %s: %s" % (source, target, why))
        self.assertEqual(wrong, [], "\n" + "\n".join(wrong))


if __name__ == "__main__":
    unittest.main()
