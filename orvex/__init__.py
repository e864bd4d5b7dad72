"""Geometry front end of the orvex flow solver."""

import importlib.metadata

# The distribution's version, whose one source is project(VERSION) in CMakeLists.txt.
__version__ = importlib.metadata.version("orvex")
