"""rankvane_integrations.langchain.RankvaneRetriever against the rankvane_ext
model it holds, with the real langchain_core."""

import asyncio
import json
import pickle

import pytest

pytest.importorskip("langchain_core")

from langchain_core.documents import Document  # noqa: E402
from langchain_core.embeddings import DeterministicFakeEmbedding  # noqa: E402
from langchain_core.vectorstores import InMemoryVectorStore  # noqa: E402

from rankvane_integrations.langchain import RankvaneRetriever  # noqa: E402
from retriever_cases import (  # noqa: E402
    IDS, METADATAS, MODEL_CASES, QUERIES, TEXTS, expected_top, lowercase_split,
)


def build(texts=TEXTS, metadatas=METADATAS, ids=IDS, **kwargs):
    return RankvaneRetriever.from_texts(texts, metadatas, ids, **kwargs)


def seen(documents):
    # Everything a caller sees of the results, scores to the bit.
    return [(d.id, d.page_content, repr(d.metadata)) for d in documents]


def answers(retriever, **kwargs):
    return [seen(retriever.invoke(q, **kwargs)) for q in QUERIES]


@pytest.mark.parametrize("model, counts, model_params, analyzer", MODEL_CASES)
def test_same_top_k_as_the_model(model, counts, model_params, analyzer):
    options = dict(model=model, counts=counts, model_params=model_params, analyzer=analyzer)
    retriever = build(k=3, **options)
    for query in QUERIES:
        got = retriever.invoke(query)
        want = expected_top(TEXTS, query, 3, **options)
        assert [d.id for d in got] == [IDS[p] for p, _ in want]
        assert repr([d.metadata["score"] for d in got]) == repr([s for _, s in want])
        assert [d.page_content for d in got] == [TEXTS[p] for p, _ in want]
        assert all({k: v for k, v in d.metadata.items() if k != "score"} == METADATAS[IDS.index(d.id)]
                   for d in got)


def test_k_beyond_the_collection_gives_every_document():
    retriever = build(texts=TEXTS[:3], metadatas=METADATAS[:3], ids=IDS[:3], k=10)
    assert [d.id for d in retriever.invoke("editor")] == [IDS[p] for p, _ in
                                                         expected_top(TEXTS[:3], "editor", 10)]
    assert len(retriever.invoke("editor")) == 3
    assert RankvaneRetriever.from_texts([]).invoke("editor") == []


def test_from_documents_keeps_ids_and_makes_missing_ones():
    documents = [Document(page_content=t, metadata=m, id=i if n % 2 else None)
                 for n, (t, m, i) in enumerate(zip(TEXTS, METADATAS, IDS))]
    retriever = RankvaneRetriever.from_documents(documents, k=len(TEXTS))
    got = {d.page_content: d.id for d in retriever.invoke("editor")}
    assert all(got[TEXTS[n]] == IDS[n] for n in range(1, len(TEXTS), 2))
    made = [got[TEXTS[n]] for n in range(0, len(TEXTS), 2)]
    assert len(set(made)) == len(made) and not set(made) & set(IDS)


@pytest.mark.parametrize("filter, allowed", [
    ({"kind": "app"}, {0, 1, 5, 7}),
    ({"kind": "lib", "lang": "c"}, {3}),
    ({"lang": None}, {6}),                      # None is a value; a missing key is not
    ({"kind": "none such"}, set()),
    (lambda m: m.get("lang") in ("c", "rust"), {0, 3, 7}),
    (lambda m: "lang" not in m, {4}),
])
def test_filters_exclude(filter, allowed):
    retriever = build(k=3)
    for query in QUERIES:
        got = retriever.invoke(query, filter=filter)
        assert [d.id for d in got] == [IDS[p] for p, _ in expected_top(TEXTS, query, 3, allowed)]


def test_ainvoke_filters_as_invoke():
    retriever = build(k=3)
    for filter in (None, {"kind": "app"}, lambda m: m.get("lang") == "c"):
        for query in QUERIES:
            got = asyncio.run(retriever.ainvoke(query, filter=filter))
            assert seen(got) == seen(retriever.invoke(query, filter=filter))


def test_a_filter_of_another_type_raises():
    with pytest.raises(TypeError, match="dict of metadata values or a callable"):
        build().invoke("editor", filter=[("kind", "app")])


def test_add_and_delete_equal_a_fresh_retriever():
    retriever = build(texts=TEXTS[:5], metadatas=METADATAS[:5], ids=IDS[:5], k=4)
    added = retriever.add_documents(
        [Document(page_content=t, metadata=m, id=i) for t, m, i in zip(TEXTS[5:], METADATAS[5:], IDS[5:])])
    assert added == IDS[5:]
    assert answers(retriever) == answers(build(k=4))
    retriever.delete(["doc-1", "doc-6", "doc-0"])
    keep = [2, 3, 4, 5, 7]
    fresh = build([TEXTS[p] for p in keep], [METADATAS[p] for p in keep], [IDS[p] for p in keep], k=4)
    assert answers(retriever) == answers(fresh)
    assert answers(retriever, filter={"kind": "lib"}) == answers(fresh, filter={"kind": "lib"})
    retriever.delete([IDS[p] for p in keep])
    assert retriever.invoke("editor") == [] and retriever.model is None
    made = retriever.add_documents([Document(page_content="An editor")])
    assert [d.id for d in retriever.invoke("editor")] == made


@pytest.mark.parametrize("change, error", [
    (lambda r: r.delete(["doc-2", "no such id"]), KeyError),
    (lambda r: r.add_documents([Document(page_content="new"), Document(page_content="dup", id="doc-3")]),
     ValueError),
    (lambda r: r.add_documents([Document(page_content="a"), Document(page_content="b")], ids=["x", "x"]),
     ValueError),
])
def test_a_refused_change_changes_nothing(change, error):
    retriever = build(k=len(TEXTS))
    before = answers(retriever)
    with pytest.raises(error):
        change(retriever)
    assert answers(retriever) == before


def no_pickle(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("loading used pickle")
    for name in ("load", "loads", "Unpickler"):
        monkeypatch.setattr(pickle, name, refuse)


def test_save_and_load_round_trip_without_pickle(tmp_path, monkeypatch):
    retriever = build(k=3, model="BM25L", counts=False, model_params={"k": 1.1, "b": 0.6, "delta": 0.4})
    retriever.save(str(tmp_path / "saved"))
    assert sorted(p.name for p in (tmp_path / "saved").iterdir()) == ["collection.json", "index.rvx"]
    assert (tmp_path / "saved" / "index.rvx").read_bytes()[:1] != b"\x80"  # no pickle protocol header
    json.loads((tmp_path / "saved" / "collection.json").read_text(encoding="utf-8"))
    no_pickle(monkeypatch)
    loaded = RankvaneRetriever.load(str(tmp_path / "saved"))
    assert loaded.k == 3
    assert answers(loaded) == answers(retriever)
    assert answers(loaded, filter={"kind": "app"}) == answers(retriever, filter={"kind": "app"})
    # The loaded retriever changes as the saved one does.
    for r in (loaded, retriever):
        r.delete(["doc-3"])
        r.add_documents([Document(page_content="A text editor", id="new")])
    assert answers(loaded) == answers(retriever)


def test_a_callable_analyzer_is_passed_again_on_load(tmp_path):
    retriever = build(k=3, analyzer=lowercase_split)
    retriever.save(str(tmp_path))
    with pytest.raises(ValueError, match="pass the same callable again"):
        RankvaneRetriever.load(str(tmp_path))
    assert answers(RankvaneRetriever.load(str(tmp_path), analyzer=lowercase_split)) == answers(retriever)
    build().save(str(tmp_path / "native"))
    with pytest.raises(ValueError, match="only for collections saved with a callable"):
        RankvaneRetriever.load(str(tmp_path / "native"), analyzer=lowercase_split)


def test_loading_another_frameworks_directory_raises(tmp_path):
    from rankvane_integrations._collection import Collection

    collection = Collection()
    collection.add(["a text"], ["x"], [{}])
    collection.save(str(tmp_path), "llama_index", {"similarity_top_k": 2})
    with pytest.raises(ValueError, match="holds a retriever of llama_index"):
        RankvaneRetriever.load(str(tmp_path))


def test_metadata_that_json_cannot_hold_refuses_to_save(tmp_path):
    retriever = build(texts=["a"], metadatas=[{"when": object()}], ids=["x"])
    with pytest.raises(TypeError, match="JSON"):
        retriever.save(str(tmp_path))
    assert not (tmp_path / "collection.json").exists()


def test_inside_an_ensemble_with_a_vector_store():
    ensemble_module = pytest.importorskip("langchain_classic.retrievers")
    documents = [Document(page_content=t, metadata=m, id=i) for t, m, i in zip(TEXTS, METADATAS, IDS)]
    lexical = RankvaneRetriever.from_documents(documents, k=3)
    store = InMemoryVectorStore.from_documents(documents, DeterministicFakeEmbedding(size=16))
    semantic = store.as_retriever(search_kwargs={"k": 3})
    hybrid = ensemble_module.EnsembleRetriever(retrievers=[lexical, semantic], weights=[0.5, 0.5])
    got = hybrid.invoke("text editors")
    lists = [[d.id for d in r.invoke("text editors")] for r in (lexical, semantic)]
    # Reciprocal rank fusion of both lists (EnsembleRetriever's constant 60).
    fused = {}
    for ranked in lists:
        for rank, doc_id in enumerate(ranked, 1):
            fused[doc_id] = fused.get(doc_id, 0.0) + 0.5 / (rank + 60)
    assert {d.id for d in got} == set(fused)
    assert [fused[d.id] for d in got] == sorted(fused.values(), reverse=True)
