"""A case file: the command's options in TOML, each under its long name with
dashes (`block-size = 16`, `no-pictures = true`, `domain = [0, 0, 0, 10, 4, 4]`),
INPUT as `input`. Paths are taken relative to the case file's folder."""

from __future__ import annotations

import argparse
import re
import tomllib
from collections.abc import Callable, Sequence
from pathlib import Path


class CaseError(ValueError):
    """A case file that cannot be used; the message names the file, the line and the key."""


def _line_of(text: str, key: str) -> int | None:
    """The line (from 1) on which `key` is given, as a key or a table header."""
    quoted = re.escape(key)
    pattern = re.compile(rf"""^\s*(?:(["']?){quoted}\1\s*=|\[+\s*(["']?){quoted}\2\s*\]+)""")
    for number, line in enumerate(text.splitlines(), 1):
        if pattern.match(line):
            return number
    return None


def _number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _convert(action: argparse.Action, value, folder: Path):
    """The option's value from a TOML value, checked as the command line checks
    it: a repeatable option's as a list of what the option takes once."""
    if action.nargs == 0:
        if not isinstance(value, bool):
            raise TypeError("must be true or false")
        return value
    if action.nargs in ("*", "+"):
        # INPUT: one path, or a list of them.
        return [_one(action, v, folder) for v in (value if isinstance(value, list) else [value])]
    if isinstance(action, argparse._AppendAction):
        if not isinstance(value, list):
            raise TypeError("must be a list (the option is repeatable)")
        return [_one(action, v, folder) for v in value]
    return _one(action, value, folder)


def _one(action: argparse.Action, value, folder: Path):
    parse: Callable = action.type or str  # type: ignore[assignment]
    kind = getattr(parse, "kind", None)
    if isinstance(action.nargs, int):
        if not (isinstance(value, list) and len(value) == action.nargs and all(map(_number, value))):
            raise TypeError(f"must be a list of {action.nargs} numbers")
        return [parse(str(v)) for v in value]
    if parse is Path:
        if not isinstance(value, str):
            raise TypeError("must be a string (a path)")
        return folder / value
    if kind is int and not (isinstance(value, int) and not isinstance(value, bool)):
        raise TypeError("must be an integer")
    if kind is float and not _number(value):
        raise TypeError("must be a number")
    if kind is None and not isinstance(value, str):
        raise TypeError("must be a string, as on the command line")
    return parse(str(value))


def read_case(path: Path, actions: list[argparse.Action], exclusive: Sequence[Sequence[str]]) -> dict:
    """The option values of the case file at `path` by destination, for the
    parser's `actions`; at most one of each group of `exclusive` destinations.
    Raises CaseError."""
    try:
        text = path.read_text(encoding="utf-8")
        document = tomllib.loads(text)
    except OSError as e:
        raise CaseError(f"cannot read the case file {path}: {e.strerror or e}") from None
    except (UnicodeDecodeError, tomllib.TOMLDecodeError) as e:
        raise CaseError(f"{path} is not a TOML file: {e}") from None

    def fail(key: str, why: str):
        line = _line_of(text, key)
        return CaseError(f"{path}{f', line {line}' if line else ''}: {why}")

    by_key = {a.dest.replace("_", "-"): a for a in actions if a.dest not in ("help", "config")}
    values = {}
    for key, value in document.items():
        action = by_key.get(key)
        if action is None:
            raise fail(key, f"unknown key {key!r} (options go by their long name with dashes)")
        try:
            values[action.dest] = _convert(action, value, path.parent)
        except (TypeError, argparse.ArgumentTypeError) as e:
            raise fail(key, f"{key} {e}") from None
    for group in exclusive:
        given = [dest for dest in group if dest in values]
        if len(given) > 1:
            keys = [dest.replace("_", "-") for dest in given]
            raise fail(keys[-1], f"give {' or '.join(keys)}, not both")
    return values
