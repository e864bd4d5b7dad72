"""Every benchmark of the project, one after the other, each against its peers.

    .venv/bin/python bench/run_all.py [--only converter,forest,ibm,module,partitioned,road,memory,chunked]

Builds the native benchmark executables into build/bench (Release, with the
benchmark option on), then runs each benchmark; each prints its own figures and
ratios. Needs the peers that `scripts/bootstrap.sh --bench` installs and the
package installed into the running Python (`make install`).
"""
import argparse
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "bench"
PY = sys.executable

BENCHES = {
    "converter": [[PY, str(ROOT / "bench/converter/bench_krinconv.py"),
                   "--krinconv", str(BUILD / "converter/krinconv")]],
    "forest": [[str(BUILD / "bench/forest/forest_bench")],
               [PY, str(ROOT / "bench/forest/bench_surface.py"),
                "--surface-bench", str(BUILD / "bench/forest/surface_bench"),
                "--regions-bench", str(BUILD / "bench/forest/regions_bench")]],
    "ibm": [[str(BUILD / "bench/ibm/ibm_node_bench")]],
    "module": [[PY, str(ROOT / "bench/module/bench_bodynodes.py")]],
    "partitioned": [[PY, str(ROOT / "bench/road/bench_partitioned.py")]],
    "road": [[PY, str(ROOT / "bench/road/bench_road.py")], [PY, str(ROOT / "bench/road/bench_outputs.py")]],
    "memory": [[PY, str(ROOT / "bench/road/bench_memory.py")]],
    "chunked": [[PY, str(ROOT / "bench/road/bench_chunked.py")]],
}


def build():
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DORVEX_BENCH=ON", "-DORVEX_TESTS=OFF",
                    "-DORVEX_PYTHON=OFF"], check=True)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "krinconv", "krinconv_kernels_bench", "krinconv_io_floor",
                    "forest_bench", "surface_bench", "regions_bench",
                    "ibm_node_bench"], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default=",".join(BENCHES),
                        help="comma-separated subset of " + ", ".join(BENCHES))
    chosen = parser.parse_args().only.split(",")
    unknown = [name for name in chosen if name not in BENCHES]
    if unknown:
        parser.error("unknown benchmark: " + ", ".join(unknown))
    build()
    failed = []
    for name in chosen:
        print(f"\n===== {name} =====", flush=True)
        for command in BENCHES[name]:
            if subprocess.run(command).returncode != 0:
                failed.append(name)
    if failed:
        sys.exit("benchmarks that failed: " + ", ".join(failed))


if __name__ == "__main__":
    main()
