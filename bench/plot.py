"""Bar chart of bench/peers.py results: queries/s and peak memory per library.

Three panels, one bar group per corpus and one bar per library: top-10
queries per second and top-1000 queries per second (log scale), and the peak
resident memory of the process during fit and queries (MiB).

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
ORDER = ("rankvane", "rankvane-BM25L", "rankvane-BM25Plus", "bm25s-numba",
         "bm25s-numpy", "rank_bm25")
LABELS = {"rankvane": "rankvane BM25", "rankvane-BM25L": "rankvane BM25L",
          "rankvane-BM25Plus": "rankvane BM25Plus",
          "bm25s-numba": "bm25s (numba)", "bm25s-numpy": "bm25s (numpy)",
          "rank_bm25": "rank_bm25 (BM25Okapi)"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--input",
                        default=os.path.join(HERE, "results", "peers.json"))
    parser.add_argument("--output",
                        default=os.path.join(HERE, "results", "peers.png"))
    args = parser.parse_args()

    with open(args.input) as fh:
        payload = json.load(fh)
    results = [r for r in payload["results"] if "error" not in r]
    corpora = []
    for r in results:
        if r["corpus"] not in corpora:
            corpora.append(r["corpus"])
    present = {r["lib"] for r in results}
    libs = [l for l in ORDER if l in present]
    libs += sorted(present - set(libs))
    by = {(r["corpus"], r["lib"]): r for r in results}
    docs = {r["corpus"]: r["docs"] for r in results}

    panels = (("top10_qps", "top-10 queries/s (one thread, log)", True),
              ("top1000_qps", "top-1000 queries/s (one thread, log)", True),
              ("peak_mib", "peak memory of the process (MiB)", False))
    fig, axes = plt.subplots(1, 3, figsize=(16, 5))
    width = 0.8 / max(1, len(libs))
    colors = plt.get_cmap("tab10")
    for ax, (key, title, log) in zip(axes, panels):
        for j, lib in enumerate(libs):
            xs, ys = [], []
            for i, c in enumerate(corpora):
                v = by.get((c, lib), {}).get(key)
                if v:
                    xs.append(i + (j - (len(libs) - 1) / 2) * width)
                    ys.append(v)
            ax.bar(xs, ys, width, label=LABELS.get(lib, lib),
                   color=colors(j))
        ax.set_xticks(range(len(corpora)))
        ax.set_xticklabels(["%s\n%s docs" % (c, format(docs[c], ","))
                            for c in corpora])
        ax.set_title(title)
        if log:
            ax.set_yscale("log")
        ax.grid(axis="y", alpha=0.3)
    axes[0].legend(fontsize=8)
    cpu = payload.get("machine", {}).get("cpu", "")
    fig.suptitle("rankvane vs Python BM25 libraries, same tokens, one thread"
                 + (" - " + cpu if cpu else ""))
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    fig.savefig(args.output, dpi=110)
    print("wrote", args.output)


if __name__ == "__main__":
    main()
