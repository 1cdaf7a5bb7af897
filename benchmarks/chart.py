"""PNG chart of a benchmark run: batch throughput by worker count per target
and vantrel's single-thread speed-up over Hugging Face tokenizers 1.x per
target and corpus, both on text seen once (the batch and stream sections).  Needs matplotlib (pip install matplotlib, or the bench extra)."""

import math

SERIES = (("vantrel", "vantrel encode_ordinary_batch", "tab:blue"),
          ("buffer", "vantrel encode_ordinary_to_buffer", "tab:orange"),
          ("count", "vantrel count_tokens_batch", "tab:purple"),
          ("hf1", "HF 1.x encode_batch", "tab:green"), ("tiktoken", "tiktoken encode_ordinary_batch", "tab:red"))


def _batch_panels(fig, grid, records):
    import matplotlib.lines
    targets = list(dict.fromkeys(r["target"] for r in records))
    cols = min(5, len(targets))
    inner = grid.subgridspec(math.ceil(len(targets) / cols), cols, hspace=0.45, wspace=0.3)
    for i, name in enumerate(targets):
        ax = fig.add_subplot(inner[i // cols, i % cols])
        mine = [r for r in records if r["target"] == name]
        for key, label, color in SERIES:
            points = [(r["workers"], r["mb_s"][key]) for r in mine if r["mb_s"].get(key)]
            if points:
                ax.plot(*zip(*points), marker="o", markersize=3, label=label, color=color)
        ax.set_title(name, fontsize=9)
        ax.set_xscale("log", base=2)
        ax.set_xticks([r["workers"] for r in mine], [str(r["workers"]) for r in mine], fontsize=7)
        ax.tick_params(axis="y", labelsize=7)
        if i % cols == 0:
            ax.set_ylabel("MB/s", fontsize=8)
    handles = [matplotlib.lines.Line2D([], [], color=c, marker="o", markersize=3, label=l) for _, l, c in SERIES]
    fig.legend(handles=handles, loc="lower center", bbox_to_anchor=(0.5, 0.95), fontsize=8, ncol=len(SERIES))


def _ratio_heatmap(ax, records):
    docs = [r for r in records if r["mode"] == "docs" and r.get("ratio", {}).get("hf1")]
    targets = list(dict.fromkeys(r["target"] for r in docs))
    corpora = list(dict.fromkeys(r["corpus"] for r in docs))
    grid = [[math.nan] * len(corpora) for _ in targets]
    for r in docs:
        grid[targets.index(r["target"])][corpora.index(r["corpus"])] = r["ratio"]["hf1"]
    image = ax.imshow(grid, cmap="YlGn", aspect="auto", vmin=0)
    for i, row in enumerate(grid):
        for j, v in enumerate(row):
            if not math.isnan(v):
                ax.text(j, i, "%.1f" % v, ha="center", va="center", fontsize=8)
    ax.set_xticks(range(len(corpora)), corpora, fontsize=8, rotation=20)
    ax.set_yticks(range(len(targets)), targets, fontsize=8)
    ax.set_title("single thread, ~4 KB documents each seen once: vantrel speed-up over HF tokenizers 1.x "
                 "compiled (x)", fontsize=10)
    ax.figure.colorbar(image, ax=ax)


def draw(results, path):
    """Write the chart of `results` (the run's JSON object) to `path`; returns
    a line saying what was done."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "chart skipped: matplotlib does not import (pip install matplotlib)"
    batch, single = results["sections"].get("batch"), results["sections"].get("stream")
    if not batch and not single:
        return "chart skipped: the run has no batch or stream section"
    batch_rows = math.ceil(len({r["target"] for r in batch}) / 5) if batch else 0
    fig = plt.figure(figsize=(14, 3.2 * batch_rows + (4 if single else 0)))
    panels = [p for p in (batch, single) if p]
    outer = fig.add_gridspec(len(panels), 1, height_ratios=[1.6 * batch_rows if batch else 1] + [1] * (len(panels) - 1),
                             hspace=0.35)
    if batch:
        _batch_panels(fig, outer[0], batch)
    if single:
        _ratio_heatmap(fig.add_subplot(outer[len(panels) - 1]), single)
    fig.suptitle("vantrel %s on %s, %s cores: batch MB/s by worker count, text seen once" % (
        results["machine"]["versions"]["vantrel"], results["machine"]["cpu"],
        results["machine"]["usable_cores"]), fontsize=11, y=1.03)
    fig.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(fig)
    return "chart: %s" % path
