"""The command's road as one call from a script, with the command's own options,
defaults, checks and messages: the options become its command line."""

from __future__ import annotations

import argparse
import os
from collections.abc import Mapping, Sequence
from numbers import Integral, Real
from pathlib import Path

from orvex.road import cli
from orvex.road.errors import OptionError
from orvex.road.result import RoadResult

PathLike = str | os.PathLike[str]
# Given by run's own parameters, or not a part of the road.
_NOT_OPTIONS = {"help", "version", "input", "out"}


def run(input: PathLike | Sequence[PathLike], out: PathLike | None = None, **options: object) -> RoadResult:
    """orvex-nodes on `input` (a folder of STL files, STL files or a .krin
    file), in this process, writing its outputs into `out` when given.

    `options` are the command's long options with underscores for dashes
    (`block_size=16`), with its defaults; a flag takes True or False, a value
    a number or the command's text (`bands="6:2,5:6"`), a repeatable option a
    list of values (`refine_box=[(x0, y0, z0, x1, y1, z1, level)]`,
    `surface_level=["body=5"]` or a dict {"body": 5}), and None leaves an
    option out. A bad option raises OptionError (a ValueError) with the
    command's message; an input the road cannot take, RoadError."""
    inputs = [input] if isinstance(input, (str, os.PathLike)) else list(input)
    # The parser asks for --out; a run without it writes nothing.
    argv = [*_option_words(options), "--out", os.fspath(out) if out is not None else ".", "--",
            *(os.fspath(i) for i in inputs)]
    args = cli.parse_args(argv, raising=True)
    args.out = None if out is None else Path(out)
    result = cli.run(args, command=[cli.PROG, *argv])  # for run.json
    assert result is not None  # one process
    return result


def _option_words(options: dict[str, object]) -> list[str]:
    """`options` as command-line words, for the parser to check."""
    actions = {a.dest: a for a in cli.parser()._actions if a.dest not in _NOT_OPTIONS}
    words: list[str] = []
    for name, value in options.items():
        action = actions.get(name)
        if action is None:
            raise OptionError(name, "is not an option",
                              f"unknown option {name!r}; the options are {', '.join(sorted(actions))}")
        flag = max(action.option_strings, key=len)
        if value is None:
            continue
        if isinstance(action, argparse._StoreTrueAction):
            if not isinstance(value, bool):
                raise _refused(action, f"takes True or False, got {value!r}")
            words += [flag] if value else []
        elif isinstance(action, argparse._AppendAction):
            items = [f"{k}={v}" for k, v in value.items()] if isinstance(value, Mapping) else value
            if isinstance(items, str) or not isinstance(items, Sequence):
                raise _refused(action, f"takes a list of values, got {value!r}")
            for item in items:
                words += [flag, *_values(action, item)]
        else:
            words += [flag, *_values(action, value)]
    return words


def _refused(action: argparse.Action, reason: str) -> OptionError:
    """The error the parser would raise for the option of `action`."""
    return OptionError(action.dest, reason, f"argument {'/'.join(action.option_strings)}: {reason}")


def _values(action: argparse.Action, value: object) -> list[str]:
    """One occurrence's words: as many as the option takes from a sequence, or one."""
    if isinstance(action.nargs, int):
        if isinstance(value, str) or not isinstance(value, Sequence) or len(value) != action.nargs:
            raise _refused(action, f"takes {action.nargs} values, got {value!r}")
        return [_word(action, v) for v in value]
    return [_word(action, value)]


def _word(action: argparse.Action, value: object) -> str:
    """A number as the text it parses back from exactly, or the text or path given."""
    if isinstance(value, str):
        return value
    if isinstance(value, os.PathLike):
        return str(os.fspath(value))
    if isinstance(value, bool):
        raise _refused(action, f"takes a value, not {value!r}")
    if isinstance(value, Integral):
        return str(int(value))
    if isinstance(value, Real):
        return repr(float(value))
    raise _refused(action, f"takes a number or text, got {type(value).__name__} {value!r}")
