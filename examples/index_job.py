"""Search-index refresh for an internal document store.

Builds a positional inverted index over a corpus of documents, then answers a
batch of saved queries against it (phrase and all-terms queries ranked by
tf-idf) and prints the top hits, the way a nightly "refresh the search index and
warm the saved searches" job would.

The corpus is synthesised from a seeded generator with a Zipf-like word
distribution, so runs are identical and nothing outside the standard library is
needed. The job's memory peak is the positional index itself, built in
`build_index`: one (document, position) entry per token of the corpus.

Usage: python index_job.py [--documents N] [--queries N]
"""

import argparse
import bisect
import heapq
import math
import random
import time
from collections import Counter

SYLLABLES = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "an", "el", "or", "ub", "ist", "ent", "ar"]
VOCABULARY_SIZE = 20_000
DEFAULT_DOCUMENTS = 9_000
WORDS_PER_DOCUMENT = (80, 320)


def make_vocabulary(rng, size):
    """Pronounceable pseudo-words, unique, in a fixed order (rank 0 is the most common)."""
    seen = set()
    words = []
    while len(words) < size:
        word = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4)))
        if word not in seen:
            seen.add(word)
            words.append(word)
    return words


def make_rank_table(vocabulary_size, table_size=1 << 16, exponent=1.07):
    """A lookup table that turns a uniform 16-bit draw into a Zipf-distributed word rank.

    Drawing from the table is one index operation per word, which keeps corpus
    generation a small part of the run compared to indexing.
    """
    weights = [1.0 / (rank + 1) ** exponent for rank in range(vocabulary_size)]
    total = sum(weights)
    cumulative = []
    running = 0.0
    for w in weights:
        running += w / total
        cumulative.append(running)
    return [min(vocabulary_size - 1, bisect.bisect_left(cumulative, (i + 0.5) / table_size))
            for i in range(table_size)]


def generate_corpus(documents, seed=7):
    """Return (titles, bodies) where each body is a list of words drawn from the vocabulary."""
    rng = random.Random(seed)
    vocabulary = make_vocabulary(rng, VOCABULARY_SIZE)
    ranks = make_rank_table(len(vocabulary))
    titles = []
    bodies = []
    low, high = WORDS_PER_DOCUMENT
    for doc_id in range(documents):
        length = rng.randint(low, high)
        bits = rng.getrandbits(16 * length)
        body = []
        for _ in range(length):
            body.append(vocabulary[ranks[bits & 0xFFFF]])
            bits >>= 16
        titles.append("doc-%05d %s %s" % (doc_id, body[0], body[-1]))
        bodies.append(body)
    return titles, bodies, vocabulary


def build_index(bodies):
    """Build the positional inverted index: word -> list of (doc_id, position).

    This is where the job's memory peak comes from: every token of the corpus
    becomes a posting and all of them stay alive while the saved queries run.
    """
    postings = {}
    doc_lengths = []
    for doc_id, body in enumerate(bodies):
        for position, word in enumerate(body):
            entry = postings.get(word)
            if entry is None:
                entry = postings[word] = []
            entry.append((doc_id, position))
        doc_lengths.append(len(body))
    return postings, doc_lengths


def term_frequencies(entries):
    """doc_id -> number of occurrences, from one word's posting list."""
    counts = Counter()
    for doc_id, _ in entries:
        counts[doc_id] += 1
    return counts


def search_all_terms(index, terms, top=5):
    """Documents containing every term, ranked by summed tf-idf."""
    postings, doc_lengths = index
    n_docs = len(doc_lengths)
    per_term = []
    for term in terms:
        entries = postings.get(term)
        if not entries:
            return []
        per_term.append((term_frequencies(entries), math.log(n_docs / (1 + len({d for d, _ in entries})))))
    candidates = set(per_term[0][0])
    for tf, _ in per_term[1:]:
        candidates &= tf.keys()
    scored = []
    for doc_id in candidates:
        score = sum(tf[doc_id] / doc_lengths[doc_id] * idf for tf, idf in per_term)
        scored.append((score, doc_id))
    return heapq.nlargest(top, scored)


def search_phrase(index, terms):
    """Documents where the terms appear consecutively, in order."""
    postings, _ = index
    if any(term not in postings for term in terms):
        return []
    starts = set(postings[terms[0]])
    for offset, term in enumerate(terms[1:], start=1):
        following = {(d, p - offset) for d, p in postings[term]}
        starts &= following
    return sorted({d for d, _ in starts})


def saved_queries(vocabulary, count, seed=11):
    """The saved searches: mid-frequency words (the very common ones are stop words), a few phrases."""
    rng = random.Random(seed)
    queries = []
    for i in range(count):
        width = 2 + i % 2
        terms = [vocabulary[rng.randrange(40, 1500)] for _ in range(width)]
        queries.append(("phrase" if i % 10 == 0 else "all", terms))
    return queries


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--documents", type=int, default=DEFAULT_DOCUMENTS)
    parser.add_argument("--queries", type=int, default=500)
    args = parser.parse_args()

    started = time.perf_counter()
    titles, bodies, vocabulary = generate_corpus(args.documents)
    generated = time.perf_counter()
    index = build_index(bodies)
    indexed = time.perf_counter()

    hits = 0
    best = None
    for kind, terms in saved_queries(vocabulary, args.queries):
        if kind == "phrase":
            found = search_phrase(index, terms)
            hits += len(found)
        else:
            ranked = search_all_terms(index, terms)
            hits += len(ranked)
            if ranked and (best is None or ranked[0][0] > best[0]):
                best = (ranked[0][0], titles[ranked[0][1]], " ".join(terms))
    queried = time.perf_counter()

    postings, _ = index
    tokens = sum(len(body) for body in bodies)
    print("index_job: %d documents, %d tokens, %d distinct words indexed"
          % (len(bodies), tokens, len(postings)))
    print("index_job: %d saved queries, %d hits" % (args.queries, hits))
    if best:
        print("index_job: best match %.4f for '%s': %s" % (best[0], best[2], best[1]))
    print("index_job: generate %.2f s, index %.2f s, queries %.2f s"
          % (generated - started, indexed - generated, queried - indexed))


if __name__ == "__main__":
    main()
