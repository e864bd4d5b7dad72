"""krinconv against its I/O floor, admesh and assimp on two closed bodies, measured in one run.

    .venv/bin/python bench/converter/bench_krinconv.py [--krinconv PATH] [--runs N] [--scale S]

Generates a torus of 1,048,576 triangles and a finely tessellated vehicle body of
2,007,372 triangles (shared corners; half of them stored with their last two corners
swapped), warms the page cache, and times with hyperfine (medians):
  - the floor: krinconv_io_floor reads the STL in one piece and writes a file of the
    .krin's size with the same fdatasync, rename and folder sync;
  - krinconv; admesh --exact (exact joining only: the fair peer); admesh --exact -d;
    assimp export to OBJ.
Peak RSS comes from GNU time. Prints per body the medians, triangles per second,
ratios against krinconv and the floor; then krinconv on the text STL twin of the
torus in MB of text per second; then the kernel benchmarks built beside
krinconv. --scale S < 1 shrinks both bodies for a quick look.
"""
import argparse
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
import numpy as np  # noqa: E402
import sample_body  # noqa: E402

TARGET_RATE = 10e6      # input triangles per second on the vehicle body, end to end
TARGET_FLOOR = 3.0      # at most this many times the I/O floor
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


def peak_rss_bytes(command, cwd):
    result = subprocess.run(["/usr/bin/time", "-v", *command], cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{command[0]} failed:\n{result.stderr}")
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1)) * 1024


def bodies(scale):
    """Name -> (M, 3, 3) float32 corners of the two bodies."""
    around, tube = max(8, round(1024 * scale)), max(4, round(512 * scale))
    return {
        "torus": lambda: sample_body.torus((0.0, 0.0, 0.0), 2000.0, 500.0, around, tube),
        "vehicle body": lambda: sample_body.body(max(4, round(409 * scale))),
    }


def measure(name, make, krinconv, floor, work, runs):
    stl = work / "body.stl"
    corners = make()
    sample_body.write_stl(stl, corners, scramble=True)
    triangles, size = len(corners), stl.stat().st_size
    del corners
    subprocess.run([krinconv, "-f", "body.stl", "-o", "body.krin", "--overwrite"], cwd=work, check=True,
                   stdout=subprocess.DEVNULL)
    krin_size = (work / "body.krin").stat().st_size
    stl.read_bytes()  # warm page cache
    print(f"\n{name}: {triangles:,} triangles, STL {size / 1e6:.1f} MB, .krin {krin_size / 1e6:.1f} MB")

    commands = {
        "floor (read, write, sync)": [floor, "body.stl", str(krin_size), "floor.out"],
        "krinconv": [krinconv, "-f", "body.stl", "-o", "body.krin", "--overwrite"],
        FAIR_PEER: ["admesh", "--exact", "--write-off=body.off", "body.stl"],
        "admesh --exact -d (OFF)": ["admesh", "--exact", "--normal-directions", "--write-off=body.off", "body.stl"],
        "assimp export (OBJ)": ["assimp", "export", "body.stl", "body.obj"],
    }
    report = work / "hyperfine.json"
    subprocess.run(["hyperfine", "--warmup", "1", "--runs", str(runs), "--style", "basic",
                    "--export-json", str(report), *(f"{' '.join(c)} >/dev/null" for c in commands.values())],
                   cwd=work, check=True, stdout=subprocess.DEVNULL)
    medians = {n: run["median"] for n, run in zip(commands, json.loads(report.read_text())["results"])}
    memory = {n: peak_rss_bytes(command, work) for n, command in commands.items()}

    ours = medians["krinconv"]
    print(f"{'command':<27}{'median s':>10}{'Mtri/s':>9}{'x krinconv':>12}{'x floor':>9}{'peak RSS MB':>13}"
          f"{'RSS/STL':>9}")
    for n in commands:
        print(f"{n:<27}{medians[n]:>10.3f}{triangles / medians[n] / 1e6:>9.2f}{medians[n] / ours:>12.2f}"
              f"{medians[n] / medians['floor (read, write, sync)']:>9.2f}{memory[n] / 1e6:>13.1f}"
              f"{memory[n] / size:>9.2f}")
    floor_ratio = ours / medians["floor (read, write, sync)"]
    checks = [
        (f"{name}: {floor_ratio:.2f}x the I/O floor (target <= {TARGET_FLOOR:.0f})", floor_ratio <= TARGET_FLOOR),
        (f"{name}: {medians[FAIR_PEER] / ours:.2f}x faster than {FAIR_PEER} (target >= {TARGET_SPEEDUP:.0f})",
         medians[FAIR_PEER] / ours >= TARGET_SPEEDUP),
        (f"{name}: peak RSS {memory['krinconv'] / size:.2f}x the STL size (target <= {TARGET_MEMORY})",
         memory["krinconv"] / size <= TARGET_MEMORY),
    ]
    if name == "vehicle body":
        rate = triangles / ours
        checks.append((f"{name}: {rate / 1e6:.2f} M triangles/s (target >= {TARGET_RATE / 1e6:.0f})",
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
    parser.add_argument("--runs", type=int, default=5, help="timed runs per command")
    parser.add_argument("--scale", type=float, default=1.0, help="grid size factor of both bodies")
    parser.add_argument("--workdir", help="folder for the files (default: a temporary folder)")
    options = parser.parse_args()
    krinconv = find_built(options.krinconv, "krinconv")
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
        checks += measure(name, make, krinconv, floor, work, options.runs)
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
