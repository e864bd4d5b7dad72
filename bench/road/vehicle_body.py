"""The benchmark vehicle: the sample vehicle at the resolution that gives it about N
triangles, as binary STL parts, triangles in the order a CAD tool writes them
(face patch after face patch, each in grid order, row by row).

    .venv/bin/python bench/road/vehicle_body.py OUTDIR [--triangles 10000000]

Its body is a rounded box of 12 r^2 triangles, its four wheels finely tessellated
tori of r^2 each, its two mirrors 12 (r/4)^2 each: about 17.5 r^2 in all, so
r = 756 gives 10,001,880. Nothing is stored: the parts are made each time.
"""
import argparse
import math
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
from sample_body import body_parts, write_stl  # noqa: E402

TRIANGLES_PER_RESOLUTION_SQUARED = 17.5


def resolution_for(n_triangles):
    """The sample vehicle's resolution whose triangles come nearest to n_triangles."""
    guess = round(math.sqrt(n_triangles / TRIANGLES_PER_RESOLUTION_SQUARED))
    candidates = range(max(2, guess - 4), guess + 5)
    return min(candidates, key=lambda r: abs(count(r) - n_triangles))


def count(resolution):
    tube, small = max(8, resolution // 2), max(4, resolution // 4)
    return 12 * resolution**2 + 4 * 4 * tube**2 + 2 * 12 * small**2


def write_vehicle(outdir, n_triangles, shuffle=None):
    """Writes OUTDIR/{part}.stl; returns the number of triangles written. With
    `shuffle`, a numpy Generator, each part's triangles in a random order."""
    outdir = Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    written = 0
    for name, corners in body_parts(resolution_for(n_triangles)).items():
        write_stl(outdir / f"{name}.stl", corners if shuffle is None else shuffle.permutation(corners))
        written += len(corners)
    return written


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("outdir", help="folder for the STL parts (created when missing)")
    parser.add_argument("--triangles", type=int, default=10_000_000, help="about how many triangles")
    args = parser.parse_args()
    if args.triangles < count(2):
        parser.error(f"--triangles must be at least {count(2)}")
    print(f"{write_vehicle(args.outdir, args.triangles)} triangles in {args.outdir}")


if __name__ == "__main__":
    main()
