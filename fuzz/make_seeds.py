"""Writes the seed corpora of the fuzz targets (run once; the seeds are committed)."""
import random
import struct
from pathlib import Path

HERE = Path(__file__).parent / "corpus"


def stl(triangles, name=b"part", count=None):
    out = bytearray(name.ljust(80, b"\0"))
    out += struct.pack("<I", len(triangles) if count is None else count)
    for normal, *corners in triangles:
        out += struct.pack("<12fH", *normal, *[c for p in corners for c in p], 0)
    return bytes(out)


def converter_seeds():
    square = [((0, 0, 1), (0, 0, 0), (1, 0, 0), (1, 1, 0)), ((0, 0, 1), (0, 0, 0), (1, 1, 0), (0, 1, 0))]
    flipped = [((0, 0, -1), (0, 0, 0), (1, 0, 0), (0, 1, 0))]
    sliver = [((0, 0, 1), (0, 0, 0), (1e-6, 0, 0), (0, 1e-6, 0))]
    far = [((0, 0, 1), (3e4, 0, 0), (3e4 + 1, 0, 0), (3e4, 1, 0))]
    return {
        "square.stl": stl(square),
        "flipped.stl": stl(flipped, name=b"true"),
        "sliver.stl": stl(sliver + square, name=b"a: b"),
        "far.stl": stl(far, name="surface \u00e9".encode()),
        "empty.stl": stl([]),
        "short_count.stl": stl(square, count=3),
        "text.stl": b"solid part\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 1 0 0\n"
                    b"   vertex 1 1 0\n  endloop\n endfacet\nendsolid part\nSOLID b\nFACET NORMAL 0 0 -1\n"
                    b"OUTER LOOP\r\nVERTEX 0x1p0 2e0 +3\tVERTEX inf 0 0 VERTEX nan 1 1\nENDLOOP ENDFACET ENDSOLID\n",
    }


def random_seeds(n, size, seed):
    rng = random.Random(seed)
    return {f"random{i}": bytes(rng.randrange(256) for _ in range(size)) for i in range(n)}


def main():
    sets = {
        "converter": converter_seeds(),
        "forest": random_seeds(6, 256, 1),
        "ibm_nodes": random_seeds(6, 512, 2),
    }
    for folder, seeds in sets.items():
        (HERE / folder).mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (HERE / folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
