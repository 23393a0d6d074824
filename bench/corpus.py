"""Benchmark corpora whose vocabulary keeps growing with their size.

Words are drawn from a Zipf distribution over an unbounded list of generated
words (frequent words are short, rare ones long, letters weighted as in
English text), so that, as in real text, a larger corpus keeps bringing new
words and new character n-grams, and no document is a copy of another.
"""
import numpy as np

# Letters by their frequency in English text.
_LETTERS = np.frombuffer(b"etaoinshrdlcumwfgypbvkjxqz", dtype=np.uint8)
_WEIGHTS = np.array([12.7, 9.1, 8.2, 7.5, 7.0, 6.7, 6.3, 6.1, 6.0, 4.3, 4.0, 2.8, 2.8, 2.4, 2.4,
                     2.2, 2.0, 2.0, 1.9, 1.5, 1.0, 0.8, 0.2, 0.2, 0.1, 0.1])
_CUMULATIVE = np.cumsum(_WEIGHTS) / _WEIGHTS.sum()
_MAX_WORD = 14


def _words_for_ranks(ranks):
    """The word of each rank: the same rank always gives the same word."""
    ranks = ranks.astype(np.uint64)
    # A few rounds of a 64-bit mix per rank and letter position: deterministic
    # pseudo-random letters without a generator per word.
    def mix(x):
        x = (x ^ (x >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        x = (x ^ (x >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return x ^ (x >> np.uint64(31))

    with np.errstate(over="ignore"):
        h = mix(ranks + np.uint64(0x9E3779B97F4A7C15))
        # Frequent (low-rank) words are short: 1 + about log2(rank), plus noise.
        base = np.floor(np.log2(ranks.astype(np.float64) + 2.0) * 0.45).astype(np.int64)
        lengths = np.clip(1 + base + (h % np.uint64(3)).astype(np.int64), 1, _MAX_WORD)
        positions = np.arange(_MAX_WORD, dtype=np.uint64)
        letter_hash = mix(ranks[:, None] * np.uint64(_MAX_WORD + 1) + positions[None, :] + np.uint64(1))
    u = (letter_hash >> np.uint64(11)).astype(np.float64) / float(1 << 53)
    letters = _LETTERS[np.searchsorted(_CUMULATIVE, u)]
    return [bytes(row[:n]).decode("ascii") for row, n in zip(letters, lengths)]


# Each English letter's stand-in in Cyrillic text, by frequency too: two
# bytes a letter in UTF-8, as in most text outside English.
SCRIPTS = {"latin": None, "cyrillic": str.maketrans("etaoinshrdlcumwfgypbvkjxqz", "оеаинтсрвлкмдпуяызьбгчйхжш")}


def documents(n, seed=0, words_per_doc=120, zipf_a=1.2, script="latin"):
    """n documents of about `words_per_doc` words (about 650 characters;
    100,000 of them hold some 1.2 million distinct words), in the letters of
    `script` (a key of SCRIPTS)."""
    rng = np.random.default_rng(seed)
    lengths = np.clip(rng.normal(words_per_doc, words_per_doc / 4, size=n).astype(np.int64), 5, None)
    ranks = rng.zipf(zipf_a, size=int(lengths.sum()))
    unique, inverse = np.unique(ranks, return_inverse=True)
    vocab = np.array(_words_for_ranks(unique), dtype=object)
    if SCRIPTS[script] is not None:
        vocab = np.array([w.translate(SCRIPTS[script]) for w in vocab], dtype=object)
    words = vocab[inverse]
    # Sentence ends now and then, capitalised sentence starts.
    ends = rng.random(words.size) < 0.07
    ends_at = np.flatnonzero(ends)
    words[ends_at] = [w + "." for w in words[ends_at]]
    starts = ends_at + 1
    starts = starts[starts < words.size]
    words[starts] = [w.capitalize() for w in words[starts]]
    bounds = np.concatenate(([0], np.cumsum(lengths)))
    return [" ".join(words[bounds[i]:bounds[i + 1]]) for i in range(n)]


if __name__ == "__main__":
    import time

    for n in (1_000, 10_000, 100_000):
        t = time.perf_counter()
        docs = documents(n)
        dt = time.perf_counter() - t
        distinct = len({w for d in docs for w in d.split()})
        print(f"{n} docs: {sum(map(len, docs)) / n:.0f} chars/doc, {distinct} distinct words, {dt:.1f} s")
    print(docs[0][:300])
