"""krinconv against admesh and assimp on one large closed body, measured in one run.

    .venv/bin/python bench/converter/bench_krinconv.py [--krinconv PATH] [--resolution N] [--runs N]

Generates a finely tessellated closed body (12 * N^2 triangles, shared corners,
half of them stored with their last two corners swapped), warms the page cache,
times every command with hyperfine (medians) and measures peak RSS with GNU time.
Prints triangles per second, ratios against krinconv and memory against the STL size,
then runs the kernel benchmarks (base64, vertex index) built beside krinconv.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
import sample_body  # noqa: E402

TARGET_RATE = 5e6     # input triangles per second, end to end
TARGET_SPEEDUP = 5.0  # against the fastest peer
TARGET_MEMORY = 2.5   # peak RSS against the STL file size


def find_krinconv(given):
    candidates = [given] if given else [ROOT / "build/native/converter/krinconv", ROOT / "build/conv/converter/krinconv",
                                         Path(sys.executable).parent / "krinconv", shutil.which("krinconv")]
    for candidate in candidates:
        if candidate and Path(candidate).is_file():
            return str(Path(candidate).resolve())
    sys.exit("krinconv not found: build it (make build) or pass --krinconv")


def require(tool):
    if shutil.which(tool) is None:
        sys.exit(f"{tool} is missing: run scripts/bootstrap.sh --bench")


def peak_rss_bytes(command, cwd):
    result = subprocess.run(["/usr/bin/time", "-v", *command], cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{command[0]} failed:\n{result.stderr}")
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1)) * 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--krinconv", help="the binary to measure (default: the build, then PATH)")
    parser.add_argument("--resolution", type=int, default=409, help="grid cells per cube edge (409: 2.0M triangles)")
    parser.add_argument("--runs", type=int, default=5, help="timed runs per command")
    parser.add_argument("--workdir", help="folder for the files (default: a temporary folder)")
    options = parser.parse_args()
    krinconv = find_krinconv(options.krinconv)
    for tool in ("hyperfine", "admesh", "assimp"):
        require(tool)
    if not Path("/usr/bin/time").exists():
        sys.exit("GNU time (/usr/bin/time) is missing: run scripts/bootstrap.sh --bench")

    work = Path(options.workdir) if options.workdir else Path(tempfile.mkdtemp(prefix="krinconv-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    stl = work / "body.stl"
    corners = sample_body.body(options.resolution)
    sample_body.write_stl(stl, corners, scramble=True)
    triangles, size = len(corners), stl.stat().st_size
    del corners
    stl.read_bytes()  # warm page cache
    print(f"input: {stl} ({triangles:,} triangles, {size / 1e6:.1f} MB)")

    commands = {
        "krinconv": [krinconv, "-f", "body.stl", "-o", "body.krin", "--overwrite"],
        "admesh --exact -d (OFF)": ["admesh", "--exact", "--normal-directions", "--write-off=body.off", "body.stl"],
        "admesh default (OFF)": ["admesh", "--write-off=body.off", "body.stl"],
        "assimp export (OBJ)": ["assimp", "export", "body.stl", "body.obj"],
    }
    report = work / "hyperfine.json"
    subprocess.run(["hyperfine", "--warmup", "1", "--runs", str(options.runs), "--style", "basic",
                    "--export-json", str(report), *(f"{' '.join(c)} >/dev/null" for c in commands.values())],
                   cwd=work, check=True, stdout=subprocess.DEVNULL)
    medians = {name: run["median"] for name, run in zip(commands, json.loads(report.read_text())["results"])}
    memory = {name: peak_rss_bytes(command, work) for name, command in commands.items()}

    ours = medians["krinconv"]
    print(f"\n{'command':<26}{'median s':>10}{'Mtri/s':>9}{'x krinconv':>12}{'peak RSS MB':>13}{'RSS/STL':>9}")
    for name in commands:
        print(f"{name:<26}{medians[name]:>10.3f}{triangles / medians[name] / 1e6:>9.2f}{medians[name] / ours:>12.2f}"
              f"{memory[name] / 1e6:>13.1f}{memory[name] / size:>9.2f}")

    rate = triangles / ours
    fastest_peer = min(value for name, value in medians.items() if name != "krinconv")
    checks = [
        (f"rate {rate / 1e6:.2f} M triangles/s (target >= {TARGET_RATE / 1e6:.0f})", rate >= TARGET_RATE),
        (f"speed-up {fastest_peer / ours:.2f}x over the fastest peer (target >= {TARGET_SPEEDUP:.0f})",
         fastest_peer / ours >= TARGET_SPEEDUP),
        (f"peak RSS {memory['krinconv'] / size:.2f}x the STL size (target <= {TARGET_MEMORY})",
         memory["krinconv"] / size <= TARGET_MEMORY),
    ]
    print()
    for text, met in checks:
        print(f"{'met' if met else 'MISSED'}: {text}")
    if not options.workdir:
        shutil.rmtree(work)

    # The kernels against the libraries they replace, from the same build.
    kernels = Path(krinconv).parents[1] / "bench" / "converter" / "krinconv_kernels_bench"
    print()
    if kernels.is_file():
        subprocess.run([str(kernels)], check=True)
    else:
        print(f"kernel benchmarks not built ({kernels}): configure with -DORVEX_BENCH=ON and build "
              "krinconv_kernels_bench")


if __name__ == "__main__":
    main()
