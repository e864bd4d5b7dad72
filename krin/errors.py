"""The reader's error."""


class KrinFormatError(ValueError):
    """The file is not a well-formed `.krin` document."""
