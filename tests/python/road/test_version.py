"""One version everywhere: the programs, the installed distribution, the packages, the reader's default."""
import importlib.metadata

import numpy as np

import krin
import orvex
from krin import KrinGeometry
from support import orvex_nodes, run


def test_program_distribution_and_format_versions_agree():
    version = importlib.metadata.version("orvex")
    assert run("--version").stdout == f"krinconv {version}\n"
    empty = KrinGeometry(np.zeros((0, 3)), np.zeros((0, 3)), {})
    assert empty.version == f"v{version}"
    assert orvex_nodes("--version").stdout == f"orvex-nodes {version}\n"
    assert orvex.__version__ == krin.__version__ == version
