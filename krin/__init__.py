"""Reader of `.krin` geometry files."""

from krin.errors import KrinFormatError
from krin.geometry import KrinGeometry

__all__ = ["KrinFormatError", "KrinGeometry"]
