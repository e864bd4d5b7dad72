#!/usr/bin/env python3
"""The README's Python examples as one script, in order, for mypy --strict.

doctest runs them in one namespace, so one module holds them all; an example
that shows an error (its output a traceback) is left out, since it is meant
to fail. Usage: scripts/readme_examples.py README.md OUT.py
"""
import doctest
import sys
from pathlib import Path


def example_source(readme: str) -> str:
    examples = doctest.DocTestParser().get_examples(readme)
    return "".join(e.source for e in examples if e.exc_msg is None)


if __name__ == "__main__":
    readme, out = map(Path, sys.argv[1:3])
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(example_source(readme.read_text()))
