"""Hostile-value sweep over the native modules: every public callable of a
module (its functions, its classes, and the members of an instance made
with plain arguments) is called with one argument at a time replaced by a
value of a kind the caller did not expect, the others plain, then by
re-entrant values (see ReValue) that free or move what the other arguments
of the same call hold whenever host code of theirs runs.  Ordinary
Python errors are fine; what is reported (a finding) is a child process
killed by a signal, a case past its time limit, a child that does not end,
and an exception that is a SystemError or speaks in the binder's words.

    python tests/hostile_sweep.py [--root WORKTREE] [--out DIR] [--jobs N]
                                  [--limit SECONDS] [MODULE ...]

MODULE is a dotted name (orvane.mod.stock.trade) or its last part (trade);
none means every module.  --root picks the worktree whose host/ and
build/pkg are put on the path (default: this file's worktree; with
ORVANE_USE_INSTALLED set, the installed modules are used instead of
build/pkg).  Each module's cases run in a child interpreter with its own
HOME, working folder and configuration; the child announces each case
before running it, so a case that kills it or hangs is recorded and a new
child carries on from the next case.  Under AddressSanitizer (its runtime
preloaded) the children allocate objects with malloc, so that the sanitizer
sees an object freed and then read, and the time limits are multiplied by 5
(ORVANE_SWEEP_SLOW=N sets the multiplier)."""
import argparse
import concurrent.futures
import datetime
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)
import child_env  # noqa: E402 -- beside this file, whichever worktree is swept

# Texts that give the binder away: nothing a host library says contains them.
BINDER_WORDS = ("C++ type", "pybind11", "<NULL>", "bad argument to internal function",
                "incompatible function arguments", "Unable to cast")

MARKER = "\x1eSWEEP "  # prefix of the child's report lines


def _under_asan():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def slow_factor():
    if os.environ.get("ORVANE_SWEEP_SLOW"):
        return float(os.environ["ORVANE_SWEEP_SLOW"])
    return 5.0 if _under_asan() else 1.0


# ---------------------------------------------------------------------------
# Paths and module discovery (parent side)

def _env_with(paths):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(list(paths) + [env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    return env


def discover(paths):
    """Dotted names of the native modules found on these path entries."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--list-modules"], env=_env_with(paths),
                         capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise SystemExit("hostile_sweep: cannot list the modules:\n" + out.stderr)
    return out.stdout.split()


# ---------------------------------------------------------------------------
# The parent: one child at a time per module, restarted after a crash or a
# hang from the case that follows.

class ModuleRun(object):
    def __init__(self, module, paths, limit, bundle):
        self.module = module
        self.paths = paths
        self.limit = limit
        self.bundle = bundle
        self.findings = []   # dicts: callable, argument, value, outcome, text
        self.notes = []      # members left out and why, and the like
        self.cases = 0
        self.callables = set()
        self.elapsed = 0.0

    def finding(self, desc, outcome, text):
        self.findings.append(dict(desc, outcome=outcome, text=text))

    def run(self):
        started = time.time()
        start, skip, restarts = 0, set(), 0
        seen = {}
        while True:
            done, current, rc, err = self._child(start, skip, seen)
            if done:
                break
            restarts += 1
            if current is None:
                self.finding({"callable": "(import)", "argument": "", "value": ""},
                             "child died before its first case: %s" % rc, err)
                break
            idx, desc, kind = current
            if kind == "timeout":
                self.finding(desc, "timeout after %g s" % self.limit, err)
            else:
                self.finding(desc, kind, err)
            skip.add(idx)
            start = max(start, idx + 1)
            if restarts > 300:
                self.notes.append("gave up after 300 restarts")
                break
        self.cases = len(seen)
        self.elapsed = time.time() - started

    def _child(self, start, skip, seen):
        """Runs one child from case `start`; returns (finished, last case
        started but not ended, exit status text, error text)."""
        work = tempfile.mkdtemp(prefix="sweep-")
        try:
            home, cwd, data = (os.path.join(work, p) for p in ("home", "cwd", "data"))
            for p in (home, cwd, data):
                os.makedirs(p)
            os.makedirs(os.path.join(home, ".trovex"))
            with open(os.path.join(home, ".trovex", "config.yml"), "w") as f:
                f.write("data:\n  path: %s\n" % json.dumps(data))
            if self.bundle and self.module in NEEDS_BUNDLE:
                shutil.copytree(self.bundle, os.path.join(data, "trovex"))
            env = _env_with(self.paths)
            env.update(HOME=home, ORVANE_URL="http://127.0.0.1:9/", TMPDIR=cwd, PYTHONFAULTHANDLER="1",
                       ORVANE_USER_ROOT=os.path.join(home, ".orvane_users"))
            if _under_asan():
                # Objects from the sanitizer's allocator: a freed one that
                # a module still reads is reported at that read.
                env["PYTHONMALLOC"] = "malloc"
            rfd, wfd = os.pipe()
            errpath = os.path.join(work, "stderr")
            with open(errpath, "wb") as errf, open(os.devnull, "wb") as nul:
                proc = subprocess.Popen(
                    [sys.executable, os.path.abspath(__file__), "--child", self.module, "--start", str(start),
                     "--skip", ",".join(map(str, sorted(skip))), "--fd", str(wfd), "--limit", str(self.limit)],
                    env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=nul, stderr=errf,
                    pass_fds=(wfd,), start_new_session=True)
            os.close(wfd)
            current, finished, buf = None, False, b""
            last = time.time()
            outcome = None
            try:
                while not finished:
                    wait = self.limit + 5 - (time.time() - last)
                    if wait <= 0:
                        outcome = "timeout"
                        break
                    ready, _, _ = select.select([rfd], [], [], wait)
                    if not ready:
                        continue
                    chunk = os.read(rfd, 65536)
                    if not chunk:
                        break
                    buf += chunk
                    *lines, buf = buf.split(b"\n")
                    for line in lines:
                        text = line.decode("utf-8", "replace")
                        if not text.startswith(MARKER):
                            continue
                        msg = json.loads(text[len(MARKER):])
                        last = time.time()
                        self._message(msg, seen)
                        if msg["t"] == "start":
                            current = (msg["i"], msg["d"], None)
                        elif msg["t"] == "end":
                            current = None
                        elif msg["t"] == "done":
                            finished = True
            finally:
                os.close(rfd)
            if outcome == "timeout":
                self._kill(proc)
            try:
                rc = proc.wait(timeout=10 * slow_factor())
            except subprocess.TimeoutExpired:
                self._kill(proc)
                rc = proc.wait()
                if finished:
                    self.finding({"callable": "(exit)", "argument": "", "value": ""},
                                 "child did not end after its last case", "")
                    return True, None, rc, ""
            err = _tail(errpath)
            died = _died(rc, err)
            if finished and rc == 0:
                return True, None, rc, ""
            if finished:
                self.finding({"callable": "(exit)", "argument": "", "value": ""},
                             "child ended badly after its last case: " + died, err)
                return True, None, rc, err
            if current is None:
                if seen:
                    # Died between cases: charge it to the last case ended.
                    idx = max(seen)
                    return False, (idx, seen[idx], died + " after the case"), died, err
                return False, None, died, err
            kind = outcome or ("timeout" if "Timeout (" in err else died)
            return False, (current[0], current[1], kind), died, err
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def _kill(self, proc):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass

    def _message(self, msg, seen):
        if msg["t"] == "start":
            seen[msg["i"]] = msg["d"]
            if not msg["d"]["callable"].startswith("("):
                self.callables.add(msg["d"]["callable"])
        elif msg["t"] == "end" and msg.get("finding"):
            self.finding(seen[msg["i"]], msg["finding"], msg.get("text", ""))
        elif msg["t"] == "note":
            self.notes.append(msg["text"])


def _died(rc, err):
    """How a child ended: 'crashed (killed by SIGSEGV)', 'crashed (exit
    status 1, AddressSanitizer: heap-use-after-free)', ..."""
    if rc < 0:
        try:
            how = "killed by %s" % signal.Signals(-rc).name
        except ValueError:
            how = "killed by signal %d" % -rc
    else:
        how = "exit status %d" % rc
    m = re.search(r"ERROR: AddressSanitizer: ([\w-]+)", err)
    if m:
        how += ", AddressSanitizer: " + m.group(1)
    return "crashed (%s)" % how


def _tail(path, keep=6):
    """The lines of the child's error output that tell most: the sanitizer's
    or the fault handler's report, else its last lines."""
    try:
        with open(path, "rb") as f:
            data = f.read()[-200000:].decode("utf-8", "replace")
    except OSError:
        return ""
    lines = [ln for ln in data.splitlines() if ln.strip()]
    for key in ("ERROR: AddressSanitizer", "Fatal Python error", "Timeout ("):
        for n, ln in enumerate(lines):
            if key in ln:
                return " | ".join(x.strip() for x in lines[n:n + keep])
    return " | ".join(x.strip() for x in lines[-keep:])


def format_run(run):
    """The module's findings, one line per callable, argument, outcome and
    text, with the hostile values that gave it."""
    head = "%s: %d callables, %d cases, %d findings (%.1f s)" % (
        run.module, len(run.callables), run.cases, len(run.findings), run.elapsed)
    groups = {}
    for f in run.findings:
        key = (f["callable"], f["argument"] or "-", f["outcome"], (f["text"] or "").strip()[:400])
        groups.setdefault(key, []).append(f["value"] or "-")
    lines = [head]
    for (callable_, arg, outcome, text), values in groups.items():
        lines.append("  %s | arg %s | %s | %s: %s" % (callable_, arg, ", ".join(values), outcome, text))
    for n in run.notes:
        lines.append("  note: " + n)
    return "\n".join(lines)


def sweep(modules=None, root=None, jobs=None, limit=10.0, out=None, echo=None, extra_paths=()):
    """Runs the sweep; returns the ModuleRun of each module, in order.
    With `extra_paths`, these go first on the path and `modules` are taken
    as given (modules outside the package)."""
    root = os.path.abspath(root or os.path.dirname(HERE))
    paths = list(extra_paths) + child_env.paths_for(root)
    names = list(modules) if extra_paths else discover(paths)
    if modules and not extra_paths:
        wanted = []
        for m in modules:
            hit = [n for n in names if n == m or n.endswith("." + m)]
            if not hit:
                raise SystemExit("hostile_sweep: no module %r" % m)
            wanted.extend(hit)
        names = wanted
    limit *= slow_factor()
    jobs = jobs or min(8, os.cpu_count() or 2)
    bundle_dir = None
    tmp = tempfile.mkdtemp(prefix="sweep-bundle-")
    try:
        if any(n in NEEDS_BUNDLE for n in names):
            bundle_dir = os.path.join(tmp, "trovex")
            subprocess.run([sys.executable, "-m", "sample_bundle", bundle_dir], env=_env_with(paths), check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
        runs = [ModuleRun(n, paths, limit, bundle_dir) for n in names]
        # Slow modules first, so that the pool ends together.
        order = sorted(runs, key=lambda r: r.module not in NEEDS_BUNDLE)
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            futures = {pool.submit(r.run): r for r in order}
            for fut in concurrent.futures.as_completed(futures):
                r = futures[fut]
                fut.result()
                text = format_run(r)
                if echo:
                    echo(text)
                if out:
                    os.makedirs(out, exist_ok=True)
                    with open(os.path.join(out, "sweep-%s.txt" % r.module.rsplit(".", 1)[-1]), "w") as f:
                        f.write(text + "\n")
        return runs
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


# Modules that read the sample data bundle (copied into each child's data
# folder); they take longest, and are started first.
NEEDS_BUNDLE = {"orvane.mod.stock.data.rapid_feed", "orvane.mod.stock.quest_api"}


# ---------------------------------------------------------------------------
# The child: builds the module's cases and runs them one by one.

class HostileError(Exception):
    """What the hostile object raises from every protocol method."""


def _refuse(*args, **kwargs):
    raise HostileError("refused by the hostile value")


class Hostile(object):
    """An object whose comparisons, truth, numbers, text, size, iteration
    and hash all raise."""
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _refuse
    __bool__ = __index__ = __int__ = __float__ = __complex__ = _refuse
    __str__ = __repr__ = __format__ = __bytes__ = __fspath__ = _refuse
    __len__ = __iter__ = __hash__ = __getitem__ = __contains__ = _refuse


class LyingList(list):
    """A list that claims far more items than it holds."""

    def __len__(self):
        return 1000


def _deep_list(depth=100000):
    x = []
    for _ in range(depth):
        x = [x]
    return x


def hostile_values():
    """(label, maker) pairs; each case gets a fresh value."""
    import decimal
    import pathlib
    import numpy as np
    import pandas as pd
    return [
        ("None", lambda: None),
        ("NaN", lambda: float("nan")),
        ("NaT", lambda: pd.NaT),
        ("np.int64(1)", lambda: np.int64(1)),
        ("np.float64(1.5)", lambda: np.float64(1.5)),
        ("np.bool_(True)", lambda: np.bool_(True)),
        ("Decimal('sNaN')", lambda: decimal.Decimal("sNaN")),
        ("raising object", Hostile),
        ("'yes'", lambda: "yes"),
        ("[]", lambda: []),
        ("[1]", lambda: [1]),
        ("{}", lambda: {}),
        ("2**64", lambda: 2 ** 64),
        ("-2**64-1", lambda: -2 ** 64 - 1),
        ("10**30", lambda: 10 ** 30),
        ("b'a\\0b'", lambda: b"a\0b"),
        ("'a\\0b'", lambda: "a\0b"),
        ("Path('..')", lambda: pathlib.Path("..")),
        ("list nested 100000 deep", _deep_list),
        ("list whose len lies", lambda: LyingList([1, 2])),
        ("[raising object]", lambda: [Hostile()]),
        ("{'x': raising object}", lambda: {"x": Hostile()}),
        ("0", lambda: 0),
        ("1", lambda: 1),
        ("-1", lambda: -1),
        ("1.5", lambda: 1.5),
        ("'x'", lambda: "x"),
        ("b'x'", lambda: b"x"),
        ("{'a': 1}", lambda: {"a": 1}),
        ("(1, 2)", lambda: (1, 2)),
    ]


# ---------------------------------------------------------------------------
# Re-entrant values: they answer as the plain value of their parameter
# would, but each time host code of theirs runs (a truth test, comparison,
# hash, conversion, text, size, iteration, attribute read or a call as a
# hook) they first shake every list, map, array and frame of the same call
# and the container they sit in: the items are replaced by equal new ones
# (the old ones freed unless something else holds them), a list's or map's
# storage and an array's buffer are given up and made anew.  A call that
# keeps a borrowed item or a data pointer across such a moment then uses
# freed memory, which the sanitizer, and often the allocator, reports.

class Strike(object):
    """The shaking shared by the re-entrant values of one case; armed once
    the case's arguments are made, disarmed when the case ends."""
    CAP = 64   # shakes per case: a call that asks again and again still ends

    def __init__(self):
        self.targets = []   # the containers shaken, held here
        self.ids = set()
        self.armed = False
        self.busy = False
        self.count = 0

    def add(self, obj):
        if id(obj) not in self.ids:
            self.ids.add(id(obj))
            self.targets.append(obj)
        return obj

    def own(self, value, depth=0):
        """A copy of an argument whose containers the case alone holds
        (registered for shaking), their items new objects; other values
        as they are."""
        import numpy as np
        import pandas as pd
        if isinstance(value, (ReValue, ReStr)) or depth > 3:
            return value
        if type(value) is dict:
            return self.add({self.fresh(k): self.own(v, depth + 1) for k, v in value.items()})
        if type(value) is list:
            return self.add([self.own(v, depth + 1) for v in value])
        if isinstance(value, np.ndarray):
            return self.add(value.copy()) if value.ndim else value
        if isinstance(value, pd.DataFrame):
            return self.add(value.copy())
        if type(value) is bytearray:
            return self.add(bytearray(value))
        return value if depth == 0 else self.fresh(value)

    def fresh(self, value):
        """An equal value that is a new object (the value itself when it is
        shaken in place or cannot be copied)."""
        import pickle
        if id(value) in self.ids:
            return value
        if isinstance(value, (ReValue, ReStr)):
            return value.renew()
        try:
            return pickle.loads(pickle.dumps(value, pickle.HIGHEST_PROTOCOL))
        except Exception:
            return value

    def __call__(self):
        if not self.armed or self.busy or self.count >= self.CAP:
            return
        self.busy = True
        self.count += 1
        try:
            for t in list(self.targets):
                try:
                    self._shake(t)
                except Exception:
                    pass
        finally:
            self.busy = False

    def _shake(self, t):
        import warnings
        import numpy as np
        if isinstance(t, dict):
            items = list(t.items())
            t.clear()
            for k, v in items:
                t[self.fresh(k)] = self.fresh(v)
        elif isinstance(t, list):
            items = t[:]
            t.clear()
            t.extend(self.fresh(v) for v in items)
        elif isinstance(t, np.ndarray):
            shape = t.shape
            t.resize(t.size * 4 + 4096, refcheck=False)   # a new buffer, then back to the old shape
            t.resize(shape, refcheck=False)
        elif isinstance(t, bytearray):
            data = bytes(t)
            t.clear()
            t.extend(data)
        else:  # a frame: each column a new array
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                for c in list(t.columns):
                    t[c] = t[c].to_numpy(copy=True)


ARMED = []   # the strikes of the running case


def _arm(strike):
    strike.armed = True
    ARMED.append(strike)


def _disarm():
    while ARMED:
        ARMED.pop().armed = False


def _rekey(value, strike):
    """What a re-entrant hook returns for what it was given: a map with
    re-entrant keys, a list of such maps; both shaken."""
    if type(value) is dict:
        return strike.add({ReStr.make(k, strike) if type(k) is str else k: v for k, v in value.items()})
    if type(value) is list:
        return strike.add([_rekey(v, strike) for v in value])
    return value


class ReValue(object):
    """A re-entrant value standing for its parameter's plain value."""

    def __init__(self, plain, strike):
        self._plain, self._strike = plain, strike

    def renew(self):
        return type(self)(self._plain, self._strike)

    def _p(self):
        self._strike()
        return self._plain

    def __bool__(self):
        return bool(self._p())

    def __index__(self):
        import operator
        return operator.index(self._p())

    def __int__(self):
        return int(self._p())

    def __float__(self):
        return float(self._p())

    def __str__(self):
        return str(self._p())

    def __repr__(self):
        return repr(self._p())

    def __format__(self, spec):
        return format(self._p(), spec)

    def __hash__(self):
        return hash(self._p())

    def __eq__(self, other):
        return self._p() == other

    def __ne__(self, other):
        return self._p() != other

    def __lt__(self, other):
        return self._p() < other

    def __le__(self, other):
        return self._p() <= other

    def __gt__(self, other):
        return self._p() > other

    def __ge__(self, other):
        return self._p() >= other

    def __add__(self, other):
        return self._p() + other

    def __radd__(self, other):
        return other + self._p()

    def __sub__(self, other):
        return self._p() - other

    def __rsub__(self, other):
        return other - self._p()

    def __getattr__(self, name):
        if name.startswith("__") or name in ("_plain", "_strike"):
            raise AttributeError(name)
        return getattr(self._p(), name)


class ReSeq(ReValue):
    """A re-entrant value standing for a sized plain value (only these
    show the sequence protocol, as a number that did would be read as a
    sequence)."""

    def __len__(self):
        return len(self._p())

    def __iter__(self):
        return iter(self._p())

    def __getitem__(self, key):
        return self._p()[key]

    def __contains__(self, item):
        return item in self._p()


class ReHook(ReValue):
    """A re-entrant hook: given rows (a map, a list of maps), it gives them
    back with re-entrant keys, and shakes them whenever those keys are
    hashed or compared."""

    def __call__(self, *args, **kwargs):
        self._strike()
        return _rekey(args[0], self._strike) if args else None


class ReStr(str):
    """A re-entrant text: equal to and hashed as its plain text."""

    @classmethod
    def make(cls, text, strike):
        s = cls(text)
        s._strike = strike
        return s

    def renew(self):
        return ReStr.make(str(self), self._strike)

    def __hash__(self):
        self._strike()
        return str.__hash__(self)

    def __eq__(self, other):
        self._strike()
        return str.__eq__(self, other)

    def __ne__(self, other):
        self._strike()
        return str.__ne__(self, other)

    def __str__(self):
        self._strike()
        return str.__str__(self)


def _re_value(plain, strike):
    if type(plain) is str:
        return ReStr.make(plain, strike)
    if callable(plain):
        return ReHook(plain, strike)
    return (ReSeq if hasattr(type(plain), "__len__") else ReValue)(plain, strike)


def _re_in_list(plain, strike):
    # The value in the list shows neither the text nor the sequence
    # protocol: NumPy's own conversion of a list keeps its items borrowed
    # while it reads their text and size.
    item = plain[0] if type(plain) in (list, tuple) and plain else plain
    return strike.add([strike.fresh(item), ReValue(item, strike), strike.fresh(item)])


def _re_values_map(plain, strike):
    return strike.add({strike.fresh(k): _re_value(v, strike) for k, v in plain.items()})


def _re_keys_map(plain, strike):
    return strike.add({ReStr.make(k, strike) if type(k) is str else k: strike.fresh(v) for k, v in plain.items()})


def reentrant_values():
    """(label, applies to the plain value, maker(plain, strike)) of the
    re-entrant values each parameter is given in turn."""
    is_map = lambda plain: type(plain) is dict and bool(plain)  # noqa: E731
    return [
        ("re-entrant value", lambda plain: True, _re_value),
        ("[x, re-entrant value, x]", lambda plain: True, _re_in_list),
        ("map of re-entrant values", is_map, _re_values_map),
        ("map with re-entrant keys", is_map, _re_keys_map),
    ]


UNKNOWN = object()   # a default the signature shows only as text


class Param(object):
    """A parameter: its name, kind (POS, ...), whether a call must give it,
    and its default (UNKNOWN when only its text is shown)."""
    __slots__ = ("name", "kind", "default", "required")

    def __init__(self, name, kind, default=UNKNOWN, required=True):
        self.name, self.kind, self.default = name, kind, default
        self.required = required and kind not in (VAR_POS, VAR_KW)


POS, POS_KW, VAR_POS, KW, KW_REQUIRED, VAR_KW = range(6)


def _split_top(text):
    parts, depth, cur, quote = [], 0, "", None
    for ch in text:
        if quote:
            cur += ch
            if ch == quote:
                quote = None
            continue
        if ch in "'\"":
            quote = ch
        elif ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
            continue
        cur += ch
    if cur.strip():
        parts.append(cur.strip())
    return parts


def _params_from_text(line, drop_self):
    """Parameters from a 'name(a: T, b: T = 0) -> R' line (the binder's
    docstrings) or a '($self, a, /, b=0)' text signature."""
    m = re.match(r"^\s*[\w.]*\((.*)\)\s*(->.*)?$", line)
    if not m:
        return None
    out, kw_only, saw_slash = [], False, False
    items = _split_top(m.group(1))
    if "/" in items:
        saw_slash = True
    before_slash = True
    for n, item in enumerate(items):
        if item == "/":
            before_slash = False
            continue
        if item == "*":
            kw_only = True
            continue
        name, _, default = item.partition("=")
        name = name.split(":")[0].strip()
        default = default.strip()
        if n == 0 and drop_self and name in ("self", "$self", "cls", "$cls", "$type", "$module"):
            continue
        name = name.lstrip("$")
        if name.startswith("**"):
            out.append(Param(name[2:], VAR_KW, required=False))
            continue
        if name.startswith("*"):
            out.append(Param(name[1:], VAR_POS, required=False))
            kw_only = True
            continue
        if default:
            import ast
            try:
                value = ast.literal_eval(default)
            except Exception:
                value = UNKNOWN
            kind = KW if kw_only else (POS if saw_slash and before_slash else POS_KW)
            out.append(Param(name, kind, value, required=False))
        else:
            kind = KW_REQUIRED if kw_only else (POS if saw_slash and before_slash else POS_KW)
            out.append(Param(name, kind))
    return out


def signature_of(fn, drop_self=True):
    """The parameters of a callable, or None when nothing tells them."""
    import inspect
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        sig = None
    if sig is not None:
        kinds = {inspect.Parameter.POSITIONAL_ONLY: POS, inspect.Parameter.POSITIONAL_OR_KEYWORD: POS_KW,
                 inspect.Parameter.VAR_POSITIONAL: VAR_POS, inspect.Parameter.KEYWORD_ONLY: KW,
                 inspect.Parameter.VAR_KEYWORD: VAR_KW}
        out = []
        for p in sig.parameters.values():
            kind = kinds[p.kind]
            if kind == KW and p.default is p.empty:
                kind = KW_REQUIRED
            if p.default is p.empty:
                out.append(Param(p.name, kind))
            else:
                out.append(Param(p.name, kind, p.default, required=False))
        return out
    texts = []
    ts = getattr(fn, "__text_signature__", None)
    if ts:
        texts.append("f" + ts)
    doc = getattr(fn, "__doc__", None)
    if isinstance(doc, str):
        lines = [ln.strip() for ln in doc.strip().splitlines()]
        if lines:
            texts.append(lines[0])
        for ln in lines:   # overloads: "1. name(...)"
            if re.match(r"^\d+\.\s", ln):
                texts.append(ln.split(".", 1)[1].strip())
                break
    ctor = ("__init__(", "init(", "__new__(")
    if isinstance(fn, type):
        for special in ("__new__", "__init__"):
            method = getattr(fn, special, None)
            sdoc = getattr(method, "__doc__", None)
            if isinstance(sdoc, str) and sdoc.strip().startswith(ctor):
                texts.insert(0, sdoc.strip().splitlines()[0])
            ts = getattr(getattr(method, "__func__", method), "__text_signature__", None)
            if ts and "*args, **kwargs" not in ts:
                texts.insert(0, "__init__" + ts)
    for t in texts:
        if "(*args, **kwargs)" in t and len(texts) > 1:
            continue
        name = getattr(fn, "__name__", "")
        if isinstance(fn, type) and not (t.startswith(ctor) or t.startswith(name + "(")):
            continue
        if not isinstance(fn, type) and name and not (t.startswith(name + "(") or t.startswith("f(")):
            continue
        got = _params_from_text(t, drop_self or t.startswith(ctor))
        if got is not None:
            return got
    return None


def _plain(name, ctx):
    """A plain value for a required parameter, by its name (and the name of
    the callable, where the name alone does not tell)."""
    key = name.lower()
    for pattern, pname, v in PLAIN_BY_CALLABLE:
        if pname in (key, "*") and re.search(pattern, ctx.callable):
            return v(ctx)
    if key in PLAIN:
        v = PLAIN[key]
        return v(ctx) if callable(v) else v
    for suffix, v in PLAIN_SUFFIX:
        if key.endswith(suffix):
            return v(ctx) if callable(v) else v
    return 1


def _date(ctx):
    import datetime
    return datetime.datetime(2021, 3, 5, 10, 0)


def _frame(ctx):
    import numpy as np
    import pandas as pd
    return pd.DataFrame({"a": np.arange(5.0), "b": np.arange(5.0) * 2},
                        index=pd.date_range("2021-03-01", periods=5))


def _const(kind, name):
    import trovex.const
    return getattr(getattr(trovex.const, kind), name)


def _array(rows):
    import numpy as np
    return np.array(rows)


def _path(ctx):
    return os.path.join(os.getcwd(), "plain-file")


def _bar():
    import pandas as pd
    return {"ticker": "000001", "trade_date": pd.Timestamp("2019-08-21 10:31"), "close": 10.5, "high": 10.6,
            "low": 10.1, "open": 10.2, "volume": 50.0, "turnover": 520.0}


def _last():
    return {"close": 10.0, "high_limit": 11.0, "order_book_id": "000001.XSHE", "volume": 200.0, "turnover_rate": 2.0,
            "is_paused": 0.0, "factor": 1.25, "is_st": 0.0, "avg_price": 9.9}


def _instrument():
    from orvane.mod.stock.model import Instrument
    return Instrument({"order_book_id": "600000.XSHG", "type": "CS", "market_hq": "SH", "symbol_hq": "600000",
                       "round_lot": 100, "listed_date": "1999-11-10", "de_listed_date": "2200-01-01"})


def _env(ctx):
    return ctx.environment()


PLAIN = {
    "order_book_id": "600000.XSHG", "symbol": "600000.XSHG", "instrument": (lambda ctx: _instrument()),
    "security": "600000.XSHG", "securities": ["600000.XSHG"], "symbol_list": ["600000.XSHG"],
    "inst_id_list": ["600000.XSHG"], "underlying_symbol": "RB", "market": "STOCK", "stock_market": "STOCK",
    "start_date": "2021-03-01", "end_date": "2021-03-05", "start_dt": "2021-03-01", "end_dt": "2021-03-05",
    "date": "2021-03-04", "dtstr": "20210304", "trade_date": _date, "dt": _date, "now": _date,
    "calendar_dt": _date, "trading_dt": _date, "date_obj": _date,
    "frequency": "1d", "fre_step": "1d", "fre": "1d", "freq": "1d", "field": "close", "fields": ["close"],
    "fq": "pre", "adjust_type": "pre", "adjust_orig": _date, "skip_suspended": False, "include_now": False,
    "n": 1, "count": 1, "bar_count": 1, "step": 1, "seq": 0, "quantity": 100, "amount": 100,
    "price": 10.0, "side": (lambda ctx: _const("SIDE", "BUY")),
    "position_effect": (lambda ctx: _const("POSITION_EFFECT", "OPEN")), "trade": (lambda ctx: ctx.trade()), "df": _frame, "frame": _frame, "data": {},
    "dic": {"a": 1}, "tuple_name": "T", "name": "x", "key": "x", "value": 1, "path": _path, "rootdir": _path,
    "query": "select 1", "text": "x", "s": "x", "msg": "x", "func": (lambda *a, **k: None),
    "f": (lambda *a, **k: None), "fn": (lambda *a, **k: None), "callback": (lambda *a, **k: None),
    "env": _env, "environment": _env, "dividers": (lambda ctx: _array([[10, 1.5], [20, 2.5], [30, 3.5]])),
    "minute_val": 15, "bar_val": 1, "offset": 0, "match_plus": False, "a": (lambda ctx: _array([[10, 1.5], [20, 2.5]])),
    "x": 20, "lo": 0, "hi": None, "clean_ty": "standardize",
    "iterator": iter([(1, 2)]), "dtype": "f8", "width": None, "record": (lambda ctx: _bar()),
    "last_data": (lambda ctx: _last()), "symbol_dict": (lambda ctx: _bar()), "last_symbol_dict": (lambda ctx: _bar()), "account": None, "positions": {}, "real_positions": {},
    "timeout": 1, "args": (), "kwargs": {}, "ip": "127.0.0.1", "port": 9, "host": "127.0.0.1",
    "broker_id": "x", "account_id": "x", "password": "x", "user_id": "0", "module_path": "json",
    "get": (lambda self: 1), "year": 2021, "month": 3, "day": 5,
    "sql": "select 1", "filename": _path, "values": ["info"], "is_limit": True, "start": _date, "end": _date,
    "trading_date": _date, "trading_dates": (lambda ctx: [_date(ctx)]), "target_time": _date, "recover_dt": None,
    "date_obj": 20210305103000, "instance": (lambda ctx: _Blank()), "result_dict": {}, "mode": "r",
    "token": "12345678", "code": "x", "event": (lambda ctx: ctx.event()),
}


def _dividers(dtype, columns=0):
    import numpy as np
    column = np.arange(10, 90, 10).astype(dtype)
    return lambda ctx: (np.stack([column, column * 0], axis=1) if columns else column).copy()


# (pattern of "module.callable", parameter, maker): the divider searches
# read one-dimensional int64 (_idx) or float64 (_fdx) arrays, their bridge
# the first column of two-dimensional ones, and passes the rest on.
PLAIN_BY_CALLABLE = [
    (r"^_daygrid_core\..*_idx$", "dividers", _dividers("int64")),
    (r"^_daygrid_core\..*_fdx$", "dividers", _dividers("float64")),
    (r"^_daygrid_bridge\..*_idx$", "dividers", _dividers("int64", 2)),
    (r"^_daygrid_bridge\..*_fdx$", "dividers", _dividers("float64", 2)),
    (r"^_daygrid_bridge\.", "args", lambda ctx: 15),
    # The live bar repairs read a bar's settlement price and the day's
    # previous-close function.
    (r"\._data_(future|option)_fix$", "symbol_dict", lambda ctx: dict(_bar(), settle=10.4)),
    (r"\._data_fix$", "last_data", lambda ctx: dict(_last(), pre_field_fn=lambda close: close)),
    # A state is restored from what the instance's own get_state gives.
    (r"\.set_state$", "*", lambda ctx: ctx.target.get_state() if hasattr(ctx.target, "get_state") else 1),
]


class _Blank(object):
    """A plain object (it takes attributes and weak references)."""
PLAIN_SUFFIX = [("_dt", _date), ("_date", "2021-03-04"), ("_path", _path), ("_id", "x"), ("_list", [])]


class _SettleSource(object):
    """The backtest data source as the positions ask it: settlement prices
    and the trading day before."""

    def get_settle_price(self, instrument, dt):
        return 3500.0

    def get_pre_settle_price(self, instrument, trade_date):
        return 3490.0

    def get_pre_trade_date(self, trading_dt):
        return trading_dt - datetime.timedelta(days=1)


class Context(object):
    """What the plain values share: a run environment of the engine's
    stand-ins (instruments of a stock, a futures contract and an option,
    margin rates, prices), made before the cases; a fill."""

    INSTRUMENTS = [
        dict(order_book_id="600000.XSHG", type="CS", symbol="浦江银行", round_lot=100, exchange="XSHG",
             listed_date="1999-11-10", de_listed_date="2200-01-01"),
        dict(order_book_id="RB2405", type="Future", contract_multiplier=10, underlying_symbol="RB",
             futures_variety_code="RB",
             exchange="SHFE", listed_date="2023-05-16", de_listed_date="2024-05-15"),
        dict(order_book_id="10004001.XSHG", type="option", contract_multiplier=100, option_type="C",
             strike_price=2.5, underlying_order_book_id="510050.XSHG", exchange="XSHG",
             expiry_date=datetime.datetime(2024, 1, 24, 15, 0)),
    ]

    def __init__(self):
        self.env = None
        self.callable = ""   # the callable being swept
        self.target = None   # the instance whose member it is

    def set_up(self):
        from orvane.mod.stock.model import Instrument
        from trovex.broker import Broker
        from trovex.data_proxy import DataProxy
        from trovex.environment import Environment
        from trovex.price_board import PriceBoard
        env = Environment(None)
        env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 3, 14, 50)
        env.data_proxy = DataProxy([Instrument(dict(i)) for i in self.INSTRUMENTS])
        env.broker = Broker({"RB2405": (0.1, 0.12), "10004001.XSHG": 0.1})
        env.price_board = PriceBoard({"600000.XSHG": 10.0, "RB2405": 3510.0}, {"10004001.XSHG": 0.28})
        env.data_source = _SettleSource()
        self.env = env

    def environment(self):
        return self.env

    def event(self):
        from trovex.events import EVENT, Event
        return Event(EVENT.TRADE, trade=self.trade(), account=None, order=None)

    def trade(self):
        from orvane.mod.stock.trade import Trade
        from trovex.const import POSITION_EFFECT, SIDE
        return Trade.__from_create__(1, 3510.0, 1, SIDE.BUY, POSITION_EFFECT.OPEN, "RB2405")


def _kind_store(ctx):
    from orvane.mod.kelvra.utils.kvbcolz import KvBcolz
    os.makedirs(os.path.join(KvBcolz.CACHE_PATH, "mtss"), exist_ok=True)
    return KvBcolz("mtss")


def _unconnected(module, name):
    """A maker of an instance whose __init__ (which connects) has not run:
    the members that work on data alone are swept; the others raise
    AttributeError."""
    def make(ctx):
        import importlib
        cls = getattr(importlib.import_module(module), name)
        return cls.__new__(cls)
    return make


def _data_source(ctx):
    # A process-wide object: made anew for each member, as a member such as
    # _init re-points the one there is.
    from orvane.mod.stock.data.rapid_feed import FastDataSource
    if hasattr(FastDataSource, "_instance"):
        del FastDataSource._instance
    return FastDataSource()


def _made(module, name, *args):
    import importlib
    return getattr(importlib.import_module("orvane.mod.stock.position_model." + module), name)(*args)


# Instances that plain arguments cannot make, by "module.Class": maker(ctx).
# The desktop-client session connects when made: refused here, and with a
# stand-in client its reads would wait for replies by design (no time-out).
FACTORIES = {
    "kvbcolz.KvBcolz": _kind_store,
    "rapid_feed.FastDataSource": _data_source,
    "futures_holding.FuturePosition": lambda ctx: _made("futures_holding", "FuturePosition", "RB2405"),
    "options_holding.OptionPosition": lambda ctx: _made("options_holding", "OptionPosition", "10004001.XSHG"),
    "trade.Trade": lambda ctx: ctx.trade(),
    "desk_channel.PelloraSession": _unconnected("orvane.mod.tradeapi.sdk.desk_channel", "PelloraSession"),
    "desk_client.PelloraClient": _unconnected("orvane.mod.tradeapi.sdk.desk_client", "PelloraClient"),
}
# Classes whose instance members are left out, and why.
SKIP_INSTANCE = {}


class Runner(object):
    def __init__(self, fd, start, skip, limit):
        self.fd, self.start, self.skip, self.limit = fd, start, skip, limit
        self.n = 0

    def send(self, **msg):
        data = (MARKER + json.dumps(msg) + "\n").encode("utf-8")
        while data:
            data = data[os.write(self.fd, data):]

    def case(self, desc, fn, setup=False):
        """Runs one case; returns (ok, result or exception), or None when
        it is skipped.  Setup cases (their results feed later cases) run
        again after a restart."""
        import faulthandler
        i = self.n
        self.n += 1
        if i in self.skip or (i < self.start and not setup):
            return None
        self.send(t="start", i=i, d=desc)
        faulthandler.dump_traceback_later(self.limit, exit=True)
        try:
            try:
                res = fn()
                ok = True
                if not setup:
                    res = None
            except BaseException as e:  # noqa: B902 -- everything a call raises is judged
                res, ok = e, False
        finally:
            faulthandler.cancel_dump_traceback_later()
            _disarm()
        found, text = (None, "") if ok else judge(res)
        self.send(t="end", i=i, finding=found, text=text)
        return ok, res

    def note(self, text):
        self.send(t="note", text=text)


def _text(e):
    try:
        return "%s: %s" % (type(e).__name__, str(e).splitlines()[0] if str(e) else "")
    except BaseException:
        return type(e).__name__


def judge(exc):
    """(finding kind, text) for an exception that gives the binder away."""
    seen = set()
    e = exc
    while e is not None and id(e) not in seen:
        seen.add(id(e))
        try:
            full = str(e)
        except BaseException:
            full = ""
        if isinstance(e, SystemError):
            return "SystemError" + ("" if e is exc else " (chained)"), _text(e)
        for w in BINDER_WORDS:
            if w in full or w in type(e).__name__:
                return "binder text %r%s" % (w, "" if e is exc else " (chained)"), _text(e)
        e = e.__cause__ or e.__context__
    return None, _text(exc)


PARAMS = {}  # callable's name -> its parameters, as swept


def _missing_names(exc):
    """Names of the required parameters a 'missing ... argument(s)' error
    lists, in order."""
    if not isinstance(exc, TypeError):
        return None
    text = str(exc)
    m = re.search(r"missing \d+ required (?:positional )?arguments?: (.*)$", text)
    if m:
        return re.findall(r"'(\w+)'", m.group(1))
    m = re.search(r"missing required argument '(\w+)' \(pos \d+\)", text)
    return [m.group(1)] if m else None


def _own(obj, modname):
    mod = getattr(obj, "__module__", None)
    return mod == modname or (mod is None or mod not in sys.modules)


CALL_DUNDERS = {"__call__", "__getitem__", "__setitem__", "__delitem__", "__contains__", "__eq__",
                "__lt__", "__le__", "__gt__", "__ge__", "__ne__", "__setstate__", "__exit__",
                "__getattr__", "__setattr__", "__init_subclass__"}


def _arglists(params, ctx, hostile):
    """(argument name, value label, maker of (args, kwargs)) for every case
    of a callable with these parameters: all plain, none, one too many, then
    each parameter replaced by each hostile value."""
    def plain_call(sub_index=None, sub_value=None, extra=False, extra_kw=False):
        # Positionally while no parameter is left out, by keyword after.
        args, kwargs, gap = [], {}, False
        for n, p in enumerate(params):
            if p.kind in (VAR_POS, VAR_KW):
                continue
            if n != sub_index and not p.required:
                gap = True
                continue
            v = sub_value if n == sub_index else _plain(p.name, ctx)
            if p.kind in (KW, KW_REQUIRED) or (p.kind == POS_KW and gap):
                kwargs[p.name] = v
                continue
            for q in params[len(args):n]:  # positional-only ones left out before
                args.append(q.default if q.default is not UNKNOWN else _plain(q.name, ctx))
            args.append(v)
        if extra:
            args.append(sub_value)
        if extra_kw:
            kwargs["unexpected_keyword"] = sub_value
        return args, kwargs

    out = [("", "plain", lambda: plain_call()), ("", "no arguments", lambda: ([], {}))]
    has_var = any(p.kind == VAR_POS for p in params)
    if not has_var:
        out.append(("", "one argument too many", lambda: _too_many(params, ctx)))
    for n, p in enumerate(params):
        for label, make in hostile:
            if p.kind == VAR_POS:
                out.append(("*" + p.name, label, lambda make=make: plain_call(None, make(), extra=True)))
            elif p.kind == VAR_KW:
                out.append(("**" + p.name, label, lambda make=make: plain_call(None, make(), extra_kw=True)))
            else:
                out.append((p.name, label, lambda n=n, make=make: plain_call(n, make())))
    for n, p in enumerate(params):
        try:
            plain = _plain_of(p, ctx)
        except Exception:
            plain = None
        name = {VAR_POS: "*", VAR_KW: "**"}.get(p.kind, "") + p.name
        for label, applies, make in reentrant_values():
            if applies(plain):
                out.append((name, label, lambda n=n, p=p, make=make: _reentrant_call(plain_call, n, p, make, ctx)))
    return out


def _plain_of(p, ctx):
    """The value a plain call gives this parameter (1 for a * or **)."""
    if p.kind in (VAR_POS, VAR_KW) or p.required or p.default is UNKNOWN:
        return _plain(p.name, ctx)
    return p.default


def _reentrant_call(plain_call, n, p, make, ctx):
    """The plain call with parameter `n` given a re-entrant value that
    shakes the call's other containers (copies the case alone holds)."""
    token = object()
    if p.kind == VAR_POS:
        args, kwargs = plain_call(None, token, extra=True)
    elif p.kind == VAR_KW:
        args, kwargs = plain_call(None, token, extra_kw=True)
    else:
        args, kwargs = plain_call(n, token)
    strike = Strike()
    plain = strike.own(_plain_of(p, ctx))
    value = make(plain, strike)
    args = [value if a is token else strike.own(a) for a in args]
    kwargs = {k: value if v is token else strike.own(v) for k, v in kwargs.items()}
    _arm(strike)
    return args, kwargs


def _too_many(params, ctx):
    args = []
    for p in params:
        if p.kind in (POS, POS_KW):
            args.append(_plain(p.name, ctx) if p.required or p.default is UNKNOWN else p.default)
    return args + [1], {}


def child_main(modname, start, skip, fd, limit):
    import faulthandler
    import importlib
    import inspect
    import threading
    faulthandler.enable()
    # The modules come from the swept worktree's path only.
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != HERE]
    runner = Runner(fd, start, skip, limit)
    ctx = Context()
    hostile = hostile_values()
    got = runner.case({"callable": "(import)", "argument": "", "value": ""},
                      lambda: importlib.import_module(modname), setup=True)
    if not got or not got[0]:
        runner.send(t="done")
        sys.stdout.flush()
        os._exit(0)
    module = got[1]
    runner.case({"callable": "(environment)", "argument": "", "value": ""}, ctx.set_up, setup=True)
    before = set(threading.enumerate())

    def sweep_callable(qual, fn_get, params):
        if params is None:
            params = probe(qual, fn_get)
        PARAMS[qual] = params
        ctx.callable = "%s.%s" % (modname.rsplit(".", 1)[-1], qual)
        for arg, label, make in _arglists(params, ctx, hostile):
            def call(make=make):
                args, kwargs = make()
                return fn_get()(*args, **kwargs)
            runner.case({"callable": qual, "argument": arg, "value": label}, call)

    def probe(qual, fn_get):
        """Arity by trial, for callables that show no signature."""
        for k in range(5):
            got = runner.case({"callable": qual, "argument": "", "value": "probe %d plain arguments" % k},
                              lambda k=k: fn_get()(*([1] * k)), setup=True)
            if got is None:
                continue
            ok, res = got
            missing = _missing_names(res) if k == 0 and not ok else None
            if missing:
                runner.note("%s shows no signature: parameters %s from its error" % (qual, ", ".join(missing)))
                return [Param(n, POS_KW) for n in missing]
            if ok or not (isinstance(res, TypeError) and re.search(
                    r"argument|positional|takes|given|missing|required", str(res))):
                runner.note("%s shows no signature: %d positional arguments by trial" % (qual, k))
                return [Param("arg%d" % i, POS) for i in range(k)]
        runner.note("%s shows no signature and no arity by trial: swept as one argument" % qual)
        return [Param("arg0", POS)]

    def make_instance(cls, key):
        if key in FACTORIES:
            return FACTORIES[key](ctx)
        import enum
        if isinstance(cls, type) and issubclass(cls, enum.Enum):
            return list(cls)[0]
        params = PARAMS.get(key.split(".", 1)[1]) or []
        args, kwargs = [], {}
        for p in params:
            if p.required:
                if p.kind in (POS, POS_KW):
                    args.append(_plain(p.name, ctx))
                else:
                    kwargs[p.name] = _plain(p.name, ctx)
        for _ in range(4):  # names from a 'missing argument' error, then again
            try:
                return cls(*args, **kwargs)
            except TypeError as e:
                missing = _missing_names(e)
                if not missing:
                    raise
                args += [_plain(n, ctx) for n in missing]
        return cls(*args, **kwargs)

    for name, obj in sorted(vars(module).items()):
        if name.startswith("__") or not callable(obj) or not _own(obj, modname):
            continue
        if isinstance(obj, type):
            sweep_class(runner, ctx, modname, name, obj, sweep_callable, make_instance)
        else:
            sweep_callable(name, lambda obj=obj: obj, signature_of(obj))
    left = [t.name for t in threading.enumerate() if t not in before and t.is_alive() and not t.daemon]
    if left:
        runner.note("non-daemon threads still running after the cases: %s" % ", ".join(sorted(left)[:10]))
    runner.send(t="done")
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


def sweep_class(runner, ctx, modname, qual, cls, sweep_callable, make_instance):
    sweep_callable(qual, lambda: cls, signature_of(cls))
    members = []
    seen = set()
    for klass in cls.__mro__:
        if klass is object or not _own(klass, modname):
            continue
        for m, raw in sorted(klass.__dict__.items()):
            if m in seen or (m.startswith("__") and m not in CALL_DUNDERS):
                continue
            seen.add(m)
            members.append((m, raw))
    key = "%s.%s" % (modname.rsplit(".", 1)[-1], qual)
    left_out = SKIP_INSTANCE.get(key)
    if left_out:
        runner.note("%s: instance members left out: %s" % (qual, left_out))
    for m, raw in members:
        mq = "%s.%s" % (qual, m)
        if isinstance(raw, (staticmethod, classmethod)):
            sweep_callable(mq, lambda m=m: getattr(cls, m), signature_of(getattr(cls, m)))
            continue
        is_prop = isinstance(raw, property) or type(raw).__name__ in ("getset_descriptor", "member_descriptor")
        if left_out or not (is_prop or callable(raw)):
            continue
        # A fresh instance for each member, made before its first case.
        got = runner.case({"callable": mq, "argument": "", "value": "make an instance"},
                          lambda: make_instance(cls, key), setup=True)
        if got is None or not got[0]:
            left_out = ("making one crashed or hung (a finding)" if got is None
                        else "no instance made with plain arguments (%s)" % _text(got[1]))
            runner.note("%s: instance members left out: %s" % (qual, left_out))
            continue
        target = got[1]
        if is_prop:
            runner.case({"callable": mq, "argument": "", "value": "get"}, lambda m=m: getattr(target, m))
            if not isinstance(raw, property) or raw.fset is not None:
                for label, make in hostile_values():
                    runner.case({"callable": mq, "argument": "(set)", "value": label},
                                lambda m=m, make=make: setattr(target, m, make()))
            continue
        try:
            bound = getattr(target, m)
        except Exception:
            continue
        params = signature_of(bound)
        if params and params[0].name == "self" and getattr(bound, "__self__", None) is target:
            params = params[1:]  # a text signature that names self even when bound
        ctx.target = target
        sweep_callable(mq, lambda m=m, target=target: getattr(target, m), params)
        ctx.target = None


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("modules", nargs="*")
    ap.add_argument("--root", help="worktree whose host/ and build/pkg are used")
    ap.add_argument("--out", help="folder for one sweep-<module>.txt per module")
    ap.add_argument("--jobs", type=int, help="children at once (default min(8, cores))")
    ap.add_argument("--limit", type=float, default=10.0, help="seconds per case (default 10)")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--start", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--skip", default="", help=argparse.SUPPRESS)
    ap.add_argument("--fd", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--list-modules", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.list_modules:
        print("\n".join(child_env.module_names()))
        return 0
    if args.child:
        child_main(args.child, args.start, {int(x) for x in args.skip.split(",") if x}, args.fd, args.limit)
        return 0
    t0 = time.time()
    runs = sweep(args.modules, args.root, args.jobs, args.limit, args.out, echo=print)
    total = sum(len(r.findings) for r in runs)
    print("== %d modules, %d callables, %d cases, %d findings in %.0f s" % (
        len(runs), sum(len(r.callables) for r in runs), sum(r.cases for r in runs), total, time.time() - t0))
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
