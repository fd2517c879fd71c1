"""Where the tests find the modules, for this interpreter and for the child
interpreters some tests start: the host stand-ins, the development build
folder when present (unless ORVANE_USE_INSTALLED is set), then tests/."""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = os.path.join(ROOT, "host")
DEV_PKG = os.path.join(ROOT, "build", "pkg")

PATHS = [HOST]
if os.path.isdir(os.path.join(DEV_PKG, "orvane")) and not os.environ.get("ORVANE_USE_INSTALLED"):
    PATHS.append(DEV_PKG)
PATHS.append(os.path.join(ROOT, "tests"))


def fresh_env(home, **extra):
    """Environment for a child Python with its own HOME and our sys.path."""
    env = dict(os.environ)
    env["HOME"] = str(home)
    env["PYTHONPATH"] = os.pathsep.join(PATHS + [env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    env.update({k: str(v) for k, v in extra.items()})
    return env
