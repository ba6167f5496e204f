# Type stub for the rankvane_ext extension module.
# Generated from the built module by tools/generate_stub.sh; do not edit by hand.
"""
Companion functions for rankvane models.
"""
from __future__ import annotations
import typing
import rankvane
__all__: list[str] = ['memory_usage']
def _topk_with_strategy(model: rankvane.Base, queries: list[list[str]], n: int, strategy: str) -> list[typing.Any]:
    """
    get_topk with the top-n strategy forced ('automatic', 'exhaustive', 'rank_ordered' or 'bound_and_refine'): per query (scores, indices), or None where the strategy does not apply. For tests.
    """
def memory_usage(model: rankvane.Base) -> int:
    """
    The bytes a model's tables and indexes hold, counted from its containers.
    """
