"""Helpers shared by the benchmark scripts: child processes, memory, timing.

Memory figures come from /proc/self/status: VmRSS (current resident set) and
VmHWM (its high-water mark). After the corpus is built the high-water mark is
reset (writing 5 to /proc/self/clear_refs), so the peak seen afterwards belongs
to the library under test and not to corpus construction. ru_maxrss of the
whole child is reported as well.
"""

import json
import os
import resource
import subprocess
import sys
import time

# One thread everywhere, so that every library is measured on one core.
SINGLE_THREAD_ENV = {
    "OMP_NUM_THREADS": "1",
    "OPENBLAS_NUM_THREADS": "1",
    "MKL_NUM_THREADS": "1",
    "NUMEXPR_NUM_THREADS": "1",
    "NUMBA_NUM_THREADS": "1",
    "VECLIB_MAXIMUM_THREADS": "1",
}

RESULTS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                           "results")


def _status(key):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return None


def rss():
    """Current resident set size in bytes."""
    return _status("VmRSS")


def hwm():
    """Peak resident set size in bytes since the last reset_peak()."""
    return _status("VmHWM")


def reset_peak():
    """Restart the high-water mark; False when the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        return True
    except OSError:
        return False


def maxrss():
    """ru_maxrss of this process, in bytes (Linux reports KiB)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def mib(n):
    return None if n is None else n / 2**20


def timed(fn, min_total=1.0, max_reps=3):
    """Best wall time of fn() over up to max_reps runs; stops after min_total s.

    Returns (seconds, last result).
    """
    best = float("inf")
    spent = 0.0
    result = None
    for _ in range(max_reps):
        result = None
        t0 = time.perf_counter()
        result = fn()
        dt = time.perf_counter() - t0
        best = min(best, dt)
        spent += dt
        if spent >= min_total:
            break
    return best, result


def run_child(argv, timeout=3600, all_cores=False, python=None):
    """Run `python argv...` (this interpreter unless told); parse the JSON of
    its last line.

    One thread by default; with all_cores the thread-count variables are
    removed, so that every library sees its own default (all cores).
    """
    env = dict(os.environ)
    if all_cores:
        for key in SINGLE_THREAD_ENV:
            env.pop(key, None)
    else:
        env.update(SINGLE_THREAD_ENV)
    proc = subprocess.run([python or sys.executable] + argv, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=timeout)
    lines = [l for l in proc.stdout.splitlines() if l.startswith("{")]
    if proc.returncode != 0 or not lines:
        tail = proc.stderr.strip().splitlines()[-5:]
        return {"error": "exit %d: %s" % (proc.returncode, " | ".join(tail))}
    return json.loads(lines[-1])


def emit(result):
    """Print a child's result as one JSON line on stdout."""
    sys.stdout.write(json.dumps(result) + "\n")
    sys.stdout.flush()


def write_json(name, payload):
    os.makedirs(RESULTS_DIR, exist_ok=True)
    path = os.path.join(RESULTS_DIR, name)
    with open(path, "w") as fh:
        json.dump(payload, fh, indent=1, sort_keys=False)
        fh.write("\n")
    return path


def machine():
    info = {"python": sys.version.split()[0], "cpus": os.cpu_count(),
            "rankvane": module_stamp(),
            "load_avg": os.getloadavg()}
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        info["mem_gib"] = round(os.sysconf("SC_PAGE_SIZE")
                                * os.sysconf("SC_PHYS_PAGES") / 2**30, 1)
    except (ValueError, OSError):
        pass
    return info


def machine_line(info=None):
    """One line naming the machine: processor, cores, memory."""
    info = info or machine()
    parts = [info.get("cpu", "unknown processor"),
             "%s cores" % info.get("cpus", "?")]
    if info.get("mem_gib") is not None:
        parts.append("%s GiB" % info["mem_gib"])
    return ", ".join(parts)


def module_stamp():
    """Path and build time of the installed rankvane, to date the figures."""
    try:
        import importlib.util

        spec = importlib.util.find_spec("rankvane")
        path = spec.origin
        return {"path": path, "built": time.strftime(
            "%Y-%m-%d %H:%M:%S", time.gmtime(os.path.getmtime(path)))}
    except (ImportError, AttributeError, OSError, TypeError):
        return None


def table(headers, rows):
    """Plain-text table, right-aligned numbers."""
    cells = [[_fmt(c) for c in row] for row in rows]
    widths = [max(len(h), *(len(r[i]) for r in cells)) if cells else len(h)
              for i, h in enumerate(headers)]
    out = ["  ".join(h.ljust(w) for h, w in zip(headers, widths))]
    out.append("  ".join("-" * w for w in widths))
    for r in cells:
        out.append("  ".join(c.rjust(w) if i else c.ljust(w)
                             for i, (c, w) in enumerate(zip(r, widths))))
    return "\n".join(out)


def _fmt(v):
    if v is None:
        return "-"
    if isinstance(v, float):
        if v != v:
            return "nan"
        a = abs(v)
        if a >= 1000:
            return "%.0f" % v
        if a >= 100:
            return "%.1f" % v
        if a >= 1:
            return "%.2f" % v
        return "%.3g" % v
    return str(v)


def run_libs(script, libs, child_args, data, headline):
    """Run `script --child LIB child_args...` once per library, each in its
    own process, and return their results in order; prints each library's
    `headline` figure (or its error) as it finishes."""
    results = []
    for lib in libs:
        argv = [os.path.abspath(script), "--child", lib] + [str(a) for a in child_args]
        if data:
            argv += ["--data", data]
        result = run_child(argv)
        result.setdefault("lib", lib)
        results.append(result)
        print(f"[{lib}: {result.get(headline, result.get('error'))}]", file=sys.stderr, flush=True)
    return results
