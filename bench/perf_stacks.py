"""Shares of `perf script -F comm,ip,sym` samples under named frames, for the profile scripts.

read_stacks(path): one list per sample, its thread name first, then its frames leaf first.
print_shares(stacks, rows): rows of (label, patterns); a sample counts for a row when every
pattern matches one of its frames ("a|b": either; a leading "!": no frame matches)."""


def read_stacks(path):
    stacks, cur = [], []
    for line in open(path):
        if not line.strip():
            if cur:
                stacks.append(cur)
            cur = []
        elif not line[0].isspace():
            cur = [line.split()[0]]
        else:
            parts = line.strip().split(None, 1)
            cur.append(parts[1] if len(parts) > 1 else "?")
    if cur:
        stacks.append(cur)
    return stacks


def has(stack, pat):
    if pat.startswith("!"):
        return not has(stack, pat[1:])
    return any(any(p in f for p in pat.split("|")) for f in stack[1:])


def print_shares(stacks, rows):
    total = len(stacks) or 1
    print("    %-56s %6s" % ("of " + str(total) + " samples", "share"))
    for name, pats in rows:
        n = sum(1 for s in stacks if all(has(s, p) for p in pats))
        print("    %-56s %5.1f%%" % (name, 100.0 * n / total))
