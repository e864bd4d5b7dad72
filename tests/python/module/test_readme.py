"""The README's Python examples run as written, on the files the demo writes."""
import doctest
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]

pytest.importorskip("matplotlib")


def test_readme_examples_run_as_written(tmp_path, monkeypatch):
    demo = subprocess.run([sys.executable, "-X", "faulthandler", str(ROOT / "examples" / "demo.py"),
                           "--depth", "1", "--out", "out/demo"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert demo.returncode == 0, demo.stderr
    monkeypatch.chdir(tmp_path)
    result = doctest.testfile(str(ROOT / "README.md"), module_relative=False,
                              optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0
    assert result.failed == 0
