"""krinconv against its I/O floor, admesh and assimp on two closed bodies, each in two orders, measured in one run.

    .venv/bin/python bench/converter/bench_krinconv.py [--krinconv PATH] [--baseline PATH] [--runs N] [--scale S]
                                                       [--threads N] [--interleave ROUNDS]

Generates a torus of 1,048,576 triangles and a finely tessellated vehicle body of
2,007,372 triangles (shared corners; half of them stored with their last two corners
swapped, as some exporters do), each written twice: in the order a mesher writes it
(the two triangles of every quad together, rings and rows in order) and shuffled.
Warms the page cache and times with hyperfine (medians of the same number of runs on
both sides of every ratio):
  - the floor: krinconv_io_floor reads the STL in one piece and writes a file of the
    .krin's size in the blocks krinconv writes, with the same fdatasync, rename over the
    file of the run before and folder sync;
  - krinconv and, with --baseline, another build of it (an older one, kept aside) on the
    same files, its .krin checked byte for byte against krinconv's;
  - admesh --exact to OFF (exact joining only: the fair peer) and, beside it, admesh
    --exact without output (its read and join alone); assimp export to OBJ (in the mesher
    order only: a run takes seconds).
GNU time gives, from one more run of each command, the system time, the minor page
faults and the peak RSS. Prints per body and order the medians with their spread over
the runs (fastest and slowest), ratios of medians against krinconv and the floor; the
worse order's ratios are the ones held against the targets. --interleave R then runs the
floor, krinconv and the baseline one after the other in each of R rounds and prints
their medians (a drift of the machine's load falls on all three alike).
Then krinconv on the text STL twin of the torus in MB of text per second, and the
kernel benchmarks built beside krinconv. --scale S < 1 shrinks both bodies.
"""
import argparse
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
import numpy as np  # noqa: E402
import sample_body  # noqa: E402

TARGET_RATE = 10e6      # input triangles per second on the vehicle body, end to end
TARGET_FLOOR = 2.0      # at most this many times the I/O floor
TARGET_SPEEDUP = 10.0   # against admesh --exact
TARGET_MEMORY = 2.5     # peak RSS against the STL file size
TARGET_TEXT = 50e6      # bytes of text STL per second, end to end
FAIR_PEER = "admesh --exact (OFF)"


def find_built(given, name):
    candidates = [given] if given else [ROOT / "build/bench/converter" / name, ROOT / "build/native/converter" / name,
                                         Path(sys.executable).parent / name, shutil.which(name)]
    for candidate in candidates:
        if candidate and Path(candidate).is_file():
            return str(Path(candidate).resolve())
    sys.exit(f"{name} not found: build it (bench/run_all.py builds it) or pass --krinconv")


def require(tool):
    if shutil.which(tool) is None:
        sys.exit(f"{tool} is missing: run scripts/bootstrap.sh --bench")


def gnu_time(command, cwd):
    """(system seconds, minor page faults, peak RSS bytes) of one run."""
    result = subprocess.run(["/usr/bin/time", "-f", "%S %R %M", *command], cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, errors="replace")
    if result.returncode != 0:
        sys.exit(f"{command[0]} failed:\n{result.stderr}")
    system, faults, rss = result.stderr.strip().splitlines()[-1].split()
    return float(system), int(faults), int(rss) * 1024


def interleaved(commands, work, rounds):
    """Name -> median seconds, the commands run one after the other in every round (after one round of
    warm-up), so that a change of the machine's load falls on all of them alike."""
    times = {name: [] for name in commands}
    for round_ in range(rounds + 1):
        for name, command in commands.items():
            start = time.perf_counter()
            subprocess.run(command, cwd=work, check=True, stdout=subprocess.DEVNULL)
            if round_:
                times[name].append(time.perf_counter() - start)
    return {name: statistics.median(seconds) for name, seconds in times.items()}


def quads_together(corners, blocks):
    """The generators write each grid as all first triangles of its quads, then all second
    ones; a mesher writes the two triangles of a quad one after the other."""
    cells = len(corners) // (2 * blocks)
    return corners.reshape(blocks, 2, cells, 3, 3).transpose(0, 2, 1, 3, 4).reshape(-1, 3, 3)


def bodies(scale):
    """Name -> function giving (M, 3, 3) float32 corners in mesher order."""
    around, tube = max(8, round(1024 * scale)), max(4, round(512 * scale))
    return {
        "torus": lambda: quads_together(sample_body.torus((0.0, 0.0, 0.0), 2000.0, 500.0, around, tube), 1),
        "vehicle body": lambda: quads_together(sample_body.body(max(4, round(409 * scale))), 6),
    }


def orders(corners):
    """Order name -> the corners in that order."""
    yield "mesher order", corners
    yield "shuffled", corners[np.random.default_rng(1).permutation(len(corners))]


def measure(name, order, corners, krinconv, baseline, floor, work, runs, threads, rounds):
    stl = work / "body.stl"
    sample_body.write_stl(stl, corners, scramble=True)
    triangles, size = len(corners), stl.stat().st_size
    def conversion(binary, output):
        return [binary, "-f", "body.stl", "-o", output, "--overwrite", *(["--threads", str(threads)] if threads else [])]

    ours = conversion(krinconv, "body.krin")
    subprocess.run(ours, cwd=work, check=True, stdout=subprocess.DEVNULL)
    if baseline:
        subprocess.run(conversion(baseline, "baseline.krin"), cwd=work, check=True, stdout=subprocess.DEVNULL)
        if (work / "baseline.krin").read_bytes() != (work / "body.krin").read_bytes():
            sys.exit(f"{name}, {order}: the baseline writes another .krin than krinconv")
    krin_size = (work / "body.krin").stat().st_size
    stl.read_bytes()  # warm page cache
    print(f"\n{name}, {order}: {triangles:,} triangles, STL {size / 1e6:.1f} MB, .krin {krin_size / 1e6:.1f} MB")

    commands = {
        "floor (read, write, sync)": [floor, "body.stl", str(krin_size), "floor.out"],
        "krinconv": ours,
        **({"krinconv baseline": conversion(baseline, "baseline.krin")} if baseline else {}),
        FAIR_PEER: ["admesh", "--exact", "--write-off=body.off", "body.stl"],
        "admesh --exact, join only": ["admesh", "--exact", "body.stl"],
    }
    if order == "mesher order":
        commands["assimp export (OBJ)"] = ["assimp", "export", "body.stl", "body.obj"]
    report = work / "hyperfine.json"
    subprocess.run(["hyperfine", "--warmup", "1", "--runs", str(runs), "--style", "basic",
                    "--export-json", str(report), *(f"{' '.join(c)} >/dev/null" for c in commands.values())],
                   cwd=work, check=True, stdout=subprocess.DEVNULL)
    timed = dict(zip(commands, json.loads(report.read_text())["results"]))
    medians = {n: run["median"] for n, run in timed.items()}
    extra = {n: gnu_time(command, work) for n, command in commands.items()}

    mine, floor_time = medians["krinconv"], medians["floor (read, write, sync)"]
    print(f"{'command':<28}{'median s':>10}{'min–max s':>14}{'Mtri/s':>9}{'x krinconv':>12}{'x floor':>9}{'sys s':>8}"
          f"{'faults':>9}{'peak RSS MB':>13}{'RSS/STL':>9}")
    for n in commands:
        system, faults, rss = extra[n]
        spread = f"{timed[n]['min']:.3f}–{timed[n]['max']:.3f}"
        print(f"{n:<28}{medians[n]:>10.3f}{spread:>14}{triangles / medians[n] / 1e6:>9.2f}{medians[n] / mine:>12.2f}"
              f"{medians[n] / floor_time:>9.2f}{system:>8.2f}{faults:>9}{rss / 1e6:>13.1f}{rss / size:>9.2f}")
    if rounds:
        ours = ("floor (read, write, sync)", "krinconv", *(["krinconv baseline"] if baseline else []))
        alike = interleaved({n: commands[n] for n in ours}, work, rounds)
        print(f"interleaved, medians of {rounds} rounds: " + ", ".join(f"{n} {alike[n]:.3f} s" for n in ours)
              + f"; krinconv {alike['krinconv'] / alike[ours[0]]:.2f}x the floor")
    return {"floor": mine / floor_time, "speedup": medians[FAIR_PEER] / mine, "rss": extra["krinconv"][2] / size,
            "rate": triangles / mine}


def checks_of(name, results):
    """The worse order's figures against the targets."""
    floor = max(r["floor"] for r in results.values())
    speedup = min(r["speedup"] for r in results.values())
    rss = max(r["rss"] for r in results.values())
    checks = [
        (f"{name}: {floor:.2f}x the I/O floor, worse order (target <= {TARGET_FLOOR:.0f})", floor <= TARGET_FLOOR),
        (f"{name}: {speedup:.2f}x faster than {FAIR_PEER}, worse order (target >= {TARGET_SPEEDUP:.0f})",
         speedup >= TARGET_SPEEDUP),
        (f"{name}: peak RSS {rss:.2f}x the STL size (target <= {TARGET_MEMORY})", rss <= TARGET_MEMORY),
    ]
    if name == "vehicle body":
        rate = min(r["rate"] for r in results.values())
        checks.append((f"{name}: {rate / 1e6:.2f} M triangles/s, worse order (target >= {TARGET_RATE / 1e6:.0f})",
                       rate >= TARGET_RATE))
    return checks


def write_text_stl(path, corners):
    """The facets as text STL, numbers in %.9g (round-trip exact)."""
    normals = sample_body.facet_normals(corners).astype(np.float32)
    rows = np.concatenate([normals, corners.reshape(-1, 9)], axis=1).astype(np.float64).tolist()
    facet = ("facet normal {:.9g} {:.9g} {:.9g}\n outer loop\n  vertex {:.9g} {:.9g} {:.9g}\n"
             "  vertex {:.9g} {:.9g} {:.9g}\n  vertex {:.9g} {:.9g} {:.9g}\n endloop\nendfacet\n")
    with open(path, "w") as out:
        out.write("solid body\n")
        out.writelines(facet.format(*row) for row in rows)
        out.write("endsolid body\n")


def measure_text(make, krinconv, work, runs):
    """krinconv on the text twin of a body: bytes of text per second."""
    stl = work / "text.stl"
    corners = make()
    write_text_stl(stl, corners)
    size = stl.stat().st_size
    del corners
    stl.read_bytes()
    report = work / "hyperfine-text.json"
    subprocess.run(["hyperfine", "--warmup", "1", "--runs", str(runs), "--style", "basic", "--export-json",
                    str(report), f"{krinconv} -f text.stl -o text.krin --overwrite >/dev/null"],
                   cwd=work, check=True, stdout=subprocess.DEVNULL)
    median = json.loads(report.read_text())["results"][0]["median"]
    print(f"\ntext STL twin of the torus: {size / 1e6:.1f} MB, krinconv {median:.3f} s, {size / median / 1e6:.0f} MB/s")
    return [(f"text STL: {size / median / 1e6:.0f} MB/s (target >= {TARGET_TEXT / 1e6:.0f})",
             size / median >= TARGET_TEXT)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--krinconv", help="the binary to measure (default: the bench build, then PATH)")
    parser.add_argument("--baseline", help="another krinconv build measured beside it (before and after in one run)")
    parser.add_argument("--runs", type=int, default=3, help="timed runs per command, the same for every command")
    parser.add_argument("--interleave", type=int, default=0, metavar="ROUNDS",
                        help="also run the floor, krinconv and the baseline in turn, ROUNDS times")
    parser.add_argument("--threads", type=int, help="krinconv --threads (default: its own, every core)")
    parser.add_argument("--scale", type=float, default=1.0, help="grid size factor of both bodies")
    parser.add_argument("--workdir", help="folder for the files (default: a temporary folder)")
    options = parser.parse_args()
    krinconv = find_built(options.krinconv, "krinconv")
    baseline = str(Path(options.baseline).resolve()) if options.baseline else None
    floor = str(Path(krinconv).parents[1] / "bench" / "converter" / "krinconv_io_floor")
    if not Path(floor).is_file():
        sys.exit(f"{floor} not built: configure with -DORVEX_BENCH=ON and build krinconv_io_floor")
    for tool in ("hyperfine", "admesh", "assimp"):
        require(tool)
    if not Path("/usr/bin/time").exists():
        sys.exit("GNU time (/usr/bin/time) is missing: run scripts/bootstrap.sh --bench")

    work = Path(options.workdir) if options.workdir else Path(tempfile.mkdtemp(prefix="krinconv-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    checks = []
    for name, make in bodies(options.scale).items():
        results = {order: measure(name, order, corners, krinconv, baseline, floor, work, options.runs,
                                  options.threads, options.interleave)
                   for order, corners in orders(make())}
        checks += checks_of(name, results)
    checks += measure_text(bodies(options.scale)["torus"], krinconv, work, options.runs)
    print()
    for text, met in checks:
        print(f"{'met' if met else 'MISSED'}: {text}")
    if not options.workdir:
        shutil.rmtree(work)

    # The kernels against the libraries they replace, from the same build.
    kernels = Path(floor).parent / "krinconv_kernels_bench"
    print()
    if kernels.is_file():
        subprocess.run([str(kernels)], check=True)
    else:
        print(f"kernel benchmarks not built ({kernels}): build krinconv_kernels_bench")


if __name__ == "__main__":
    main()
