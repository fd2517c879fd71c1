"""Where the tests find the modules, for this interpreter and for the child
interpreters some tests start: the host stand-ins, the development build
folder when present (unless ORVANE_USE_INSTALLED is set), then tests/."""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def paths_for(root):
    """The path entries for the worktree `root`."""
    dev_pkg = os.path.join(root, "build", "pkg")
    paths = [os.path.join(root, "host")]
    if os.path.isdir(os.path.join(dev_pkg, "orvane")) and not os.environ.get("ORVANE_USE_INSTALLED"):
        paths.append(dev_pkg)
    paths.append(os.path.join(root, "tests"))
    return paths


PATHS = paths_for(ROOT)


def fresh_env(home, **extra):
    """Environment for a child Python with its own HOME and our sys.path."""
    env = dict(os.environ)
    env["HOME"] = str(home)
    env["PYTHONPATH"] = os.pathsep.join(PATHS + [env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    env.update({k: str(v) for k, v in extra.items()})
    return env


def module_names():
    """Dotted names of the native modules of the package `orvane` found on
    this interpreter's path."""
    import orvane

    names = set()
    for base in orvane.__path__:
        for folder, _, files in os.walk(base):
            for f in files:
                if f.endswith(".so") and not f.startswith("lib"):
                    rel = os.path.relpath(os.path.join(folder, f.split(".")[0]), os.path.dirname(base))
                    names.add(rel.replace(os.sep, "."))
    return sorted(names)
