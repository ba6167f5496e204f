"""Bar chart of bench/peers.py results: queries/s and peak memory per library.

Three panels, one bar group per corpus and one bar per library: top-10
queries per second and top-1000 queries per second (log scale), and the peak
resident memory of the process during fit and queries (MiB). Rows run with
all cores are hatched; the title names the machine.

Run:  python bench/plot.py [--input bench/results/peers.json]
                           [--output bench/results/peers.png]
"""

import argparse
import json
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ALL_CORES = "/all-cores"
ORDER = ("rankvane", "rankvane-BM25L", "rankvane-BM25Plus", "rankvane-counts", "bm25s-numba",
         "bm25s-numpy", "rank_bm25", "tantivy", "pisa",
         "rankvane" + ALL_CORES, "bm25s-numba" + ALL_CORES)
LABELS = {"rankvane": "rankvane BM25", "rankvane-BM25L": "rankvane BM25L",
          "rankvane-BM25Plus": "rankvane BM25Plus",
          "rankvane-counts": "rankvane_ext BM25 (counts)",
          "bm25s-numba": "bm25s (numba)", "bm25s-numpy": "bm25s (numpy)",
          "rank_bm25": "rank_bm25 (BM25Okapi)",
          "tantivy": "tantivy (k1 1.2)", "pisa": "PISA (pyterrier-pisa)"}


def label(lib, cores):
    if lib.endswith(ALL_CORES):
        base = lib[:-len(ALL_CORES)]
        return "%s, %s threads" % (LABELS.get(base, base), cores)
    return LABELS.get(lib, lib)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--input",
                        default=os.path.join(HERE, "results", "peers.json"))
    parser.add_argument("--output",
                        default=os.path.join(HERE, "results", "peers.png"))
    args = parser.parse_args()

    with open(args.input) as fh:
        payload = json.load(fh)
    results = [r for r in payload["results"]
               if "error" not in r and "skipped" not in r]
    corpora = []
    for r in results:
        if r["corpus"] not in corpora:
            corpora.append(r["corpus"])
    present = {r["lib"] for r in results}
    libs = [l for l in ORDER if l in present]
    libs += sorted(present - set(libs))
    by = {(r["corpus"], r["lib"]): r for r in results}
    docs = {r["corpus"]: r["docs"] for r in results}

    machine = payload.get("machine", {})
    cores = machine.get("cpus", "all")
    panels = (("top10_qps", "top-10 queries/s (log)", True),
              ("top1000_qps", "top-1000 queries/s (log)", True),
              ("peak_mib", "peak memory of the process (MiB)", False))
    fig, axes = plt.subplots(1, 3, figsize=(18, 6.2))
    width = 0.8 / max(1, len(libs))
    colors = plt.get_cmap("tab10")
    bases = []
    for lib in libs:
        if lib.split("/")[0] not in bases:
            bases.append(lib.split("/")[0])
    for ax, (key, title, log) in zip(axes, panels):
        for j, lib in enumerate(libs):
            xs, ys = [], []
            for i, c in enumerate(corpora):
                v = by.get((c, lib), {}).get(key)
                if v:
                    xs.append(i + (j - (len(libs) - 1) / 2) * width)
                    ys.append(v)
            # A library's all-cores row keeps its colour, hatched.
            color = colors(bases.index(lib.split("/")[0]))
            ax.bar(xs, ys, width, label=label(lib, cores), color=color,
                   hatch="//" if lib.endswith(ALL_CORES) else None,
                   edgecolor="white" if lib.endswith(ALL_CORES) else None)
        ax.set_xticks(range(len(corpora)))
        ax.set_xticklabels(["%s\n%s docs" % (c, format(docs[c], ","))
                            for c in corpora])
        ax.set_title(title)
        if log:
            ax.set_yscale("log")
        ax.grid(axis="y", alpha=0.3)
    handles, names = axes[0].get_legend_handles_labels()
    fig.legend(handles, names, loc="lower center", ncol=5, fontsize=9)
    line = machine.get("line") or ", ".join(
        str(v) for v in (machine.get("cpu"), machine.get("cpus"),
                         machine.get("mem_gib")) if v is not None)
    fig.suptitle("rankvane vs BM25 libraries and engines, same tokens, one "
                 "thread unless hatched\nmachine: " + line)
    fig.tight_layout(rect=(0, 0.1, 1, 1))
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    fig.savefig(args.output, dpi=110)
    print("wrote", args.output)


if __name__ == "__main__":
    main()
