"""One version everywhere: the program, the installed distribution, the reader's default."""
import importlib.metadata

import numpy as np

from krin import KrinGeometry
from support import run


def test_program_distribution_and_format_versions_agree():
    version = importlib.metadata.version("orvex")
    assert run("--version").stdout == f"krinconv {version}\n"
    empty = KrinGeometry(np.zeros((0, 3)), np.zeros((0, 3)), {})
    assert empty.version == f"v{version}"
