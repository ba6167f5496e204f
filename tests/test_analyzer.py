"""rankvane_ext.Analyzer: its steps on hand-made texts, its stems against
PyStemmer (built on the same Snowball release), a reference written with
Python's unicodedata on random Unicode, its value semantics and its errors."""

import os
import pickle
import random
import unicodedata

import pytest
from hypothesis import given, settings, strategies as st

import rankvane_ext
from rankvane_ext import Analyzer

# More under the sanitizers (tools/sanitize_tests.sh sets it), where a fault
# in the native code shows as a report instead of a wrong token. Its own
# variable: the model and index-file fuzzers read RANKVANE_FUZZ_EXAMPLES, and
# 400 of their examples cost the sanitizer stage half an hour.
FUZZ_EXAMPLES = int(os.environ.get("RANKVANE_ANALYZER_FUZZ_EXAMPLES", "60"))
THIRD_PARTY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "third_party")


# --- the steps ----------------------------------------------------------------------

@pytest.mark.parametrize("analyzer, text, expected", [
    (Analyzer(), "The runners were RUNNING, and it's 2024!", ["runner", "were", "run", "s", "2024"]),
    # Full case folding before the stemmer; marks stay inside their token.
    (Analyzer("none"), "STRASSE Straße ǅemal e\u0301te", ["strasse", "strasse", "ǆemal", "e\u0301te"]),
    (Analyzer("none", ascii_fold=True), "Café e\u0301té Ærø ﬁx ²", ["cafe", "ete", "ærø", "fix", "2"]),
    (Analyzer("none", lowercase=False), "Café ĲSSEL", ["Café", "ĲSSEL"]),
    # Bigrams over Han, Hiragana, Katakana and Hangul runs; a lone one stays.
    (Analyzer("none"), "東京都 に 行きます。카페 abc中文", ["東京", "京都", "に", "行き", "きま", "ます", "카페", "abc", "中文"]),
    (Analyzer("none", min_length=3, max_length=4), "a ab abc abcd abcde", ["abc", "abcd"]),
    (Analyzer("none", min_length=2, max_length=2), "élan éé ée", ["éé", "ée"]),
    # Separators: punctuation, symbols, spaces, controls; underscores too.
    (Analyzer("none"), "a_b-c.d\te\x00f€g", ["a", "b", "c", "d", "e", "f", "g"]),
    (Analyzer("english", stopwords=False), "the cats", ["the", "cat"]),
    (Analyzer("english", stopwords=["CATS", "dog"]), "The cats and dogs", ["the", "and", "dog"]),
    (Analyzer("english", stem=False), "The cats", ["cats"]),
    # Snowball's French list holds le and la, not les.
    (Analyzer("french"), "Les chats et les chiens mangeaient", ["le", "chat", "le", "chien", "mang"]),
    (Analyzer(), "", []),
    (Analyzer(), "   ...   ", []),
])
def test_steps(analyzer, text, expected):
    assert analyzer.tokenize([text]) == [expected]


# One sentence per language, through the language's defaults.
SENTENCES = [
    ("english", "The quick brown foxes were jumping over the lazy dogs", ["quick", "brown", "fox", "were", "jump", "over", "lazi", "dog"]),
    ("porter", "The generalizations were running", ["gener", "were", "run"]),
    ("german", "Die Kinder spielten im großen Garten", ["kind", "spielt", "gross", "gart"]),
    ("french", "Les enfants jouaient dans le jardin", ["le", "enfant", "jou", "jardin"]),
    ("spanish", "Los niños jugaban en el jardín", ["niñ", "jug", "jardin"]),
    ("italian", "I bambini giocavano nel giardino", ["bambin", "gioc", "giardin"]),
    ("portuguese", "As crianças brincavam no jardim", ["crianc", "brinc", "jardim"]),
    ("dutch", "De kinderen speelden in de tuin", ["kinder", "speeld", "tuin"]),
    ("swedish", "Barnen lekte i trädgården", ["barn", "lekt", "trädgård"]),
    ("russian", "Дети играли в саду", ["дет", "игра", "сад"]),
    ("finnish", "Lapset leikkivät puutarhassa", ["laps", "leikkiv", "puutarh"]),
    ("turkish", "Çocuklar bahçede oynuyorlardı", ["çocuk", "bahçe", "oynuyor"]),
    ("greek", "Τα παιδιά έπαιζαν στον κήπο", ["τα", "πα", "επαι", "στον", "κηπ"]),
    ("none", "Los Niños 2024", ["los", "niños", "2024"]),
]


@pytest.mark.parametrize("language, sentence, expected", SENTENCES, ids=[s[0] for s in SENTENCES])
def test_one_sentence_per_language(language, sentence, expected):
    assert Analyzer(language).tokenize([sentence]) == [expected]


# --- stems against PyStemmer --------------------------------------------------------

def _word_list(language, rng):
    """Words of the language: its stop list where Snowball has one, the
    sentence above, and random strings over the letters those hold, with
    endings taken from the real words."""
    words = []
    path = os.path.join(THIRD_PARTY, "snowball_stopwords", language + ".stop")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as file:
            words += file.read().split()
    words += [s for lang, sentence, _ in SENTENCES if lang == language for s in sentence.casefold().split()]
    letters = sorted(set("".join(words))) or list("abcdefghijklmnopqrstuvwxyz")
    endings = [w[-k:] for w in words for k in (2, 3, 4) if len(w) > k]
    for _ in range(400):
        stem = "".join(rng.choice(letters) for _ in range(rng.randint(2, 9)))
        words.append(stem + (rng.choice(endings) if endings and rng.random() < 0.7 else ""))
    return words


STEMMED = ["arabic", "basque", "catalan", "danish", "dutch", "english", "finnish", "french", "german", "greek", "hindi",
           "hungarian", "indonesian", "irish", "italian", "lithuanian", "nepali", "norwegian", "porter", "portuguese",
           "romanian", "russian", "spanish", "swedish", "tamil", "turkish"]


@pytest.mark.parametrize("language", STEMMED)
def test_stems_equal_pystemmer(language):
    Stemmer = pytest.importorskip("Stemmer")
    if Stemmer.version().split(".")[:2] != Analyzer.snowball_version.split(".")[:2]:
        pytest.skip(f"PyStemmer {Stemmer.version()} follows another Snowball release than {Analyzer.snowball_version}")
    rng = random.Random(language)
    words = [w for w in _word_list(language, rng) if w.isalpha()]
    analyzer = Analyzer(language, stopwords=False, max_length=1000)
    stemmer = Stemmer.Stemmer(language)
    got = analyzer.tokenize(words)
    expected = [[stemmer.stemWord(w.casefold())] for w in words]
    # A word the stemmer empties has no token.
    expected = [e if e != [""] else [] for e in expected]
    mismatched = [(w, g, e) for w, g, e in zip(words, got, expected) if g != e]
    assert not mismatched, mismatched[:10]


def test_every_snowball_language_has_a_stem_test():
    assert sorted(STEMMED + ["none"]) == rankvane_ext.analyzer_languages()


# --- random Unicode against a reference -------------------------------------------

HAN = ("CJK UNIFIED IDEOGRAPH", "CJK COMPATIBILITY IDEOGRAPH", "IDEOGRAPHIC ITERATION MARK",
       "VERTICAL IDEOGRAPHIC ITERATION MARK", "IDEOGRAPHIC NUMBER ZERO", "HANGZHOU NUMERAL")
BIGRAM_SCRIPTS = HAN + ("HIRAGANA", "KATAKANA", "HALFWIDTH KATAKANA", "HANGUL", "HALFWIDTH HANGUL")


def _kind(char):
    if unicodedata.category(char)[0] not in "LMN":
        return None
    return "bigram" if unicodedata.name(char, "").startswith(BIGRAM_SCRIPTS) else "word"


def _ascii_fold(char):
    if unicodedata.category(char)[0] == "M":
        return ""
    stripped = "".join(c for c in unicodedata.normalize("NFKD", char) if unicodedata.category(c)[0] != "M")
    return stripped if stripped and stripped.isascii() and stripped.isalnum() else char


def reference_tokens(text, lowercase=True, ascii_fold=False, min_length=1, max_length=40):
    """The rules written out: runs, bigrams, folding, lengths (no stop words, no stems)."""
    runs, run, run_kind = [], [], None
    for char in text:
        kind = _kind(char)
        is_mark = kind is not None and unicodedata.category(char)[0] == "M"
        if kind is None:
            run_kind = None
        elif is_mark and run_kind is not None:
            run[-1] += char
            continue
        elif kind != run_kind:
            run = [char]
            run_kind = kind
            runs.append((kind, run))
            continue
        else:
            run.append(char) if kind == "bigram" else run.__setitem__(0, run[0] + char)
            continue
    surfaces = []
    for kind, units in runs:
        if kind == "bigram" and len(units) > 1:
            surfaces += [units[i] + units[i + 1] for i in range(len(units) - 1)]
        else:
            surfaces.append("".join(units))
    tokens = []
    for surface in surfaces:
        token = surface.casefold() if lowercase else surface
        if ascii_fold:
            token = "".join(_ascii_fold(c) for c in token)
        if token and min_length <= len(token) <= max_length:
            tokens.append(token)
    return tokens


unicode_texts = st.one_of(
    st.text(),
    st.text(alphabet=st.characters(categories=["Lu", "Ll", "Lo", "Mn", "Mc", "Nd", "No", "Zs", "Po"])),
    st.text(alphabet=st.sampled_from("aÉß ̈̀東京にカ카ﬁ²-İ")),
    st.builds(lambda c, n: c * n, st.sampled_from(["a", "é", "東", "e\u0301"]), st.integers(0, 5000)),
)


@pytest.mark.skipif(unicodedata.unidata_version != Analyzer.unicode_version,
                    reason="this Python's Unicode is not the tables' version")
@settings(max_examples=FUZZ_EXAMPLES)
@given(texts=st.lists(unicode_texts, max_size=6), lowercase=st.booleans(), ascii_fold=st.booleans(),
       lengths=st.tuples(st.integers(0, 6), st.integers(0, 6000)))
def test_random_unicode_follows_the_reference(texts, lowercase, ascii_fold, lengths):
    min_length, max_length = min(lengths), max(lengths)
    analyzer = Analyzer("none", stopwords=False, lowercase=lowercase, ascii_fold=ascii_fold,
                        min_length=min_length, max_length=max_length)
    expected = [reference_tokens(t, lowercase, ascii_fold, min_length, max_length) for t in texts]
    assert analyzer.tokenize(texts) == expected


@settings(max_examples=FUZZ_EXAMPLES)
@given(texts=st.lists(unicode_texts, max_size=6), language=st.sampled_from(STEMMED))
def test_every_language_takes_any_text(texts, language):
    tokens = Analyzer(language, max_length=10**6).tokenize(texts)
    assert len(tokens) == len(texts) and all(isinstance(t, str) and t for doc in tokens for t in doc)


@settings(max_examples=10)
@given(texts=st.lists(st.text(max_size=40), min_size=0, max_size=300))
def test_threads_change_nothing(texts):
    analyzer = Analyzer("english")
    one = analyzer.tokenize(texts)
    rankvane_ext.set_num_threads(2)
    try:
        assert analyzer.tokenize(texts) == one
    finally:
        rankvane_ext.set_num_threads(1)


def test_a_form_seen_again_gives_the_same_token():
    analyzer = Analyzer()
    texts = ["Running runners", "RUNNING runners"] * 50
    assert analyzer.tokenize(texts) == [["run", "runner"]] * 100
    assert analyzer.tokenize(texts[:2]) == [["run", "runner"]] * 2


# --- values ---------------------------------------------------------------------------

def test_settings_repr_equality_and_pickling():
    analyzer = Analyzer("german", stopwords={"und", "der", "die"}, stem=False, ascii_fold=True, min_length=2,
                        max_length=30)
    assert analyzer.settings() == {"language": "german", "stopwords": ["der", "die", "und"], "stem": False,
                                   "lowercase": True, "ascii_fold": True, "min_length": 2, "max_length": 30}
    assert list(analyzer.settings()) == ["language", "stopwords", "stem", "lowercase", "ascii_fold", "min_length",
                                         "max_length"]
    assert repr(analyzer) == ("Analyzer(language='german', stopwords=['der', 'die', 'und'], stem=False, "
                              "lowercase=True, ascii_fold=True, min_length=2, max_length=30)")
    copy = pickle.loads(pickle.dumps(analyzer))
    assert copy == analyzer and copy is not analyzer and hash(copy) == hash(analyzer)
    assert Analyzer(**analyzer.settings()) == analyzer
    assert eval(repr(analyzer), {"Analyzer": Analyzer}) == analyzer
    assert Analyzer() == Analyzer("english", stopwords=True)
    assert Analyzer() != Analyzer(stopwords=False) and Analyzer(stopwords=False) != Analyzer(stopwords=[])
    assert Analyzer() != "english" and Analyzer().settings()["stopwords"] is True


@pytest.mark.parametrize("call, error, words", [
    (lambda: Analyzer("klingon"), ValueError, ["klingon", "'english'", "'none'", "'turkish'"]),
    (lambda: Analyzer(stopwords="the"), TypeError, ["stopwords"]),
    (lambda: Analyzer(stopwords=["the", 3]), TypeError, ["stopwords[1]", "int"]),
    (lambda: Analyzer(min_length=5, max_length=4), ValueError, ["max_length"]),
    (lambda: Analyzer(min_length=-1), ValueError, ["negative"]),
    (lambda: Analyzer().tokenize("a text"), TypeError, ["texts is a str"]),
    (lambda: Analyzer().tokenize(["ok", b"bytes"]), TypeError, ["texts[1]", "bytes"]),
    (lambda: Analyzer().tokenize(["ok", "fine", "bad \ud800 text"]), ValueError, ["texts[2]", "surrogate"]),
    (lambda: Analyzer().tokenize(None), TypeError, ["NoneType"]),
])
def test_errors_name_the_fault(call, error, words):
    with pytest.raises(error) as raised:
        call()
    for word in words:
        assert word in str(raised.value)


def test_huge_tokens_and_empty_texts():
    assert Analyzer().tokenize(["a" * 1_000_000, "", "b" * 41, "b" * 40]) == [[], [], [], ["b" * 40]]
    huge = "é" * 300_000
    assert Analyzer("none", max_length=10**7).tokenize([huge, huge.upper()]) == [[huge], [huge]]
    assert Analyzer("english", max_length=10**7).tokenize(["runs" * 100_000]) == [["runs" * 99_999 + "run"]]
