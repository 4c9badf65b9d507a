# The calls of the script modules, listed from their doc strings.
#
#   build/App/zentorix scripts/api_list.py
#
# rewrites the "Script module calls" section of README.md (each call's first
# doc line) and docs/API.md (each call's whole doc string) from the modules the
# program registers. With ZX_API_CHECK=1 it writes nothing and prints what is
# out of date instead: a call whose doc string does not start with its
# signature ("name(arguments)"), or a file whose list differs from the doc
# strings, or a type a module offers whose name is not qualified by the module
# ("panel.Panel"; the lists find a module's types by that name). The last line
# printed is "api_list: ok" or "api_list: N problem(s)".
# ZX_API_ROOT names the checkout (the script's parent folder by default).

import importlib
import os
import sys

MODULES = [
    "audio", "collision", "console", "core", "curve", "dx", "event", "gr", "image", "loft", "mesh",
    "meshBreaker", "midi", "misc", "noise", "package", "panel", "particleField", "post", "sh", "ui",
    "video", "viewport", "voxel", "xml",
]

BEGIN = "<!-- script module calls: written by scripts/api_list.py -->"
END = "<!-- end of script module calls -->"

CALLABLE_TYPES = (type(len), type(str.join), type(dict.__dict__["fromkeys"]))


def all_types():
    seen, todo, found = set(), [object], []
    while todo:
        t = todo.pop()
        try:
            subs = type.__subclasses__(t)
        except TypeError:
            continue
        for s in subs:
            if id(s) not in seen:
                seen.add(id(s))
                found.append(s)
                todo.append(s)
    return found


def calls_of(name, module, types):
    # (qualified name, call name, doc) for the module's functions and the
    # methods of the types it defines, whether or not the module names them.
    calls = []
    for attr in sorted(vars(module)):
        value = getattr(module, attr)
        if isinstance(value, CALLABLE_TYPES) and not attr.startswith("_"):
            calls.append((name + "." + attr, attr, value.__doc__))
    own = sorted((t for t in types if t.__module__ == name), key=lambda t: t.__qualname__)
    for t in own:
        for attr in sorted(t.__dict__):
            value = t.__dict__[attr]
            if attr.startswith("_") or not isinstance(value, CALLABLE_TYPES):
                continue
            calls.append((name + "." + t.__qualname__ + "." + attr, attr, value.__doc__))
    return calls


def unqualified_types(name, module):
    # The types the module offers as attributes that name another module (a
    # type object whose tp_name lacks "module."): their calls would be left
    # out of the lists.
    return sorted(name + "." + attr for attr, value in vars(module).items()
                  if isinstance(value, type) and value.__module__ != name and not attr.startswith("_"))


def signature(call, doc):
    first = (doc or "").split("\n", 1)[0].strip()
    return first if first.startswith(call + "(") else None


def replace_section(text, section):
    head, sep, rest = text.partition(BEGIN)
    if not sep:
        return text.rstrip("\n") + "\n\n" + section
    _, sep, tail = rest.partition(END)
    return head + section.rstrip("\n") + tail


def run(modules, root, check):
    # The problems found (with check) or the files written; prints them.
    types = all_types()
    problems = []
    short = [BEGIN, "", "## Script module calls", "",
             "Each call of the program's script modules with its arguments (`name=value` is optional",
             "with that default). The whole doc strings are in [docs/API.md](docs/API.md); in a script,",
             "`help(module)` shows them. Written from the doc strings by `scripts/api_list.py`",
             "(`build/App/zentorix scripts/api_list.py` after changing one; a test checks the list).",
             "A few doc texts older than this list stand as they were: where one named the arguments",
             "wrongly or not at all, the signature comes first and the old text follows; where one",
             "names an optional argument without its default, it stays so: `package.loadMaterial`",
             "(flags=0), `panel.Menu.addItem` and `addSubMenu` (flags=0), `post.create`",
             "(surfaces=0xFFFFFFFF, every surface).", ""]
    full = ["# Script module calls", "",
            "Written by `scripts/api_list.py` from the doc strings of the program's script modules;",
            "run `build/App/zentorix scripts/api_list.py` after changing one.", ""]
    for name in modules:
        module = importlib.import_module(name)
        calls = calls_of(name, module, types)
        problems += ["type not named after its module: " + t for t in unqualified_types(name, module)]
        short.append("- `" + name + "`: " + ", ".join(
            "`" + q[len(name) + 1:q.rindex(".") + 1] + (signature(c, d) or c + "(?)") + "`"
            for q, c, d in calls) if calls else "- `" + name + "`: constants only")
        full += ["## " + name, ""]
        for qualified, call, doc in calls:
            sig = signature(call, doc)
            if not sig:
                problems.append("no signature: " + qualified)
            body = (doc or "").strip("\n")
            full += ["### `" + qualified + "`", "", "```text", body, "```", ""]
        if not calls:
            full += ["Constants only.", ""]
    short += ["", END]
    wanted = {
        "README.md": None,
        os.path.join("docs", "API.md"): "\n".join(full).rstrip("\n") + "\n",
    }
    for rel in wanted:
        path = os.path.join(root, rel)
        try:
            with open(path, encoding="utf-8") as f:
                old = f.read()
        except FileNotFoundError:
            old = ""
        new = replace_section(old, "\n".join(short) + "\n") if rel == "README.md" else wanted[rel]
        if new == old:
            continue
        if check:
            problems.append("out of date: " + rel)
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(new)
            print("api_list: wrote " + rel)
    for p in problems:
        print("api_list: " + p)
    print("api_list: ok" if not problems else "api_list: %d problem(s)" % len(problems))
    sys.stdout.flush()
    return problems


if __name__ == "__main__":
    run(MODULES, os.environ.get("ZX_API_ROOT") or os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
        os.environ.get("ZX_API_CHECK") == "1")
