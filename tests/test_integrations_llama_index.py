"""rankvane_integrations.llama_index.RankvaneRetriever against the rankvane_ext
model it holds, with the real llama_index.core."""

import json
import pickle

import pytest

pytest.importorskip("llama_index.core")

from llama_index.core.schema import MetadataMode, TextNode  # noqa: E402
from llama_index.core.vector_stores.types import (  # noqa: E402
    FilterCondition,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
)

from rankvane_integrations.llama_index import RankvaneRetriever  # noqa: E402
from retriever_cases import (  # noqa: E402
    IDS, METADATAS, MODEL_CASES, QUERIES, TEXTS, expected_top, lowercase_split,
)

NODES = [TextNode(text=t, id_=i, metadata=m) for t, m, i in zip(TEXTS, METADATAS, IDS)]
# What the retriever indexes, as LlamaIndex's own BM25 retriever does: the
# content with the metadata an embedding model sees.
CONTENTS = [n.get_content(metadata_mode=MetadataMode.EMBED) for n in NODES]


def seen(results):
    return [(r.node.node_id, r.node.get_content(), r.node.metadata, repr(r.score)) for r in results]


def answers(retriever):
    return [seen(retriever.retrieve(q)) for q in QUERIES]


def test_defaults_follow_llama_index():
    retriever = RankvaneRetriever.from_defaults(nodes=NODES)
    assert retriever.similarity_top_k == 2
    assert len(retriever.retrieve("editor")) == 2


@pytest.mark.parametrize("model, counts, model_params, analyzer", MODEL_CASES)
def test_same_top_k_as_the_model(model, counts, model_params, analyzer):
    options = dict(model=model, counts=counts, model_params=model_params, analyzer=analyzer)
    retriever = RankvaneRetriever.from_defaults(nodes=NODES, similarity_top_k=3, **options)
    for query in QUERIES:
        got = retriever.retrieve(query)
        want = expected_top(CONTENTS, query, 3, **options)
        assert [r.node.node_id for r in got] == [IDS[p] for p, _ in want]
        assert repr([r.score for r in got]) == repr([s for _, s in want])
        assert [(r.node.get_content(), r.node.metadata) for r in got] == \
            [(TEXTS[p], METADATAS[p]) for p, _ in want]


def test_top_k_beyond_the_collection_gives_every_node():
    retriever = RankvaneRetriever.from_defaults(nodes=NODES[:3], similarity_top_k=10)
    assert [r.node.node_id for r in retriever.retrieve("editor")] == \
        [IDS[p] for p, _ in expected_top(CONTENTS[:3], "editor", 10)]
    assert RankvaneRetriever.from_defaults(nodes=[]).retrieve("editor") == []


def eq(key, value, operator=FilterOperator.EQ):
    return MetadataFilter(key=key, value=value, operator=operator)


@pytest.mark.parametrize("filters, allowed", [
    (MetadataFilters(filters=[eq("kind", "app")]), {0, 1, 5, 7}),
    (MetadataFilters(filters=[eq("kind", "lib"), eq("lang", "c")]), {3}),
    (MetadataFilters(filters=[eq("kind", "lib"), eq("lang", "c")], condition=FilterCondition.OR),
     {0, 2, 3, 4}),
    (MetadataFilters(filters=[eq("kind", "doc"), MetadataFilters(
        filters=[eq("kind", "app"), eq("lang", "python")])], condition=FilterCondition.OR), {5, 6}),
    (MetadataFilters(filters=[eq("lang", ["c", "rust"], FilterOperator.IN)]), {0, 3, 7}),
    # A missing or None value passes only the negative operators.
    (MetadataFilters(filters=[eq("lang", "c", FilterOperator.NE)]), {1, 2, 4, 5, 6, 7}),
    (MetadataFilters(filters=[eq("lang", ["c", "python"], FilterOperator.NIN)]), {1, 4, 6, 7}),
    (MetadataFilters(filters=[eq("kind", "none such")]), set()),
])
def test_filters_exclude(filters, allowed):
    retriever = RankvaneRetriever.from_defaults(nodes=NODES, similarity_top_k=3, filters=filters)
    for query in QUERIES:
        assert [r.node.node_id for r in retriever.retrieve(query)] == \
            [IDS[p] for p, _ in expected_top(CONTENTS, query, 3, allowed)]


@pytest.mark.parametrize("filters", [
    MetadataFilters(filters=[eq("lang", "c", FilterOperator.GT)]),
    MetadataFilters(filters=[eq("kind", "app"), MetadataFilters(
        filters=[eq("lang", "c", FilterOperator.TEXT_MATCH)])]),
    MetadataFilters(filters=[eq("kind", "app")], condition=FilterCondition.NOT),
])
def test_a_filter_it_cannot_apply_raises(filters):
    with pytest.raises(ValueError, match="rankvane's retriever"):
        RankvaneRetriever.from_defaults(nodes=NODES, filters=filters)
    retriever = RankvaneRetriever.from_defaults(nodes=NODES)
    retriever.filters = filters
    with pytest.raises(ValueError, match="rankvane's retriever"):
        retriever.retrieve("editor")


def test_insert_and_delete_equal_a_fresh_retriever():
    retriever = RankvaneRetriever.from_defaults(nodes=NODES[:5], similarity_top_k=4)
    retriever.insert_nodes(NODES[5:])
    assert answers(retriever) == answers(RankvaneRetriever.from_defaults(nodes=NODES, similarity_top_k=4))
    retriever.delete_nodes(["doc-1", "doc-6", "doc-0"])
    fresh = RankvaneRetriever.from_defaults(nodes=[NODES[p] for p in (2, 3, 4, 5, 7)], similarity_top_k=4)
    assert answers(retriever) == answers(fresh)


@pytest.mark.parametrize("change, error", [
    (lambda r: r.delete_nodes(["doc-2", "no such id"]), KeyError),
    (lambda r: r.insert_nodes([TextNode(text="new"), TextNode(text="dup", id_="doc-3")]), ValueError),
])
def test_a_refused_change_changes_nothing(change, error):
    retriever = RankvaneRetriever.from_defaults(nodes=NODES, similarity_top_k=len(NODES))
    before = answers(retriever)
    with pytest.raises(error):
        change(retriever)
    assert answers(retriever) == before


def test_persist_round_trip_without_pickle(tmp_path, monkeypatch):
    filters = MetadataFilters(filters=[eq("kind", "lib"), eq("lang", "rust")], condition=FilterCondition.OR)
    retriever = RankvaneRetriever.from_defaults(nodes=NODES, similarity_top_k=3, filters=filters,
                                                model="BM25Plus", model_params={"k": 1.3})
    retriever.persist(str(tmp_path))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["collection.json", "index.rvx"]
    json.loads((tmp_path / "collection.json").read_text(encoding="utf-8"))

    def refuse(*args, **kwargs):
        raise AssertionError("loading used pickle")
    for name in ("load", "loads", "Unpickler"):
        monkeypatch.setattr(pickle, name, refuse)
    loaded = RankvaneRetriever.from_persist_dir(str(tmp_path))
    assert loaded.similarity_top_k == 3 and loaded.filters == filters
    assert answers(loaded) == answers(retriever)
    for r in (loaded, retriever):
        r.delete_nodes(["doc-3"])
        r.insert_nodes([TextNode(text="A text editor", id_="new", metadata={"kind": "lib"})])
    assert answers(loaded) == answers(retriever)


def test_a_callable_analyzer_is_passed_again_on_load(tmp_path):
    retriever = RankvaneRetriever.from_defaults(nodes=NODES, analyzer=lowercase_split)
    retriever.persist(str(tmp_path))
    with pytest.raises(ValueError, match="pass the same callable again"):
        RankvaneRetriever.from_persist_dir(str(tmp_path))
    loaded = RankvaneRetriever.from_persist_dir(str(tmp_path), analyzer=lowercase_split)
    assert answers(loaded) == answers(retriever)
