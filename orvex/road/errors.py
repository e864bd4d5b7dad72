"""The road's error for input it cannot take."""


class RoadError(Exception):
    """The input cannot go down the road; the message says why, in the user's terms."""
