"""Fixtures shared by the Python tests."""
from dataclasses import dataclass
from pathlib import Path

import pytest

from support import run_demo


@dataclass(frozen=True)
class DemoRun:
    cwd: Path  # the folder the demo ran in
    out: Path  # its outputs, cwd / "out" / "demo"
    stdout: str


@pytest.fixture(scope="session")
def demo_run(tmp_path_factory):
    """One run of the demo at depth 2 with the default output folder, for the
    tests that only read what it wrote."""
    cwd = tmp_path_factory.mktemp("demo")
    done = run_demo("--depth", "2", cwd=cwd)
    assert done.returncode == 0, done.stderr
    return DemoRun(cwd, cwd / "out" / "demo", done.stdout)
