#!/usr/bin/env python3
"""Fails on an include in src/ that runs against the folders' dependency order.

base <- links, host <- app <- subscription <- engine <- selfupdate <- api <- main: each folder may
include only the folders it builds on; the window and the toolkit reach the rest through the
control API. The few places where the window or the engine reaches across are listed below by
file pair, so that a new crossing fails here until someone decides it belongs. A listed pair that
no longer occurs fails too, so the list stays exact.
Usage: scripts/check-layout.py [source root, default: the repository's src/]
"""

import os
import re
import sys

# Small libraries are subsystems of their own: each is listed before the folder that holds it.
SUBSYSTEMS = [
    "base", "links", "host", "app", "subscription/subid", "subscription", "engine",
    "selfupdate/linuxota", "selfupdate", "api", "desktop/deskopt", "desktop/uigeom", "toolkit",
    "desktop", "main",
]


def may_use():
    rules = {
        "base": set(),
        "links": {"base"},
        "host": {"base"},
        "subscription/subid": {"base"},
        "selfupdate/linuxota": {"base"},
        "desktop/deskopt": {"base"},
        "desktop/uigeom": {"base"},
        "toolkit": {"base"},
        # The window reaches the rest through the control API only.
        "desktop": {"base", "toolkit", "desktop/deskopt", "desktop/uigeom"},
    }
    # app <- subscription <- engine <- selfupdate <- api <- main, each over all that came before.
    below = {"base", "links", "host"}
    for name, own in [("app", set()), ("subscription", {"subscription/subid"}), ("engine", set()),
                      ("selfupdate", {"selfupdate/linuxota"}), ("api", set()), ("main", {"desktop"})]:
        rules[name] = below | own
        below = below | own | {name}
    return rules


# (including file, included header), both relative to src/.
CROSSINGS = {
    # The engine makes the fastest pick, which lives in deskopt.
    ("engine/fastest.cpp", "desktop/deskopt/deskopt.h"),
    ("engine/filter_actions.cpp", "desktop/deskopt/deskopt.h"),
    ("engine/pool_upkeep.cpp", "desktop/deskopt/deskopt.h"),
    # The window's own uses of host: the capability grant, the clipboard readers, alerts.
    ("desktop/settings_tab.cpp", "host/tun_caps.h"),
    ("desktop/clipboards.cpp", "host/clipboard.h"),
    ("desktop/window.cpp", "host/notify.h"),
    # Of subscription: URL safety, labels, subscription files, the device-limit record.
    ("desktop/subs_tab.cpp", "subscription/url_safety.h"),
    ("desktop/subs_tab.cpp", "subscription/labels.h"),
    ("desktop/subs_tab.cpp", "subscription/sub_files.h"),
    ("desktop/subs_tab.cpp", "subscription/device_limit.h"),
    ("desktop/client.cpp", "subscription/device_limit.h"),
    # Of app: the show-window queue and the quit flag, and the Sub record the state reply carries.
    ("desktop/window.h", "app/lifecycle.h"),
    ("desktop/client.h", "app/state.h"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
# links and host take plain values: not even a declaration of App may reach them.
APP_NAME = re.compile(r"\bApp\b|\bapp::")


def subsystem(rel):
    if "/" not in rel:
        return "main" if rel == "main.cpp" else None
    best = None
    for name in SUBSYSTEMS:
        if rel.startswith(name + "/") and (best is None or len(name) > len(best)):
            best = name
    return best


def resolve(src, rel, quote, target):
    # Quoted includes look beside the including file first, as the compiler does.
    if quote == '"':
        beside = os.path.normpath(os.path.join(os.path.dirname(rel), target))
        if os.path.isfile(os.path.join(src, beside)):
            return beside
    if os.path.isfile(os.path.join(src, target)):
        return os.path.normpath(target)
    return None


def check(src):
    rules = may_use()
    problems = []
    seen = set()
    for dirpath, _, files in os.walk(src):
        for f in sorted(files):
            if not f.endswith((".cpp", ".h")):
                continue
            rel = os.path.relpath(os.path.join(dirpath, f), src)
            owner = subsystem(rel)
            if owner is None:
                problems.append(f"{rel}: a folder the layout check does not know; add it to SUBSYSTEMS")
                continue
            with open(os.path.join(src, rel), encoding="utf-8") as fh:
                text = fh.read()
            if owner in ("links", "host"):
                for m in APP_NAME.finditer(text):
                    line = text.count("\n", 0, m.start()) + 1
                    problems.append(f"{rel}:{line}: {owner} takes plain values and never sees App")
            for m in INCLUDE.finditer(text):
                target = resolve(src, rel, m.group(1), m.group(2))
                if target is None:
                    continue
                used = subsystem(target)
                if used == owner:
                    continue
                if used in rules[owner]:
                    continue
                if (rel, target) in CROSSINGS:
                    seen.add((rel, target))
                    continue
                line = text.count("\n", 0, m.start()) + 1
                problems.append(f"{rel}:{line}: {owner} may not include {target} ({used})")
    for rel, target in sorted(CROSSINGS - seen):
        problems.append(f"{rel}: no longer includes {target}; remove the pair from CROSSINGS")
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src")
    problems = check(os.path.abspath(src))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s) with the layout (see scripts/check-layout.py)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
