"""A linearizability checker for one register (Wing & Gong's search with Lowe's memo).

An operation is a dict with `kind` ("write", "cas" or "read"), its arguments `a` (cas: the
expected value) and `b` (the value written, or the value a read saw), `start` and `end` (monotonic
times of invocation and answer) and `ok`: True (took effect), False (a cas that found another
value), or None (no answer, or an answer that does not say: it may have taken effect at any time
after its start, or never). Operations that are known not to have reached the register (refused
before they were proposed) are left out of the history by the caller. Every write and cas writes
a value of its own, never the initial one: the search below leans on that, and refuses a history
without it.

`check(history, initial)` returns None when some order of the operations, each placed between its
start and its end, explains every answer, else a text naming the operations it could not place.

Run as `python3 linearizability.py HISTORY.json [INITIAL]` it checks a history kept in a file.

How the search stays small, and why it misses no order (each step is exact or keeps an order
whenever one exists):

1. Placing. An operation can go next when no unplaced answered operation ended before it started,
   that is when its start is at most the horizon, the earliest end of the unplaced answered ones.
   The horizon only grows along a path, as its unplaced set only shrinks.
2. Failed compare-and-sets and reads change nothing. One that fits now (the value is not the
   expected one; the value is the one read) is placed at once, without a branch: an order that
   places it later still holds with it moved to the front, as nothing unplaced ended before it
   started and the value it sees is the same.
3. Values are unique, so a value no operation expects or reads is like any other such value: the
   search holds them all as one `DEAD` value. Nothing that follows can tell them apart.
4. An unanswered operation is placed only where it matters: when an answered operation under way
   needs its value (a compare-and-set expecting it, a read of it, or through a chain of
   unanswered compare-and-sets leading there), or when a failed compare-and-set under way expects
   the present value and so needs it changed. Take any order, and an unanswered operation in it
   placed at a point where the search would not place it, followed by the operations after it.
   By (2) nothing placed right after it fits the value before it (else it would have been placed
   first); so what comes next either needs its value (the first case), needs the old value gone
   (the second), or writes over it unseen: then the order without it (it never took effect) holds
   as well. The same goes for a chain of unanswered compare-and-sets starting at it.
5. An unanswered write of a value no operation expects or reads (a dead write) can only change the
   value to `DEAD`, and any one does what another does. So the search counts how many it has used
   instead of naming them: with k used, one more is there when more than k of them started before
   the horizon: each one used started by the horizon of its own step, no later than today's. So
   the count is exact, and a path it allows can be given distinct writes one by one in its order.
6. An unanswered compare-and-set of such a value is not counted either: it can only take effect
   while the value is the one it expects, and after it took effect that value never comes back
   (values are unique), so none of them takes effect twice. The other unanswered operations are
   named in the search state.
7. A named operation becomes dead once nothing unplaced may see its value any more: no unplaced
   answered operation compares against it or reads it, and no unplaced named compare-and-set
   expecting it is itself one whose value may still be seen. That only grows along a path. From
   then on a named write is one more dead write (one already placed is counted as used, so the
   count of (5) stays exact) and a named compare-and-set one more dead one; a value nothing
   unplaced may see is `DEAD`. Two states that differ only there have the same futures.

A search state is: how many answered operations (in order of start) lead the order already, which
of the next ones are placed too (a bitmask over a window no wider than the operations under way
at once), the number of dead writes used, the named unanswered ones placed that are not dead (a
bitmask) and the value. The search goes depth first with a stack of lazy successor lists and a
map of the states seen to the state each came from. When it has placed every answered operation
it writes out the order, naming a concrete unanswered operation for each dead one used, and checks
that order on its own against the answers and the times: a fault in the reasoning above would
fail a history, never pass one."""

import bisect
import json
import sys

INF = float("inf")
DEAD = ("a value no operation expects",)


def check(history, initial):
    ops = sorted((o for o in history if not (o["kind"] == "read" and o["ok"] is None)), key=lambda o: o["start"])
    for o in ops:
        if o["kind"] not in ("write", "cas", "read"):
            raise ValueError("unknown operation %r" % (o["kind"],))
    written = [o["b"] for o in ops if o["kind"] != "read" and o["ok"] is not False]
    if len(set(written)) != len(written) or initial in written:
        raise ValueError("the history writes a value twice, or writes the initial value")
    # The values some operation compares against or reads.
    expected = {o["a"] for o in ops if o["kind"] == "cas"} | {o["b"] for o in ops if o["kind"] == "read"}

    sure = [o for o in ops if o["ok"] is not None]
    unsure = [o for o in ops if o["ok"] is None]
    n = len(sure)
    if n == 0:
        return None
    expecting = {}  # value -> the answered operations that compare against it or read it
    for i, o in enumerate(sure):
        if o["kind"] != "write":
            expecting.setdefault(o["a"] if o["kind"] == "cas" else o["b"], []).append(i)
    dead_writes = sorted(o["start"] for o in unsure if o["kind"] == "write" and o["b"] not in expected)
    dead_cas = {}  # expected value -> the earliest start of a dead unanswered cas expecting it
    for o in unsure:
        if o["kind"] == "cas" and o["b"] not in expected:
            dead_cas[o["a"]] = min(dead_cas.get(o["a"], INF), o["start"])
    named = [o for o in unsure if o["b"] in expected]
    writer = {o["b"]: k for k, o in enumerate(named)}
    named_cas = {}  # expected value -> the named unanswered cas expecting it
    for k, o in enumerate(named):
        if o["kind"] == "cas":
            named_cas.setdefault(o["a"], []).append(k)
    write_bits = sum(1 << k for k, o in enumerate(named) if o["kind"] == "write")
    cas_links = [(k, writer[o["a"]]) for k, o in enumerate(named) if o["kind"] == "cas" and o["a"] in writer]
    # The named operations in order of the last answered operation that sees their value, with
    # the bits of each suffix of that order; and in order of start, with the bits of each prefix.
    by_last = sorted(range(len(named)), key=lambda k: expecting.get(named[k]["b"], [-1])[-1])
    last_seen = [expecting.get(named[k]["b"], [-1])[-1] for k in by_last]
    seen_after = [0] * (len(named) + 1)
    for j in range(len(named) - 1, -1, -1):
        seen_after[j] = seen_after[j + 1] | 1 << by_last[j]
    by_start = sorted(range(len(named)), key=lambda k: named[k]["start"])
    starts = [named[k]["start"] for k in by_start]
    started_by = [0]
    for k in by_start:
        started_by.append(started_by[-1] | 1 << k)

    def started(horizon):
        return started_by[bisect.bisect_right(starts, horizon)]

    def awaited(v, lo, mask):
        """Whether an unplaced answered operation compares against `v` or reads it."""
        return any(i >= lo and not mask >> (i - lo) & 1 for i in expecting.get(v, ()))

    def live(lo, mask, extra):
        """The named unanswered operations whose value something unplaced may still see: an answered
        operation, or an unplaced live compare-and-set (through which its own value may be seen)."""
        # Those last seen at or past the end of the window are seen by something unplaced; those
        # last seen inside it, only if one of the operations there is unplaced.
        j = bisect.bisect_left(last_seen, lo)
        top = lo + mask.bit_length()
        bits = seen_after[bisect.bisect_left(last_seen, top, j)]
        while j < len(last_seen) and last_seen[j] < top:
            k = by_last[j]
            if awaited(named[k]["b"], lo, mask):
                bits |= 1 << k
            j += 1
        grew = True
        while grew:
            grew = False
            for k, w in cas_links:
                if bits >> k & 1 and not extra >> k & 1 and not bits >> w & 1:
                    bits |= 1 << w
                    grew = True
        return bits

    def members(bits):
        while bits:
            low = bits & -bits
            yield low.bit_length() - 1
            bits ^= low

    def canonical(lo, mask, used, extra, state):
        """(7) A named operation whose value nothing unplaced may see any more is a dead write or
        dead compare-and-set from now on: once placed it is counted with the dead writes used, or
        forgotten; a value nothing unplaced may see is `DEAD`."""
        bits = live(lo, mask, extra)
        used += bin(extra & ~bits & write_bits).count("1")
        extra &= bits
        if state is not DEAD and not awaited(state, lo, mask) and not any(
                bits >> k & 1 and not extra >> k & 1 for k in named_cas.get(state, ())):
            state = DEAD
        return lo, mask, used, extra, state

    def fits(op, state):
        """The value after `op` from `state` if it agrees with its answer there, else None."""
        if op["kind"] == "read":
            return state if state == op["b"] else None
        if op["kind"] == "cas" and op["ok"] is False:
            return state if state != op["a"] else None
        if op["kind"] == "cas" and state != op["a"]:
            return None
        return op["b"]

    def advance(lo, mask, i):
        m, at = mask | 1 << (i - lo), lo
        while m & 1:
            m >>= 1
            at += 1
        return at, m

    def pending(lo, mask):
        """The horizon and the unplaced answered operations that started by it."""
        horizon = INF
        j = lo
        while j < n and sure[j]["start"] <= horizon:
            if not mask >> (j - lo) & 1:
                horizon = min(horizon, sure[j]["end"])
            j += 1
        return horizon, [i for i in range(lo, j) if not mask >> (i - lo) & 1 and sure[i]["start"] <= horizon]

    def successors(lo, mask, used, extra, state):
        horizon, under_way = pending(lo, mask)
        # (2): whatever changes nothing and fits now goes in, as often as the horizon lets more in.
        moved = []
        while True:
            free = [i for i in under_way if (sure[i]["kind"] == "read" or sure[i]["ok"] is False)
                    and fits(sure[i], state) is not None]
            if not free:
                break
            for i in sorted(free, reverse=True):
                lo, mask = advance(lo, mask, i)
            moved += free
            if lo == n:
                break
            horizon, under_way = pending(lo, mask)
        if moved:
            yield canonical(lo, mask, used, extra, state), ("answered", moved)
            return
        # The answered operations that change the value, the earliest answer first.
        for i in sorted(under_way, key=lambda i: sure[i]["end"]):
            if sure[i]["kind"] == "read" or sure[i]["ok"] is False:
                continue
            nxt = fits(sure[i], state)
            if nxt is not None:
                at, m = advance(lo, mask, i)
                yield canonical(at, m, used, extra, nxt), ("answered", [i])
        # (4): the named unanswered operations a value under way waits for ...
        bits = live(lo, mask, extra)
        open_named = list(members(bits & ~extra & started(horizon)))
        wanted = {sure[i]["a"] for i in under_way if sure[i]["kind"] == "cas" and sure[i]["ok"]}
        wanted |= {sure[i]["b"] for i in under_way if sure[i]["kind"] == "read"}
        grew = True
        while grew:
            more = {named[k]["a"] for k in open_named if named[k]["kind"] == "cas" and named[k]["b"] in wanted}
            grew = not more <= wanted
            wanted |= more
        tried = set()
        for k in open_named:
            if named[k]["b"] in wanted:
                nxt = fits(named[k], state)
                if nxt is not None:
                    tried.add(k)
                    yield canonical(lo, mask, used, extra | 1 << k, nxt), ("named", k)
        # ... and what can change a value a failed compare-and-set under way must not see.
        if not any(sure[i]["kind"] == "cas" and sure[i]["ok"] is False and sure[i]["a"] == state
                   for i in under_way):
            return
        # (5), (7): a dead write, or a named one that has become one.
        tokens = bisect.bisect_right(dead_writes, horizon) + bin(write_bits & ~bits & started(horizon)).count("1")
        if tokens > used:
            yield canonical(lo, mask, used + 1, extra, DEAD), ("dead write", None)
        # (6), (7): a dead compare-and-set expecting the value, or a named one that has become one.
        if dead_cas.get(state, INF) <= horizon or any(
                not bits >> k & 1 and named[k]["start"] <= horizon for k in named_cas.get(state, ())):
            yield canonical(lo, mask, used, extra, DEAD), ("dead cas", None)
        for k in open_named:
            if k not in tried:
                nxt = fits(named[k], state)
                if nxt is not None:
                    yield canonical(lo, mask, used, extra | 1 << k, nxt), ("named", k)

    def placed(key):
        return key[0] + bin(key[1]).count("1")

    def witness(key):
        """The operations in the order the search found (None if it cannot be written out), each
        unanswered one that took effect named: for each dead write counted, a dead write (or a
        named one that has become one) that started by then and is not used yet (there is one, by
        (5)); for each dead compare-and-set, one expecting the value."""
        path = []
        while seen[key] is not None:
            key, move = seen[key]
            path.append((key, move))
        order, used_ops, state = [], set(), initial
        for (lo, mask, _, extra, _), (what, arg) in reversed(path):
            if what == "answered":
                picked = [sure[i] for i in arg]
            elif what == "named":
                picked = [named[arg]]
            else:
                horizon, bits = pending(lo, mask)[0], live(lo, mask, extra)
                pool = [o for k, o in enumerate(named) if not bits >> k & 1] + \
                       [o for o in unsure if o["b"] not in expected]
                picked = [o for o in pool if id(o) not in used_ops and o["start"] <= horizon and (
                    o["kind"] == "write" if what == "dead write" else o["kind"] == "cas" and o["a"] == state)][:1]
                if not picked:
                    return None
            for o in picked:
                used_ops.add(id(o))
                order.append(o)
                if o["kind"] == "write" or o["kind"] == "cas" and o["ok"] is not False:
                    state = o["b"]
        return order

    first = canonical(0, 0, 0, 0, initial)
    seen = {first: None}  # each state seen -> the one it came from and how
    best = first
    stack = [(first, successors(*first))]
    # A linearizable history is explained after about one state per operation; one that is not
    # may take the search through many placements of the unanswered operations. Past this many
    # states it gives up and says so.
    budget = 200 * (n + len(unsure)) + 100000
    while stack:
        if len(seen) > budget:
            return "not linearizable, or not found so within %d search states: after %d operations these " \
                   "were still unplaced: %r" % (budget, placed(best), _unplaced(sure, best)[:6])
        parent, successors_left = stack[-1]
        item = next(successors_left, None)
        if item is None:
            stack.pop()
            continue
        key, move = item
        if key in seen:
            continue
        seen[key] = (parent, move)
        # Whatever is left must be unanswered operations, which may never have happened.
        if key[0] == n:
            # The order found is checked on its own, operation by operation, so that a fault of
            # the search can never pass a history.
            order = witness(key)
            fault = "no unanswered operation left for a step" if order is None else _fault(order, sure, initial)
            return None if fault is None else "the order found does not hold (a fault of this checker): " + fault
        if placed(key) > placed(best):
            best = key
        stack.append((key, successors(*key)))
    return "not linearizable: after %d operations none of these fits: %r" % (placed(best), _unplaced(sure, best)[:6])


def _fault(order, sure, initial):
    """What is wrong with `order` as an explanation of the answers (None: nothing): it must hold
    every answered operation once and others at most once, none before an operation that ended
    before it started, and each answer must agree with the value before it."""
    ids = [id(o) for o in order]
    if len(set(ids)) != len(ids) or not {id(o) for o in sure} <= set(ids):
        return "an operation twice, or an answered one left out"
    latest_start, state = -INF, initial
    for o in order:
        latest_start = max(latest_start, o["start"])
        if o["ok"] is not None and o["end"] < latest_start:
            return "%r placed after an operation that started after it ended" % (o,)
        if o["kind"] == "read":
            fits = state == o["b"]
        elif o["kind"] == "write":
            fits = True
        else:
            fits = (state != o["a"]) if o["ok"] is False else (state == o["a"])
        if not fits:
            return "%r does not fit the value %r" % (o, state)
        if o["kind"] == "write" or o["kind"] == "cas" and o["ok"] is not False:
            state = o["b"]
    return None


def _unplaced(sure, key):
    """The answered operations a search state has not placed, the earliest answered first."""
    lo, mask = key[0], key[1]
    out = [sure[i] for i in range(lo, len(sure)) if not mask >> (i - lo) & 1]
    out.sort(key=lambda o: o["end"])
    return out


if __name__ == "__main__":
    with open(sys.argv[1]) as f:
        verdict = check(json.load(f), json.loads(sys.argv[2]) if len(sys.argv) > 2 else 0)
    print(verdict or "linearizable")
    sys.exit(0 if verdict is None else 1)
