# SPDX-License-Identifier: Apache-2.0
"""The chart of one run of bench/compare, drawn with gnuplot (Debian's
gnuplot-nox): round trips per second of each relay under each load, and the
latency case's p50 and p99, as two panels of one PNG.

It draws from the medians' table that bench/compare prints, either as the
run made it or as read back from a file that holds it (the first table
there, as in bench/last-run.txt), so that a chart drawn afterwards shows the
same figures:

    | case | metric | direct | tarnwick | ... | tarnwick/before |
    | latency 1x1 64B | p50 us | 56.0 | 70.2 | ... | 0.99x |

The relays are the columns between "metric" and the first ratio (a header
with a '/' in it); "-" is a figure that the run did not have.
"""
import re
import shutil
import subprocess

THROUGHPUT = "round trips/s"
LATENCY = ("p50 us", "p99 us")


def first_table(text):
    """The first Markdown table in the text, as its header and rows of
    cells; the comment lines above it, which describe the run; None when
    there is no table."""
    lines = text.split("\n")
    start = next((i for i, line in enumerate(lines) if line.lstrip().startswith("|")), None)
    if start is None:
        return None
    rows = []
    for line in lines[start:]:
        if not line.lstrip().startswith("|"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if all(re.fullmatch(r":?-+:?", c) for c in cells):  # a separator row
            continue
        rows.append(cells)
    notes = [line.lstrip("# ").strip() for line in lines[:start] if line.startswith("#")]
    return rows[0], rows[1:], notes


def relays(header):
    """The relays' columns, as (index, name)."""
    out = []
    for i, name in enumerate(header[2:], 2):
        if "/" in name:
            break
        out.append((i, name))
    return out


def number(cell):
    try:
        return float(cell.replace(",", "").rstrip("x"))
    except ValueError:
        return None


def subtitle(notes):
    """What the run was, in a few words, from the lines bench/compare prints
    above its table."""
    text = " ".join(notes)
    words = []
    cores = re.search(r"relay on cores? (\d+(?:,\d+)*)", text)
    if cores:
        n = len(cores.group(1).split(","))
        words.append(f"relay on {n} core{'s' if n != 1 else ''}")
    rounds = re.search(r"medians of (\d+) rounds? of ([\d.]+) s", text)
    if rounds:
        words.append(f"medians of {rounds.group(1)} round{'s' if rounds.group(1) != '1' else ''} "
                     f"of {rounds.group(2)} s")
    if "busy-polling" in text:
        words.append("echo target and load generator busy-polling")
    return ", ".join(words)


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def script(path, header, rows, note=""):
    """The gnuplot script of the chart, or None when the table has neither
    round trips nor latency."""
    columns = relays(header)
    n = len(columns)
    if not n:
        return None
    loads = [r for r in rows if len(r) > 1 and r[1] == THROUGHPUT]
    latency = [r for r in rows if len(r) > 1 and r[0].startswith("latency") and r[1] in LATENCY]
    if not loads and not latency:
        return None

    def block(name, table, scale, first, rest, text):
        # One line per cluster: its label's two lines, each relay's figure,
        # then the text over each relay's bar.
        lines = [f"${name} << EOD"]
        for r in table:
            cells = [r[i] if i < len(r) else "-" for i, _ in columns]
            figures = [number(c) for c in cells]
            lines.append(f"{quoted(first(r))} {quoted(rest(r))} "
                         + " ".join("-" if v is None else f"{v / scale:g}" for v in figures) + " "
                         + " ".join(quoted("" if v is None else text(c, v)) for c, v in zip(cells, figures)))
        lines.append("EOD")
        return lines

    gap = 1
    # Where gnuplot puts relay i's bar in a cluster of n with this gap.
    offset = [(i - (n - 1) / 2) / (n + gap) for i in range(n)]
    out = [f'set terminal pngcairo size {1200 + 80 * max(0, n - 3)},600 font ",11" noenhanced',
           f"set output {quoted(path)}",
           'set datafile missing "-"',
           "set style data histograms",
           f"set style histogram clustered gap {gap}",
           "set style fill solid 0.85 border -1",
           "set boxwidth 0.9 relative",
           "set yrange [0:*]",
           "set offsets 0, 0, graph 0.12, 0",
           "set grid ytics",
           "set key top right horizontal samplen 2 font \",10\"",
           "set xtics nomirror scale 0",
           "set ytics nomirror",
           "set bmargin 4",  # room for two lines of a load's name: both panels' axes level
           "set lmargin 10"]
    if loads:
        out += block("loads", loads, 1000, lambda r: r[0].split(" ", 1)[0],
                     lambda r: r[0].split(" ", 1)[1] if " " in r[0] else "", lambda c, v: f"{v / 1000:.0f}")
    if latency:  # each bar's figure as the table has it
        out += block("latency", latency, 1, lambda r: r[1].split()[0], lambda r: "", lambda c, v: c)
    title = "bench/compare: round trips and latency per relay" + (f" ({note})" if note else "")
    panels = [p for p in ("loads", "latency") if (loads if p == "loads" else latency)]
    out.append(f'set multiplot layout 1,{len(panels)} title {quoted(title)} font ",13"')
    width = {"loads": 0.6, "latency": 0.4} if len(panels) == 2 else {panels[0]: 1.0}
    left = 0.0
    for p in panels:
        out += [f"set origin {left:g},0", f"set size {width[p]:g},0.93"]
        left += width[p]
        clusters = len(loads if p == "loads" else latency)
        out.append(f"set xrange [-0.6:{clusters - 0.4:g}]")
        if p == "loads":
            out += ['set title "Round trips per second under each load (clients x in flight, payload)"',
                    'set ylabel "thousand round trips/s"',
                    "unset xlabel"]
            using = 'using {c}:xtic(strcol(1)."\\n".strcol(2))'
        else:
            if loads:  # the same colours as the loads' panel, whose key names them: none over these bars
                out.append("unset key")
            case = latency[0][0]
            shape = re.search(r"(\d+)x(\d+) (\d+)B", case)
            if shape and shape.group(1) == "1":
                case = f"1 client, {shape.group(2)} in flight, {shape.group(3)} B ({case})"
            out += [f"set title {quoted(f'Latency, {case}')}",
                    'set ylabel "round-trip time, µs"',
                    'set xlabel "percentile"']
            using = "using {c}:xtic(1)"
        plots = [f'${p} {using.format(c=j + 3)} title {quoted(name)} lt {j + 1}' for j, (_, name) in enumerate(columns)]
        plots += [f'${p} using ($0 + {offset[j]:.4f}):{j + 3}:(strcol({j + 3 + n})) with labels offset 0,0.7 '
                  f'font ",{9 if n <= 4 else 8}" notitle' for j in range(n)]
        out.append("plot " + ", \\\n     ".join(plots))
    out.append("unset multiplot")
    return "\n".join(out) + "\n"


def gnuplot_missing(install=None):
    """None when gnuplot can be run, after installing it with install (a
    function) if it was missing; else why not, in a few words."""
    if shutil.which("gnuplot"):
        return None
    if install:
        try:
            install()
        except (OSError, subprocess.SubprocessError) as e:
            said = [line for line in (getattr(e, "stderr", None) or "").splitlines() if line.strip()]
            return "gnuplot is missing and gnuplot-nox could not be installed: " + (said[-1] if said else str(e))
        if shutil.which("gnuplot"):
            return None
    return "gnuplot is missing" + (" after installing gnuplot-nox" if install else "")


def draw(path, header, rows, note=""):
    """Draws the chart into path; None when done, else why not, in one line."""
    text = script(path, header, rows, note)
    if text is None:
        return "the table has neither round trips per second nor latency to draw"
    try:  # gnuplot, when it cannot open its output, writes the PNG to its stdout instead
        with open(path, "wb"):
            pass
    except OSError as e:
        return f"cannot write {path}: {e.strerror}"
    try:
        done = subprocess.run(["gnuplot"], input=text, text=True, errors="replace", stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"gnuplot did not run: {e}"
    if done.returncode != 0:
        said = [line for line in done.stderr.splitlines() if line.strip()]
        return f"gnuplot failed ({done.returncode}): " + (said[-1] if said else "no message")
    return None
