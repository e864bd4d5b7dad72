"""The YAML loader of the reader: safe types only, no anchors or aliases, no
repeated keys, bounded nesting.

A `.krin` file never needs anchors or aliases, and a chain of aliases in a
few hundred bytes stands for a value of gigabytes: they are refused as soon
as the parser meets them, before anything is built from them.
"""

from __future__ import annotations

import reprlib
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import yaml
from yaml.composer import Composer
from yaml.events import AliasEvent
from yaml.nodes import MappingNode, Node

from krin.errors import KrinFormatError

# The C parser makes a 40 MB base64 scalar a matter of a second, not a minute.
if TYPE_CHECKING:
    from yaml import SafeLoader as _BaseLoader
else:
    _BaseLoader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)

# A .krin document is three levels deep; anything far deeper is not one.
MAX_DEPTH = 32

_short = reprlib.Repr(maxstring=60, maxother=60, maxlist=4, maxdict=4, maxlevel=2)


def quote(value: object) -> str:
    """repr() of a value for a message, bounded in length and in work."""
    return _short.repr(value)


class StrictLoader(_BaseLoader):
    """Safe loader whose composer runs in Python over the parser's events, so
    that anchors, aliases and deep nesting are refused before composition."""

    # Composer's node building over our compose_node, in place of the C one.
    check_node = Composer.check_node
    get_node = Composer.get_node
    get_single_node = Composer.get_single_node
    compose_document = Composer.compose_document
    compose_scalar_node = Composer.compose_scalar_node
    compose_sequence_node = Composer.compose_sequence_node
    compose_mapping_node = Composer.compose_mapping_node

    def __init__(self, stream: Any) -> None:
        super().__init__(stream)
        self.anchors: dict[Any, Node] = {}
        self._depth = 0

    def compose_node(self, parent: Node | None, index: Any) -> Node | None:
        peek: Callable[[], Any] = self.peek_event  # unannotated in PyYAML's stubs
        event = peek()
        line = event.start_mark.line + 1
        if isinstance(event, AliasEvent):
            raise KrinFormatError(f"alias *{quote(event.anchor)[1:-1]} at line {line}: "
                                  "a .krin file has no anchors or aliases")
        if event.anchor is not None:
            raise KrinFormatError(f"anchor &{quote(event.anchor)[1:-1]} at line {line}: "
                                  "a .krin file has no anchors or aliases")
        if self._depth == MAX_DEPTH:
            raise KrinFormatError(f"nesting deeper than {MAX_DEPTH} levels at line {line}")
        self._depth += 1
        try:
            return Composer.compose_node(self, parent, index)
        finally:
            self._depth -= 1

    def construct_mapping(self, node: MappingNode, deep: bool = False) -> dict[Any, Any]:
        seen: set[Any] = set()
        for key_node, _ in node.value:
            key = self.construct_object(key_node, deep=True)
            line = key_node.start_mark.line + 1
            try:
                repeated = key in seen
            except TypeError:
                raise KrinFormatError(f"a {type(key).__name__} as a mapping key at line {line}") from None
            if repeated:
                raise KrinFormatError(f"repeated key {quote(key)} at line {line}")
            seen.add(key)
        return super().construct_mapping(node, deep=deep)
