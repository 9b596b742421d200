"""A linearizability checker for one register (Wing & Gong's search with Lowe's memo).

An operation is a dict with `kind` ("write", "cas" or "read"), its arguments `a` (cas: the
expected value) and `b` (the value written, or the value a read saw), `start` and `end` (monotonic times of invocation and answer) and
`ok`: True (took effect), False (a cas that found another value), or None (no answer, or an answer
that does not say: it may have taken effect at any time after its start, or never). Operations
that are known not to have reached the register (refused before they were proposed) are left out
of the history by the caller.

`check(history, initial)` returns None when some order of the operations, each placed between its
start and its end, explains every answer, else a text naming the operations it could not place."""

import sys

INF = float("inf")


def _apply(op, state):
    """The states after `op` from `state` that agree with its answer (empty: it cannot go here)."""
    if op["kind"] == "write":
        return [op["b"]]
    if op["kind"] == "read":
        return [state] if state == op["b"] else []
    if op["kind"] == "cas":
        if op["ok"] is False:
            return [state] if state != op["a"] else []
        # Took effect (ok True), or an unanswered cas placed here as having taken effect.
        return [op["b"]] if state == op["a"] else []
    raise ValueError("unknown operation %r" % (op["kind"],))


def check(history, initial):
    ops = sorted(history, key=lambda o: o["start"])
    n = len(ops)
    ends = [INF if o["ok"] is None else o["end"] for o in ops]
    seen = set()
    old_limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(old_limit, 4 * n + 1000))
    best = [0]

    def search(done, state):
        if (done, state) in seen:
            return False
        seen.add((done, state))
        # Whatever is left must be unanswered operations, which may never have happened.
        if all(done >> i & 1 or ends[i] == INF for i in range(n)):
            return True
        if bin(done).count("1") > bin(best[0]).count("1"):
            best[0] = done
        # Only an operation invoked before the earliest pending answer can be the next one.
        horizon = min(ends[i] for i in range(n) if not done >> i & 1)
        for i in range(n):
            if done >> i & 1:
                continue
            if ops[i]["start"] > horizon:
                break
            for nxt in _apply(ops[i], state):
                if search(done | 1 << i, nxt):
                    return True
        return False

    try:
        if search(0, initial):
            return None
    finally:
        sys.setrecursionlimit(old_limit)
    stuck = [ops[i] for i in range(n) if not best[0] >> i & 1 and ends[i] != INF]
    stuck.sort(key=lambda o: o["end"])
    return "not linearizable: after %d operations none of these fits: %r" % (
        bin(best[0]).count("1"), stuck[:6])
