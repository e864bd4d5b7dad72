"""Reader of `.krin` geometry files."""

from krin.errors import KrinFormatError
from krin.geometry import VERSION as __version__
from krin.geometry import KrinGeometry

# Frozen: bodynodes imports krin.KrinGeometry when it initialises; the name stays here.
__all__ = ["KrinFormatError", "KrinGeometry", "__version__"]
