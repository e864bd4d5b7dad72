"""Reading a `.krin` file laid out exactly as krinconv writes it, without YAML.

krinconv writes a fixed sequence of lines (`version: ...`, `geometry:`, the
two payload lines, `surfaces:` and one line per surface). A file in that
layout is read by slicing those lines and decoding each payload straight into
a numpy array. Anything else the scanner is not sure of (another layout, a
quoting style it does not take, a payload that does not decode) returns None,
and the caller reads the file as YAML, which gives the same result for every
file the scanner accepts and the detailed error for every file it does not.
"""

from __future__ import annotations

import re

import numpy as np
import yaml.nodes
import yaml.resolver

from krin import _base64

_resolver = yaml.resolver.Resolver()
_STR_TAG = "tag:yaml.org,2002:str"
_INDICATORS = frozenset("-?:,[]{}#&*!|>'\"%@`")
# libyaml takes a mapping key of at most 1024 characters; longer names go the YAML way.
_MAX_KEY = 1000
# The YAML reader's implicit types (null, bool, int, ...) by first character, as
# bytes patterns, to tell whether a payload's ASCII text reads as a string
# without making a string of it.
_IMPLICIT = {
    first.encode(): [re.compile(rx.pattern.encode(), rx.flags & ~re.UNICODE) for _, rx in resolvers]
    for first, resolvers in _resolver.yaml_implicit_resolvers.items() if first
}


def _plain(text: str) -> str | None:
    """`text` if a YAML reader takes it, written plain, as exactly that string."""
    if (not text or not text.isprintable() or text[0] in _INDICATORS or text[0] == " "
            or text[-1] in " :" or ": " in text or " #" in text):
        return None
    if _resolver.resolve(yaml.nodes.ScalarNode, text, (True, False)) != _STR_TAG:
        return None
    return text


def _scalar(raw: bytes) -> str | None:
    """The string a YAML reader makes of one plain or single-quoted scalar."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return None
    if text[:1] != "'":
        return _plain(text)
    inner = text[1:-1]
    if len(text) < 2 or text[-1] != "'" or "'" in inner.replace("''", "") or not inner.isprintable():
        return None
    return inner.replace("''", "'")


def _is(line: memoryview | None, text: bytes) -> bool:
    """Whether `line` is exactly `text`; a long line is not copied to tell."""
    return line is not None and len(line) == len(text) and line.tobytes() == text


def _payload(raw: memoryview, dtype: str, width: int) -> np.ndarray | None:
    """The records of one base64 payload, as a native-order (-1, width) array."""
    if _is(raw, b"''"):
        return np.empty((0, width), dtype=np.dtype(dtype).newbyteorder("="))
    n = len(raw)
    if n % 4 or n == 0:
        return None
    if any(rx.match(raw) for rx in _IMPLICIT.get(raw[:1].tobytes(), ())):
        return None  # a plain scalar that reads as a number, not as base64 text
    size = n // 4 * 3 - (raw[-1] == ord("=")) - (raw[-2] == ord("="))
    itemsize = np.dtype(dtype).itemsize * width
    if size % itemsize:
        return None
    records = np.empty((size // itemsize, width), dtype=dtype)
    if not _base64.decode_into(raw, records):
        return None
    return records.astype(records.dtype.newbyteorder("="), copy=False)


class _Lines:
    """The LF-ended lines of a byte string, as memoryviews without copies."""

    def __init__(self, data: bytes):
        self.data, self.view, self.pos = data, memoryview(data), 0

    def at_end(self) -> bool:
        return self.pos == len(self.data)

    def next(self) -> memoryview | None:
        end = self.data.find(b"\n", self.pos)
        if end < 0:
            return None
        line, self.pos = self.view[self.pos:end], end + 1
        return line

    def separator(self, line: memoryview) -> int:
        """Where the `: ` between a surface name and its payload begins in `line`, or -1."""
        start = self.pos - 1 - len(line)
        found = self.data.rfind(b": ", start, start + min(len(line), _MAX_KEY + 4))
        return found - start if found >= 0 else -1


def _entry(line: memoryview | None, key: bytes) -> memoryview | None:
    """The value of a `key: value` line, or None when the line is not one."""
    if line is None or not _is(line[:len(key)], key):
        return None
    return line[len(key):]


def scan(data: bytes) -> tuple[str, np.ndarray, np.ndarray, dict[str, np.ndarray]] | None:
    """(version, vertices, triangles, surfaces) of a file in krinconv's layout, else None."""
    lines = _Lines(data)
    version_text = _entry(lines.next(), b"version: ")
    if version_text is None or (version := _scalar(version_text.tobytes())) is None:
        return None
    if not _is(lines.next(), b"geometry:"):
        return None
    vertices_text = _entry(lines.next(), b"  vertices: ")
    triangles_text = _entry(lines.next(), b"  triangles: ")
    if vertices_text is None or triangles_text is None:
        return None
    vertices, triangles = _payload(vertices_text, "<f4", 3), _payload(triangles_text, "<u4", 3)
    if vertices is None or triangles is None:
        return None
    header = lines.next()
    if _is(header, b"surfaces: {}"):
        return (version, vertices, triangles, {}) if lines.at_end() else None
    if not _is(header, b"surfaces:"):
        return None
    surfaces: dict[str, np.ndarray] = {}
    if lines.at_end():
        return None  # `surfaces:` with nothing under it is a null, not a mapping
    while not lines.at_end():
        line = lines.next()
        if line is None or not _is(line[:2], b"  "):
            return None
        split = lines.separator(line)
        if split < 3:
            return None
        name = _scalar(line[2:split].tobytes())
        indices = _payload(line[split + 2:], "<u4", 1)
        if name is None or indices is None or name in surfaces:
            return None
        surfaces[name] = indices.reshape(-1)
    return version, vertices, triangles, surfaces
