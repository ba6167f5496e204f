"""rankvane as a LangChain retriever."""

import uuid
from typing import Any, Callable, Dict, Iterable, List, Optional, Union

from langchain_core.callbacks import (
    AsyncCallbackManagerForRetrieverRun,
    CallbackManagerForRetrieverRun,
)
from langchain_core.documents import Document
from langchain_core.retrievers import BaseRetriever
from langchain_core.runnables.config import run_in_executor
from pydantic import ConfigDict, PrivateAttr

from ._collection import Collection

__all__ = ["RankvaneRetriever"]

_MISSING = object()


def _keep(filter):
    """A dict filter keeps documents whose metadata holds every key with an
    equal value; a callable one those it returns true for."""
    if filter is None:
        return None
    if callable(filter):
        return filter
    if isinstance(filter, dict):
        wanted = list(filter.items())
        return lambda metadata: all(metadata.get(key, _MISSING) == value for key, value in wanted)
    raise TypeError("filter must be a dict of metadata values or a callable on the metadata, "
                    f"not {type(filter).__name__}")


class RankvaneRetriever(BaseRetriever):
    """A LangChain retriever over a rankvane_ext model of the documents' texts.

    invoke(query, filter=None) returns at most k Documents, best first, in the
    model's own top-n order, with the score in metadata["score"]."""

    k: int = 4
    """The number of documents a query returns."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    _collection: Collection = PrivateAttr()

    def __init__(self, *, collection: Collection, **kwargs: Any):
        super().__init__(**kwargs)
        self._collection = collection

    @classmethod
    def from_texts(
        cls,
        texts: Iterable[str],
        metadatas: Optional[Iterable[dict]] = None,
        ids: Optional[Iterable[str]] = None,
        *,
        k: int = 4,
        model: str = "BM25",
        counts: bool = True,
        analyzer: Any = "english",
        model_params: Optional[Dict[str, Any]] = None,
        **kwargs: Any,
    ) -> "RankvaneRetriever":
        """Index texts. model names a rankvane_ext class (TFIDF to BM25T),
        model_params its set_model parameters (BM25's k and b, for example);
        analyzer is an Analyzer, a language name, or a callable from a text to
        its tokens. Ids default to fresh uuid4 strings."""
        texts = list(texts)
        metadatas = [{} for _ in texts] if metadatas is None else [dict(m) for m in metadatas]
        ids = [str(uuid.uuid4()) for _ in texts] if ids is None else list(ids)
        collection = Collection(model, counts=counts, analyzer=analyzer, model_params=model_params)
        collection.add(texts, ids, metadatas)
        return cls(collection=collection, k=k, **kwargs)

    @classmethod
    def from_documents(cls, documents: Iterable[Document], **kwargs: Any) -> "RankvaneRetriever":
        """Index Documents (their page_content, metadata and id); the keywords
        of from_texts."""
        documents = list(documents)
        return cls.from_texts([d.page_content for d in documents], [d.metadata for d in documents],
                              [d.id or str(uuid.uuid4()) for d in documents], **kwargs)

    def _get_relevant_documents(
        self,
        query: str,
        *,
        run_manager: CallbackManagerForRetrieverRun,
        filter: Union[Dict[str, Any], Callable[[dict], bool], None] = None,
    ) -> List[Document]:
        hits = self._collection.search(query, self.k, _keep(filter))
        return [Document(page_content=text, metadata={**metadata, "score": score}, id=doc_id)
                for doc_id, text, metadata, score in hits]

    async def _aget_relevant_documents(
        self,
        query: str,
        *,
        run_manager: AsyncCallbackManagerForRetrieverRun,
        filter: Union[Dict[str, Any], Callable[[dict], bool], None] = None,
    ) -> List[Document]:
        # The base class's executor call would drop the filter.
        return await run_in_executor(None, self._get_relevant_documents, query,
                                     run_manager=run_manager.get_sync(), filter=filter)

    def add_documents(self, documents: Iterable[Document], *,
                      ids: Optional[Iterable[str]] = None) -> List[str]:
        """Add Documents and return their ids: ids if given, else each
        Document's id, else a fresh uuid4 string."""
        documents = list(documents)
        if ids is None:
            ids = [d.id or str(uuid.uuid4()) for d in documents]
        ids = list(ids)
        self._collection.add([d.page_content for d in documents], ids,
                             [dict(d.metadata) for d in documents])
        return ids

    def delete(self, ids: Iterable[str]) -> None:
        """Remove the documents of these ids. An unknown id raises KeyError
        and nothing is deleted."""
        self._collection.delete(ids)

    @property
    def model(self):
        """The rankvane_ext model over the current documents (None while there are none)."""
        return self._collection.model

    def save(self, directory: str) -> None:
        """Write the model's index file and a JSON file of texts, ids,
        metadata and settings into directory; no pickle. Metadata must be
        JSON values. A callable analyzer is recorded by name only: load needs
        it again."""
        self._collection.save(directory, "langchain", {"k": self.k})

    @classmethod
    def load(cls, directory: str, *, analyzer: Optional[Callable[[str], List[str]]] = None,
             **kwargs: Any) -> "RankvaneRetriever":
        """A retriever from a directory written by save; analyzer= only for
        one saved with a callable analyzer, which must be passed again."""
        collection, settings = Collection.load(directory, "langchain", analyzer)
        return cls(collection=collection, **{**settings, **kwargs})
