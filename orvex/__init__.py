"""Geometry front end of the orvex flow solver."""


def __getattr__(name: str):
    # Looked up on first use, so that importing a subpackage reads no metadata.
    if name == "__version__":
        import importlib.metadata

        # The distribution's version, whose one source is project(VERSION) in CMakeLists.txt.
        return importlib.metadata.version("orvex")
    raise AttributeError(f"module 'orvex' has no attribute {name!r}")
