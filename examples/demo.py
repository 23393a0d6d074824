"""The main job: turn a corpus into character n-gram TF-IDF features and dense
embeddings, and print a short report.

The corpus is CPython's own help-topic texts (pydoc_data.topics), so every
machine has it. Run with `make demo`.
"""
import re
import time

import numpy as np

import _vesk_backend_native as vesk


def load_corpus():
    from pydoc_data.topics import topics

    docs, titles = [], []
    for key in sorted(topics):
        for i, para in enumerate(p for p in topics[key].split("\n\n") if len(p.strip()) > 40):
            docs.append(re.sub(r"\s+", " ", para.strip()))
            titles.append(f"{key}#{i}")
    return docs, titles


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return result, (time.perf_counter() - start) * 1000


def column_names(handle, candidates):
    """Names the columns of a fitted vocabulary by transforming each candidate
    n-gram alone: an n-gram's own column is the one none of its shorter
    substrings has."""
    terms = sorted(set(candidates), key=len)
    _, indices, indptr, _, _ = vesk.tfidf_transform_csr(handle, terms)
    column_of = {}
    for i, term in enumerate(terms):
        cols = set(indices[indptr[i]:indptr[i + 1]].tolist())
        cols -= {column_of.get(term[s:s + n]) for n in range(1, len(term)) for s in range(len(term) - n + 1)}
        if len(cols) == 1:
            column_of[term] = cols.pop()
    return {c: t for t, c in column_of.items()}


def section(title):
    print(f"\n== {title} " + "=" * max(0, 60 - len(title)))


def main():
    docs, titles = load_corpus()
    train, held_out = docs[: len(docs) * 4 // 5], docs[len(docs) * 4 // 5:]
    print(f"corpus: {len(docs)} paragraphs of CPython's help topics "
          f"({sum(map(len, docs)) / 1e6:.2f} M characters); fit on {len(train)}, transform {len(held_out)}")

    section("vocabulary TF-IDF, char n-grams 3..5")
    (handle, data, indices, indptr, n_rows, n_cols), ms = timed(vesk.tfidf_fit_csr, train, "char", 3, 5)
    print(f"fit:       {n_rows} x {n_cols} matrix, {len(data)} non-zeros, {ms:.1f} ms")
    (t_data, t_indices, t_indptr, t_rows, t_cols), ms = timed(vesk.tfidf_transform_csr, handle, held_out)
    print(f"transform: {t_rows} x {t_cols} matrix, {len(t_data)} non-zeros, {ms:.1f} ms")
    doc = 7
    lo, hi = indptr[doc], indptr[doc + 1]
    text = train[doc]
    grams = [text[s:s + n] for n in range(3, 6) for s in range(len(text) - n + 1)]
    names = column_names(handle, grams)
    top = np.argsort(-data[lo:hi])[:6]
    print(f"strongest n-grams of document {doc} ({titles[doc]}: {train[doc][:60]!r}...):")
    for j in top:
        print(f"  {names.get(int(indices[lo + j]), '?')!r:>8}  {data[lo + j]:.4f}")

    section("hashed TF-IDF, char_wb n-grams 1..3 into 2^18 buckets")
    (h_data, h_indices, h_indptr, h_rows, h_cols, idf), ms = timed(
        vesk.hashing_tfidf_csr, train, "char_wb", 1, 3, 2**18)
    print(f"fit:       {h_rows} x {h_cols} matrix, {len(h_data)} non-zeros, "
          f"{int(np.count_nonzero(idf != idf.max()))} buckets in use, {ms:.1f} ms")
    (again, *_), _ = timed(vesk.hashing_tfidf_csr_with_idf, train, "char_wb", 1, 3, 2**18, idf)
    (ho_data, _, _, ho_rows, _), ms = timed(vesk.hashing_tfidf_csr_with_idf, held_out, "char_wb", 1, 3, 2**18, idf)
    print(f"transform: {ho_rows} rows, {len(ho_data)} non-zeros, {ms:.1f} ms "
          f"(the fitted idf reproduces the training rows exactly: {np.array_equal(again, h_data)})")

    section("embeddings of the vocabulary TF-IDF matrix, k = 48")
    csr = (data, indices, indptr, n_rows, n_cols)
    held = (t_data, t_indices, t_indptr, t_rows, t_cols)
    (svd, svd_emb), ms = timed(vesk.truncated_svd_fit_from_csr, *csr, 48)
    print(f"truncated SVD fit:       {svd_emb.shape[0]} x {svd_emb.shape[1]}, {ms:.1f} ms")
    svd_new, ms = timed(vesk.truncated_svd_transform_from_csr, svd, *held)
    print(f"truncated SVD transform: {svd_new.shape[0]} x {svd_new.shape[1]}, {ms:.1f} ms")
    (fd, fd_emb), ms = timed(vesk.fd_fit_from_csr, *csr, 48)
    print(f"Frequent Directions fit:       {fd_emb.shape[0]} x {fd_emb.shape[1]}, {ms:.1f} ms")
    fd_new, ms = timed(vesk.fd_transform_from_csr, fd, *held)
    print(f"Frequent Directions transform: {fd_new.shape[0]} x {fd_new.shape[1]}, {ms:.1f} ms")

    def unit(x):
        return x / np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-12)

    train_titles = titles[: len(train)]
    for name, emb in (("truncated SVD", svd_emb), ("Frequent Directions", fd_emb)):
        u = unit(emb)
        print(f"nearest neighbours by {name} (cosine):")
        for doc in (7, 400, 1200):
            sims = u @ u[doc]
            sims[doc] = -np.inf
            near = np.argsort(-sims)[:3]
            print(f"  {train_titles[doc]:<22} -> " + ", ".join(f"{train_titles[j]} ({sims[j]:.2f})" for j in near))

    section("one-hot codes and dense conversion")
    rng = np.random.default_rng(0)
    codes = [rng.integers(-1, 5, 8).astype(np.int32), rng.integers(0, 3, 8).astype(np.int32)]
    o_data, o_indices, o_indptr, o_rows, o_cols = vesk.ohe_transform_csr(codes, [5, 3], [None, 0])
    print(f"codes {codes[0].tolist()} and {codes[1].tolist()} (second column drops code 0):")
    print(vesk.csr_to_dense(o_data, o_indices, o_indptr, o_rows, o_cols).astype(int))


if __name__ == "__main__":
    main()
