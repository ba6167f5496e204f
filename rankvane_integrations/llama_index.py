"""rankvane as a LlamaIndex retriever."""

from typing import Any, Callable, Dict, Iterable, List, Optional

from llama_index.core.base.base_retriever import BaseRetriever
from llama_index.core.callbacks.base import CallbackManager
from llama_index.core.constants import DEFAULT_SIMILARITY_TOP_K
from llama_index.core.schema import BaseNode, MetadataMode, NodeWithScore, QueryBundle
from llama_index.core.vector_stores.types import (
    FilterCondition,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
)
from llama_index.core.vector_stores.utils import metadata_dict_to_node, node_to_metadata_dict

from ._collection import Collection

__all__ = ["RankvaneRetriever"]

# What each operator this retriever applies asks of a metadata value; a value
# that is absent (or None) passes only the negative ones, as in LlamaIndex's
# own in-memory stores.
_OPERATORS = {
    FilterOperator.EQ: lambda have, want: have == want,
    FilterOperator.NE: lambda have, want: have != want,
    FilterOperator.IN: lambda have, want: have in want,
    FilterOperator.NIN: lambda have, want: have not in want,
}
_CONDITIONS = {FilterCondition.AND: all, FilterCondition.OR: any}


def _predicate(filters: MetadataFilters) -> Callable[[dict], bool]:
    """A function of a node's metadata that holds where filters do. An
    operator or condition it cannot apply raises ValueError here, before any
    query runs."""
    condition = filters.condition or FilterCondition.AND
    if condition not in _CONDITIONS:
        raise ValueError(f"rankvane's retriever joins filters with AND or OR, not {condition.value!r}")
    join = _CONDITIONS[condition]
    parts = []
    for f in filters.filters:
        if isinstance(f, MetadataFilters):
            parts.append(_predicate(f))
            continue
        if not isinstance(f, MetadataFilter) or f.operator not in _OPERATORS:
            operator = getattr(getattr(f, "operator", None), "value", f)
            raise ValueError(f"rankvane's retriever applies the filter operators "
                             f"{', '.join(o.value for o in _OPERATORS)}, not {operator!r}")
        test, key, value = _OPERATORS[f.operator], f.key, f.value

        def part(metadata, test=test, key=key, value=value, negative=f.operator in
                 (FilterOperator.NE, FilterOperator.NIN)):
            have = metadata.get(key)
            return negative if have is None else test(have, value)

        parts.append(part)
    return lambda metadata: join(part(metadata) for part in parts)


def _content(node: BaseNode) -> str:
    # The text LlamaIndex's own BM25 retriever indexes: content with the
    # metadata it shows an embedding model.
    return node.get_content(metadata_mode=MetadataMode.EMBED)


class RankvaneRetriever(BaseRetriever):
    """A LlamaIndex retriever over a rankvane_ext model of the nodes' texts.

    retrieve(query) returns at most similarity_top_k NodeWithScores, best
    first, in the model's own top-n order; filters (MetadataFilters) exclude
    every node they do not hold for."""

    def __init__(
        self,
        collection: Collection,
        similarity_top_k: int = DEFAULT_SIMILARITY_TOP_K,
        filters: Optional[MetadataFilters] = None,
        callback_manager: Optional[CallbackManager] = None,
        verbose: bool = False,
    ) -> None:
        self._collection = collection
        self.similarity_top_k = similarity_top_k
        self.filters = filters
        if filters is not None:
            _predicate(filters)  # refuse what it cannot apply now, not at the first query
        super().__init__(callback_manager=callback_manager, verbose=verbose)

    @classmethod
    def from_defaults(
        cls,
        nodes: Optional[List[BaseNode]] = None,
        similarity_top_k: int = DEFAULT_SIMILARITY_TOP_K,
        filters: Optional[MetadataFilters] = None,
        model: str = "BM25",
        counts: bool = True,
        analyzer: Any = "english",
        model_params: Optional[Dict[str, Any]] = None,
        callback_manager: Optional[CallbackManager] = None,
        verbose: bool = False,
    ) -> "RankvaneRetriever":
        """Index nodes. model names a rankvane_ext class (TFIDF to BM25T),
        model_params its set_model parameters (BM25's k and b, for example);
        analyzer is an Analyzer, a language name, or a callable from a text to
        its tokens."""
        collection = Collection(model, counts=counts, analyzer=analyzer, model_params=model_params)
        retriever = cls(collection, similarity_top_k, filters, callback_manager, verbose)
        retriever.insert_nodes(nodes or [])
        return retriever

    def _retrieve(self, query_bundle: QueryBundle) -> List[NodeWithScore]:
        keep = None if self.filters is None else _predicate(self.filters)
        hits = self._collection.search(query_bundle.query_str, self.similarity_top_k, keep)
        return [NodeWithScore(node=metadata_dict_to_node(payload), score=score)
                for _, _, payload, score in hits]

    def insert_nodes(self, nodes: Iterable[BaseNode]) -> None:
        """Add nodes; their node_ids must be new."""
        nodes = list(nodes)
        self._collection.add([_content(node) for node in nodes], [node.node_id for node in nodes],
                             [node_to_metadata_dict(node) for node in nodes])

    def delete_nodes(self, node_ids: Iterable[str]) -> None:
        """Remove the nodes of these ids. An unknown id raises KeyError and
        nothing is deleted."""
        self._collection.delete(node_ids)

    @property
    def model(self):
        """The rankvane_ext model over the current nodes (None while there are none)."""
        return self._collection.model

    def persist(self, directory: str) -> None:
        """Write the model's index file and a JSON file of the nodes and
        settings into directory; no pickle. A callable analyzer is recorded by
        name only: from_persist_dir needs it again."""
        filters = None if self.filters is None else self.filters.model_dump(mode="json")
        self._collection.save(directory, "llama_index", {"similarity_top_k": self.similarity_top_k,
                                          "filters": filters})

    @classmethod
    def from_persist_dir(cls, directory: str, *,
                         analyzer: Optional[Callable[[str], List[str]]] = None,
                         **kwargs: Any) -> "RankvaneRetriever":
        """A retriever from a directory written by persist; analyzer= only for
        one saved with a callable analyzer, which must be passed again."""
        collection, settings = Collection.load(directory, "llama_index", analyzer)
        if settings.get("filters") is not None:
            settings["filters"] = MetadataFilters.model_validate(settings["filters"])
        return cls(collection, **{**settings, **kwargs})
