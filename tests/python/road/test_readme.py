"""The README's Python examples run as written, on the files the demo writes."""
import doctest

from support import ROOT


def test_readme_examples_run_as_written(demo_run, monkeypatch):
    monkeypatch.chdir(demo_run.cwd)
    result = doctest.testfile(str(ROOT / "README.md"), module_relative=False,
                              optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0
    assert result.failed == 0
