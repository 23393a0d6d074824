"""Benchmark corpora built from texts that ship with every CPython."""
import random


def paragraphs():
    from pydoc_data.topics import topics

    out = []
    for key in sorted(topics):
        out.extend(p.strip() for p in topics[key].split("\n\n") if len(p.strip()) > 20)
    return out


def documents(n, seed=0):
    """n documents: real paragraphs, shuffled and lightly varied so that
    repeats are not identical (a word dropped, two sentences joined)."""
    base = paragraphs()
    rng = random.Random(seed)
    docs = []
    while len(docs) < n:
        p = base[rng.randrange(len(base))]
        words = p.split()
        if len(words) > 8 and rng.random() < 0.5:
            del words[rng.randrange(len(words))]
        if rng.random() < 0.2:
            words += base[rng.randrange(len(base))].split()[:20]
        docs.append(" ".join(words))
    return docs
