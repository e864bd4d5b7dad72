"""Immersed-boundary nodes of a body on a block forest."""

# Frozen: these names, parameters and defaults are the solver's interface to the
# module (tests/python/bodynodes/test_stubs.py holds them to the runtime's).

import copy as copy
import ctypes as ctypes
from collections.abc import Sequence
from typing import Any, Self

import numpy as np
import pandas as pd

from krin import KrinGeometry as KrinGeometry
from orvex._zorvex.octree import PyBlock as PyBlock
from orvex._zorvex.octree import PyForest as PyForest

nodeIBM_dtype: np.dtype[np.void]
"""The 128-byte node record, each 3-vector one (3,) field."""
nodeIBM_flatten_dtype: np.dtype[np.void]
"""The node record with each 3-vector split into _x, _y and _z fields."""

class nodeIBM_ctype(ctypes.Structure):
    """The node record as a C structure."""

    global_idx: int
    pos: ctypes.Array[ctypes.c_float]
    normal: ctypes.Array[ctypes.c_float]
    area: float
    rho_interp: float
    u_friction: float
    pres_grad: float
    tdma_n_div: int
    tdma_y_plus: float
    visc_spread: float
    dirac_sum: float
    u_interp: ctypes.Array[ctypes.c_float]
    force: ctypes.Array[ctypes.c_float]
    delta_force: ctypes.Array[ctypes.c_float]
    u_target: ctypes.Array[ctypes.c_float]
    u_interp_ref: ctypes.Array[ctypes.c_float]
    lvl: int

def nodeIBM_arr2df(nodes_arr: np.ndarray) -> pd.DataFrame:
    """A DataFrame with one column per scalar of the flattened records."""

def _ptr_to_nodeIBM_array(ptr: int, length: int) -> np.ndarray:
    """A record array viewing length native node records at address ptr."""

class NoNodesError(IndexError):
    """A build that made no node: what it was given and why none resulted."""

class BodyIBMNodes:
    """The immersed-boundary nodes of one body, organised against a forest."""

    nodes: np.ndarray
    """The organised nodes: in running blocks, by memory index, global_idx = position."""
    nodes_block_idx: np.ndarray
    """The block index of every node, -1 where none (add_nodes_per_block_relations)."""
    nodes_per_block: dict[PyBlock, np.ndarray]
    """The records of every block that holds nodes (add_nodes_per_block_relations)."""
    nodes_per_lvl: dict[np.int8 | int, np.ndarray]
    """The records of every level present, ascending (add_nodes_per_lvl); the keys are
    np.int8, and a Python int finds the same entry."""

    def __init__(self, nodes: np.ndarray, forest: PyForest) -> None:
        """Keep nodes and organise them against forest."""
    def _organize_nodes(self, forest: PyForest) -> None:
        """Drop nodes outside running blocks, order by memory index and renumber."""
    @classmethod
    def from_geometry(
        cls,
        verts: np.ndarray,
        triangles: np.ndarray,
        forest: PyForest,
        min_area_lvl0: float,
        max_area_lvl0: float,
        ibm_limit_start: Sequence[float],
        ibm_limit_end: Sequence[float],
    ) -> Self:
        """Nodes of a triangle mesh on every level of forest, inside the limit box."""
    @classmethod
    def build_from_df(
        cls,
        df: pd.DataFrame,
        forest: PyForest,
        ibm_limit_start: Sequence[float],
        ibm_limit_end: Sequence[float],
    ) -> Self:
        """Nodes from a table of points, copied onto every running ancestor level."""
    def add_nodes_per_block_relations(self, forest: PyForest) -> None:
        """Set nodes_block_idx and nodes_per_block."""
    def add_nodes_per_lvl(self) -> None:
        """Set nodes_per_lvl."""
    def get_affected_blocks_arr(
        self, forest: PyForest, normal_factor: float, delta_dirac_size: float
    ) -> np.ndarray:
        """A uint8 mask over the forest's blocks: 1 where a node's kernel reaches."""

__test__: dict[str, Any]
