"""Python handles of the native 3-D block forest."""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex, final

import numpy as np
import numpy.typing as npt

MAX_LEVEL: int
"""Deepest level a block can have."""
FOREST_SLOTS: int
"""Forests that can live at the same time."""

@final
class PyForest:
    """A 3-D block forest: a grid of root blocks refined by halving with 2:1 balance."""

    def __init__(
        self,
        root_counts: Sequence[SupportsIndex],
        block_size: SupportsFloat,
        periodic: Sequence[bool | np.bool_] = (False, False, False),
        offset: Sequence[SupportsFloat] = (0.0, 0.0, 0.0),
        scale: Sequence[SupportsFloat] = (1.0, 1.0, 1.0),
    ) -> None:
        """Make a forest of root_counts root blocks of edge block_size."""
    def divide(self, block_idx: SupportsIndex) -> None:
        """Divide leaf block_idx into 8 children, balancing coarser neighbours first."""
    def find_block(self, pos: Sequence[SupportsFloat], lvl: SupportsIndex | None = None) -> PyBlock | None:
        """The leaf holding pos, or with lvl the block of exactly that level; None when none does."""
    def find_blocks(
        self, positions: npt.NDArray[np.float32], lvls: npt.NDArray[np.integer] | None = None
    ) -> npt.NDArray[np.int64]:
        """Row i: the index of the block find_block(positions[i]) or with lvls[i] gives, -1 for None."""
    def refine_to_surface(
        self,
        vertices: npt.NDArray[np.float32],
        triangles: npt.NDArray[np.uint32],
        level: SupportsIndex,
        margin: SupportsFloat = 0.0,
    ) -> int:
        """Divide, level by level below `level`, every leaf whose grown box touches a triangle."""
    def block_arrays(self) -> dict[str, np.ndarray]:
        """Every block's level, parent, first child and corner at once, by index."""
    def block(self, idx: SupportsIndex) -> PyBlock:
        """The block of index idx."""
    @property
    def n_blocks(self) -> int:
        """Number of blocks."""
    @property
    def max_lvl(self) -> int:
        """Deepest level made so far."""
    @property
    def block_size(self) -> float:
        """Edge of a root block."""
    @property
    def root_counts(self) -> tuple[int, int, int]:
        """Root blocks along x, y and z."""
    @property
    def periodic(self) -> tuple[bool, bool, bool]:
        """Whether the forest wraps around along x, y and z."""
    @property
    def offset(self) -> tuple[float, float, float]:
        """Physical position of the forest origin."""
    @property
    def scale(self) -> tuple[float, float, float]:
        """Physical length of one forest unit along each axis."""
    @property
    def runned_flags(self) -> npt.NDArray[np.bool_]:
        """Read-only is_runned of every block, by index."""
    @property
    def mem_indices(self) -> npt.NDArray[np.int64]:
        """Read-only mem_idx of every block, by index."""
    def forest_addr(self) -> int:
        """Address of the native forest record, valid while this object lives."""
    def to_obj(self, physical: bool | np.bool_ = False) -> str:
        """OBJ text of every block outline, in forest or physical units."""
    def set_runned(self, idx: SupportsIndex, flag: bool | np.bool_) -> None:
        """Whether block idx takes part in the simulation (default: it does)."""
    def set_mem_idx(self, idx: SupportsIndex, value: SupportsIndex) -> None:
        """Memory index of block idx (default: idx)."""
    def __getstate__(self) -> tuple[object, ...]:
        """Frame, divisions in order, flags and memory indices: what a copy rebuilds."""
    def __setstate__(self, state: tuple[object, ...], /) -> None: ...

@final
class PyBlock:
    """A block of a PyForest, named by its index; valid across divisions."""

    @property
    def idx(self) -> int:
        """Index in the forest."""
    @property
    def lvl(self) -> int:
        """Refinement level; 0 for a root block."""
    @property
    def parent(self) -> PyBlock | None:
        """The parent block, or None for a root block."""
    @property
    def children(self) -> tuple[PyBlock, ...]:
        """The 8 children in child order, or () for a leaf."""
    @property
    def pos(self) -> tuple[float, float, float]:
        """Minimum corner in root-block units."""
    @property
    def is_runned(self) -> bool:
        """Whether the block takes part in the simulation."""
    @property
    def mem_idx(self) -> int:
        """Memory index of the block."""
    def __getstate__(self) -> tuple[PyForest, int]: ...
    def __setstate__(self, state: tuple[PyForest, int], /) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
