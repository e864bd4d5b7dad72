"""Reader of `.krin` geometry files."""

from krin.geometry import KrinFormatError, KrinGeometry

__all__ = ["KrinFormatError", "KrinGeometry"]
