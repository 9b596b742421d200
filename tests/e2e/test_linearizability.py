"""The register checker of linearizability.py on small hand-made histories, on random ones beside
a check that tries every order, and on a history kept from a long run of the cluster crash test
(no server is started)."""

import gzip
import itertools
import json
import os
import random
import unittest

from linearizability import check


def op(kind, a, b, start, end, ok=True):
    return {"kind": kind, "a": a, "b": b, "start": start, "end": end, "ok": ok}


def w(b, start, end, ok=True):
    return op("write", None, b, start, end, ok)


def cas(a, b, start, end, ok=True):
    return op("cas", a, b, start, end, ok)


def r(b, start, end):
    return op("read", None, b, start, end)


# (name, history, initial value 0, linearizable?)
CASES = [
    ("empty", [], True),
    ("a write, then a read of it", [w(1, 0, 1), r(1, 2, 3)], True),
    ("a read of a value overwritten before it began", [w(1, 0, 1), w(2, 2, 3), r(1, 4, 5)], False),
    ("concurrent writes read in either order", [w(1, 0, 4), w(2, 1, 5), r(1, 6, 7)], True),
    ("a read of a write that began after it ended", [r(1, 0, 1), w(1, 2, 3)], False),
    ("a cas chain", [w(1, 0, 1), cas(1, 2, 2, 3), cas(2, 3, 4, 5), r(3, 6, 7)], True),
    ("two cas from one value both succeed", [w(1, 0, 1), cas(1, 2, 2, 5), cas(1, 3, 3, 6)], False),
    ("a failed cas while the value stayed what it expects", [w(1, 0, 1), cas(1, 9, 2, 3, False), r(1, 4, 5)], False),
    ("a failed cas before the value it expects came", [cas(1, 9, 0, 3, False), w(1, 1, 2), r(1, 4, 5)], True),
    ("a failed cas explained by a concurrent write",
     [w(1, 0, 1), cas(1, 9, 2, 5, False), w(2, 3, 4), r(2, 6, 7)], True),
    ("a failed cas needing the value changed by an unanswered write",
     [w(1, 0, 1), w(5, 1.5, 1.6, None), cas(1, 9, 2, 3, False), w(2, 4, 5), r(2, 6, 7)], True),
    ("an unanswered write that began too late to explain a failed cas",
     [w(1, 0, 1), cas(1, 9, 2, 3, False), w(5, 3.5, 3.6, None), r(1, 6, 7)], False),
    ("one unanswered write cannot explain two failed cas",
     [w(5, 0, 0.5, None), w(1, 1, 2), cas(1, 8, 3, 4, False), w(2, 5, 6), cas(2, 9, 7, 8, False), w(3, 9, 10)],
     False),
    ("two unanswered writes explain two failed cas",
     [w(5, 0, 0.5, None), w(6, 0, 0.5, None), w(1, 1, 2), cas(1, 8, 3, 4, False), w(2, 5, 6),
      cas(2, 9, 7, 8, False), w(3, 9, 10)], True),
    ("an unanswered write whose value a cas found, long after it ended",
     [w(1, 0, 1, None), w(2, 2, 3), cas(1, 4, 5, 6)], True),
    ("an unanswered write read before it began", [r(1, 0, 1), w(1, 2, 3, None)], False),
    ("an unanswered cas that took effect, seen by a read",
     [w(1, 0, 1), cas(1, 2, 2, 3, None), r(2, 4, 5)], True),
    ("an unanswered cas seen while the value it expects was gone",
     [w(1, 0, 1), w(3, 2, 3), cas(1, 2, 4, 5, None), r(2, 6, 7)], False),
    ("an unanswered cas explaining a failed cas",
     [w(1, 0, 1), cas(1, 7, 1.5, 1.6, None), cas(1, 9, 2, 3, False), r(7, 4, 5)], True),
    ("a chain of unanswered operations a cas needs",
     [w(1, 0, 1, None), cas(1, 2, 0.5, 1, None), cas(2, 3, 0.7, 1, None), w(9, 1.5, 2), cas(3, 4, 0, 2.5)], True),
    ("a value needed twice: an unanswered write taking effect once",
     [w(1, 0, 1, None), cas(1, 2, 2, 3), w(4, 4, 5), cas(1, 5, 6, 7)], False),
    ("an unanswered write no longer seen explains a later failed cas",
     [w(5, 0, 0.5, None), cas(5, 8, 0.6, 0.7, False), w(1, 1, 2), cas(1, 9, 3, 4, False), w(2, 5, 6)], True),
    ("an unanswered write explaining a failed cas, then seen where it is still the value",
     [w(5, 0, 0.5, None), w(1, 1, 2), cas(1, 9, 3, 4, False), cas(5, 8, 4.5, 4.6, False), w(2, 5, 6)], False),
    ("the initial value, changed by unanswered writes only", [w(1, 0, 1, None), cas(0, 9, 2, 3, False)], True),
    ("the initial value never changed", [cas(0, 9, 2, 3, False)], False),
    ("an unanswered read says nothing", [w(1, 0, 1), op("read", None, 7, 2, 3, None)], True),
]


def brute_force(history, initial):
    """Every order of the answered operations and of each subset of the unanswered ones."""
    history = [o for o in history if not (o["kind"] == "read" and o["ok"] is None)]
    sure = [o for o in history if o["ok"] is not None]
    unsure = [o for o in history if o["ok"] is None]
    for size in range(len(unsure) + 1):
        for chosen in itertools.combinations(unsure, size):
            for order in itertools.permutations(sure + list(chosen)):
                if fits_order(order, initial):
                    return True
    return False


def fits_order(order, initial):
    for i, x in enumerate(order):
        for y in order[i + 1:]:
            if y["ok"] is not None and y["end"] < x["start"]:
                return False
    state = initial
    for x in order:
        if x["kind"] == "read":
            if state != x["b"]:
                return False
        elif x["kind"] == "write":
            state = x["b"]
        elif x["ok"] is False:
            if state == x["a"]:
                return False
        elif state == x["a"]:
            state = x["b"]
        else:
            return False
    return True


def random_history(rng, count):
    """A history of `count` operations by two to four clients: the answers come from a register
    changed at a random point of each operation or, for some left unanswered, after its end; some
    answers are dropped, some are changed."""
    clients = rng.randint(2, 4)
    loss = rng.choice([0.1, 0.25, 0.5])
    clock = [rng.random() for _ in range(clients)]
    values = [0]
    ops = []
    for v in range(1, count + 1):
        c = rng.randrange(clients)
        start = clock[c]
        end = start + rng.choice([0.2, 1, 3])
        clock[c] = end + rng.random() * 0.5
        roll = rng.random()
        kind = "write" if roll < 0.3 else "read" if roll < 0.4 else "cas"
        ops.append({"kind": kind, "a": rng.choice(values[-3:]) if kind == "cas" else None, "b": v,
                    "start": start, "end": end,
                    "at": rng.uniform(start, end + (3 if kind != "read" and rng.random() < 0.2 else 0))})
        if kind != "read":
            values.append(v)
    state = 0
    for o in sorted(ops, key=lambda o: o["at"]):
        if o["kind"] == "read":
            o["b"], o["ok"] = state, True
            continue
        took = o["kind"] == "write" or state == o["a"]
        o["ok"] = took
        if o["at"] > o["end"] or rng.random() < loss:
            o["ok"] = None
            if rng.random() < 0.5:
                continue  # never took effect
        if took:
            state = o["b"]
    for o in ops:
        del o["at"]
        if rng.random() < 0.15 and o["ok"] is not None and o["kind"] == "cas":
            o["ok"] = not o["ok"]
        elif rng.random() < 0.3 and o["kind"] == "read":
            o["b"] = rng.choice(values)
    return ops


class RegisterCheckTest(unittest.TestCase):
    def test_hand_made_histories(self):
        for name, history, linearizable in CASES:
            with self.subTest(name):
                self.assertEqual(brute_force(history, 0), linearizable, "the case itself is wrong")
                verdict = check(history, 0)
                self.assertEqual(verdict is None, linearizable, verdict)

    def test_random_histories_agree_with_trying_every_order(self):
        rng = random.Random(20261230)
        verdicts = {True: 0, False: 0}
        for _ in range(500):
            history = random_history(rng, rng.randint(2, 7))
            want = brute_force(history, 0)
            verdict = check(history, 0)
            self.assertEqual(verdict is None, want, "%r: %s" % (history, verdict))
            verdicts[want] += 1
        # Both kinds came up often enough to mean something.
        self.assertGreater(min(verdicts.values()), 75, verdicts)

    def test_a_long_partition_run_is_decided(self):
        # The 2,673 register operations of a run where leaders of a three-node cluster were cut off
        # and nodes paused 100 times, 330 of them unanswered (times in seconds from the first
        # start): linearizable, and decided in well under a second.
        with gzip.open(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "register_history_partitions.json.gz")) as f:
            history = [dict(zip(("kind", "a", "b", "start", "end", "ok"), row)) for row in json.load(f)]
        self.assertEqual(sum(o["ok"] is None for o in history), 330)
        self.assertIsNone(check(history, 0))
        # Not so once an early compare-and-set is said to have found a value written seconds after
        # it was answered.
        early = [o for o in history if o["kind"] == "cas" and o["ok"]][10]
        early["a"] = next(o["b"] for o in history if o["kind"] == "write" and o["ok"] and o["start"] > early["end"] + 5)
        self.assertIsNotNone(check(history, 0))

    def test_a_history_writing_a_value_twice_is_refused(self):
        with self.assertRaises(ValueError):
            check([w(1, 0, 1), w(1, 2, 3)], 0)
        with self.assertRaises(ValueError):
            check([w(0, 0, 1)], 0)


if __name__ == "__main__":
    unittest.main()
