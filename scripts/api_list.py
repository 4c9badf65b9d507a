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
# ("panel.Panel"; the lists find a module's types by that name), or a type
# whose doc string does not start with its constructor ("gr.Texture(filename |
# image, flags=0)", or "gr.Model: no constructor; ..." for one a script cannot
# make), or a name of a module ("gr.LIGHT_POINT", "panel.Panel.addGrWindow")
# in the README, docs/EFFECTS.md or docs/INTERNALS.md that the module does not
# have. The lists also carry each type's constructor and each module's
# constants. The last line printed is "api_list: ok" or "api_list: N problem(s)".
# ZX_API_ROOT names the checkout (the script's parent folder by default).

import importlib
import os
import re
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


def own_types(name, types):
    return sorted((t for t in types if t.__module__ == name), key=lambda t: t.__qualname__)


def constructor(name, t):
    # The first line of the type's doc string when it gives the constructor
    # ("module.Type(arguments)") or says there is none ("module.Type: no
    # constructor; ..."), else None.
    qualified = name + "." + t.__qualname__
    first = (t.__doc__ or "").split("\n", 1)[0].strip()
    if first.startswith(qualified + "(") or first.startswith(qualified + ": no constructor"):
        return first
    return None


def constants_of(module):
    # (name, value) of the module's plain values: numbers and strings.
    return [(attr, value) for attr, value in sorted(vars(module).items())
            if not attr.startswith("_") and isinstance(value, (int, float, str)) and not isinstance(value, bool)]


def constant_groups(constants):
    # "FORMAT_*" for the names that share a first word with another, else the name.
    groups = {}
    for attr, _ in constants:
        groups.setdefault(attr.split("_", 1)[0], []).append(attr)
    out = []
    for attr, _ in constants:
        head = attr.split("_", 1)[0]
        members = groups[head]
        label = head + "_*" if len(members) > 1 and "_" in attr else attr
        if label not in out:
            out.append(label)
    return out


def show_value(value):
    if isinstance(value, int) and value > 0xFFFF:
        return hex(value)
    return repr(value)


# The documents whose module names are checked: the README, the effect-file
# guide and the code map (not the generated call list).
USER_DOCUMENTS = ["README.md", os.path.join("docs", "EFFECTS.md"), os.path.join("docs", "INTERNALS.md")]

# File names that read like module names ("curve.xml", "viewport.fx").
FILE_EXTENSIONS = {"3ds", "avi", "bmp", "dds", "fx", "fxh", "gif", "jpg", "mesh", "mp3", "obj", "ogg", "png",
                   "py", "tga", "txt", "voxel", "wav", "xml", "zmat2", "zpkg", "ztex", "zttx"}


def missing_names(text, modules):
    # The dotted names "module.attr[.attr]" in code spans and code blocks of
    # the text that the module lacks.
    code = "\n".join(re.findall(r"```.*?```|`[^`\n]+`", text, re.S))
    code += "\n" + "\n".join(line for line in text.split("\n") if line.startswith("    "))
    missing = []
    pattern = r"(?<![\w./-])(" + "|".join(sorted(modules, key=len, reverse=True)) + r")((?:\.[A-Za-z_]\w*)+)(\*?)"
    for m in re.finditer(pattern, code):
        parts = m.group(2)[1:].split(".")
        if parts[0] in FILE_EXTENSIONS or (len(parts) == 1 and m.end() < len(code) and code[m.end()] == "/"):
            continue
        obj = modules[m.group(1)]
        for part in parts:
            if m.group(3) and part is parts[-1] and part.endswith("_"):
                # "gr.FORMAT_*": some name starts so.
                if not any(attr.startswith(part) for attr in dir(obj)):
                    missing.append(m.group(1) + "." + ".".join(parts) + "*")
                break
            if not hasattr(obj, part):
                name = m.group(1) + "." + ".".join(parts[:parts.index(part) + 1])
                if name not in missing:
                    missing.append(name)
                break
            obj = getattr(obj, part)
            if not isinstance(obj, type) and not hasattr(obj, "__dict__"):
                break
    return missing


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
             "Each call of the program's script modules with its arguments, each type's constructor",
             "(`Type(arguments)` before its methods; a type without one, such as `gr.Model`, is made by",
             "other calls, which docs/API.md names) and each module's constants (`FORMAT_*` stands for",
             "every name starting so). Every call takes its arguments by position: `name=value` is an",
             "optional argument with that default, not a keyword (`core.clamp(2, high=1.5)` raises",
             "`TypeError`); only the constructors of `core.float2`, `float3`, `float4`, `panel.Panel`",
             "and `panel.Form` and the calls `mesh.Mesh.set` and `panel.messageBox` take their",
             "arguments by name as well.",
             "The whole doc strings and the constants' values are in [docs/API.md](docs/API.md); in a script,",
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
    loaded = {}
    for name in modules:
        module = importlib.import_module(name)
        loaded[name] = module
        calls = calls_of(name, module, types)
        problems += ["type not named after its module: " + t for t in unqualified_types(name, module)]
        constants = constants_of(module)
        # The calls with each type's constructor before its methods.
        entries = [(q, c, d, None) for q, c, d in calls if q.count(".") == 1]
        for t in own_types(name, types):
            qualified = name + "." + t.__qualname__
            line = constructor(name, t)
            if not line:
                problems.append("no constructor line: " + qualified)
            entries.append((qualified, None, t.__doc__, line or qualified + "(?)"))
            entries += [(q, c, d, None) for q, c, d in calls if q.rsplit(".", 1)[0] == qualified]
        items = []
        for q, c, d, line in entries:
            if c is None:
                if ": no constructor" not in line:
                    items.append("`" + line[len(name) + 1:].split(" -> ", 1)[0] + "`")
            else:
                items.append("`" + q[len(name) + 1:q.rindex(".") + 1] + (signature(c, d) or c + "(?)") + "`")
        if constants:
            items.append("constants " + ", ".join("`" + g + "`" for g in constant_groups(constants)))
        short.append("- `" + name + "`: " + ", ".join(items))
        full += ["## " + name, ""]
        for qualified, call, doc, line in entries:
            if call is not None and not signature(call, doc):
                problems.append("no signature: " + qualified)
            body = (doc or "").strip("\n")
            title = "### `" + qualified + "`" + (" (type)" if call is None else "")
            full += [title, "", "```text", body, "```", ""]
        if constants:
            full += ["### Constants of `" + name + "`", "", "```text"]
            full += [name + "." + attr + " = " + show_value(value) for attr, value in constants]
            full += ["```", ""]
    for rel in USER_DOCUMENTS:
        try:
            with open(os.path.join(root, rel), encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            continue
        text = text.split(BEGIN, 1)[0]
        problems += [rel + " names " + n + ", which its module does not have" for n in missing_names(text, loaded)]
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
