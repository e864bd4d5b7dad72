"""The road's errors for input it cannot take."""


class RoadError(Exception):
    """The input cannot go down the road; the message says why, in the user's terms."""


class OptionError(ValueError):
    """An argument out of its range; `parameter` names it, `reason` says what it must be."""

    def __init__(self, parameter: str, reason: str) -> None:
        super().__init__(f"{parameter} {reason}")
        self.parameter = parameter
        self.reason = reason
