#!/usr/bin/env python3
"""Writes a catalog of N apps in the form of the shipped one: its apps in
turn, each copy with its own id, name, bundle identifiers and web hosts.

Usage: big_catalog.py SHIPPED N OUT
"""
import json, sys

shipped, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
doc = json.load(open(shipped))
base = doc["apps"]
apps = []
for i in range(n):
    a = dict(base[i % len(base)])
    if i >= len(base):  # the shipped apps first, as they are
        k = str(i)
        a["id"] = a["id"] + "_" + k
        a["name"] = a["name"] + " " + k
        a["bundle_ids"] = [b + k for b in a.get("bundle_ids", [])]
        a["web_hosts"] = ["x" + k + "." + h for h in a.get("web_hosts", [])]
    apps.append(a)
# Laid out as the shipped file is: a key a line, arrays on one line.
def app_text(a):
    lines = ["      %s: %s" % (json.dumps(k), json.dumps(v, ensure_ascii=False)) for k, v in a.items()]
    return "    {\n" + ",\n".join(lines) + "\n    }"
head = {k: v for k, v in doc.items() if k != "apps"}
text = json.dumps(head, ensure_ascii=False, indent=2)[:-2]
with open(out, "w") as f:
    f.write(text + ',\n  "apps": [\n' + ",\n".join(app_text(a) for a in apps) + "\n  ]\n}\n")
