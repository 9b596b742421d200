"""A linearizability checker for one register (Wing & Gong's search with Lowe's memo).

An operation is a dict with `kind` ("write", "cas" or "read"), its arguments `a` (cas: the
expected value) and `b` (the value written, or the value a read saw), `start` and `end` (monotonic times of invocation and answer) and
`ok`: True (took effect), False (a cas that found another value), or None (no answer, or an answer
that does not say: it may have taken effect at any time after its start, or never). Operations
that are known not to have reached the register (refused before they were proposed) are left out
of the history by the caller.

`check(history, initial)` returns None when some order of the operations, each placed between its
start and its end, explains every answer, else a text naming the operations it could not place."""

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
    # The answered operations in order of their start. A search state holds how many of them lead
    # the order already (`lo`), which of the next ones are placed too (the bits of `mask`, a window
    # no wider than the operations under way at once), which unanswered ones are placed (the bits
    # of `extra`) and the register's value; the search goes depth first with a stack of lazy
    # successor lists. So a history of tens of thousands of operations is searched in time and
    # memory about proportional to its length, without recursion.
    ops = sorted(history, key=lambda o: o["start"])
    sure = [o for o in ops if o["ok"] is not None]
    unsure = [o for o in ops if o["ok"] is None]
    n = len(sure)

    def successors(lo, mask, extra, state):
        # Only an operation invoked before the earliest pending answer can be the next one; an
        # operation invoked after it cannot lower it either, as it ends after its start.
        horizon = INF
        j = lo
        while j < n and sure[j]["start"] <= horizon:
            if not mask >> (j - lo) & 1:
                horizon = min(horizon, sure[j]["end"])
            j += 1
        # The earliest answered operation is tried first.
        for i in range(lo, j):
            if mask >> (i - lo) & 1 or sure[i]["start"] > horizon:
                continue
            for nxt in _apply(sure[i], state):
                m, at = mask | 1 << (i - lo), lo
                while m & 1:
                    m >>= 1
                    at += 1
                yield at, m, extra, nxt
        # Then the unanswered ones, but only where placing one can matter: an operation under way
        # needs the value it writes (a compare-and-set or read of it), or a failed compare-and-set
        # under way needs the value changed. Any order that places one elsewhere still holds
        # with it moved to just before the first operation that depends on it, or left out when
        # none does, so nothing is lost.
        pending = [i for i in range(lo, j) if not mask >> (i - lo) & 1 and sure[i]["start"] <= horizon]
        wanted = {sure[i]["a"] for i in pending if sure[i]["kind"] == "cas" and sure[i]["ok"]}
        wanted |= {sure[i]["b"] for i in pending if sure[i]["kind"] == "read"}
        blocked = any(sure[i]["kind"] == "cas" and sure[i]["ok"] is False and sure[i]["a"] == state for i in pending)
        open_unsure = []
        for k, o in enumerate(unsure):
            if o["start"] > horizon:
                break
            if not extra >> k & 1:
                open_unsure.append(k)
        wanted |= {unsure[k]["a"] for k in open_unsure if unsure[k]["kind"] == "cas"}
        for k in open_unsure:
            if blocked or unsure[k]["b"] in wanted:
                for nxt in _apply(unsure[k], state):
                    yield lo, mask, extra | 1 << k, nxt

    def placed(key):
        return key[0] + bin(key[1]).count("1")

    first = (0, 0, 0, initial)
    if n == 0:
        return None
    seen = {first}
    best = first
    stack = [successors(*first)]
    # A linearizable history is explained after about one state per operation; one that is not
    # can take the search through every placement of the unanswered operations. Past this many
    # states it gives up and says so.
    budget = 50 * (n + len(unsure)) + 100000
    while stack:
        if len(seen) > budget:
            return "not linearizable, or not found so within %d search states: after %d operations these " \
                   "were still unplaced: %r" % (budget, placed(best), _unplaced(sure, best)[:6])
        key = next(stack[-1], None)
        if key is None:
            stack.pop()
            continue
        if key in seen:
            continue
        seen.add(key)
        # Whatever is left must be unanswered operations, which may never have happened.
        if key[0] == n:
            return None
        if placed(key) > placed(best):
            best = key
        stack.append(successors(*key))
    return "not linearizable: after %d operations none of these fits: %r" % (placed(best), _unplaced(sure, best)[:6])


def _unplaced(sure, key):
    """The answered operations a search state has not placed, the earliest answered first."""
    lo, mask = key[0], key[1]
    out = [sure[i] for i in range(lo, len(sure)) if not mask >> (i - lo) & 1]
    out.sort(key=lambda o: o["end"])
    return out
