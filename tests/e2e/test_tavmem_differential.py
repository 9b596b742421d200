"""Randomized differential test against redis-server 7.0: PFCOUNT estimates, geo codes, positions
and hashes, and INCRBYFLOAT texts must agree. Left out by design: GEODIST (a different Earth
radius), the 11th GEOHASH character, decimal INCRBYFLOAT steps (Tavri adds in double, Redis in long double), LPUSH order and
PX rounding."""

import random
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import redis

from harness import Server, ready_port, skip_without_binary


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@skip_without_binary
@unittest.skipUnless(shutil.which("redis-server"), "redis-server not installed")
class Differential(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.redis_dir = tempfile.mkdtemp(prefix="tavmem_redis_")
        cls.redis_port = free_port()
        cls.redis_proc = subprocess.Popen(
            ["redis-server", "--port", str(cls.redis_port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", cls.redis_dir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.ref = redis.Redis(port=cls.redis_port, socket_timeout=30)
        deadline = time.monotonic() + 30
        while True:
            try:
                cls.ref.ping()
                break
            except redis.ConnectionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        cls.server = Server(env={"TAVRI_TAVMEM_PORT": "auto"})
        cls.tav = redis.Redis(port=ready_port(cls.server, "tavmem"), socket_timeout=30)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        cls.redis_proc.kill()
        cls.redis_proc.wait()
        shutil.rmtree(cls.redis_dir, ignore_errors=True)

    def both(self, *args):
        return self.ref.execute_command(*args), self.tav.execute_command(*args)

    def test_pfcount_agrees(self):
        rng = random.Random(11)
        for round_ in range(12):
            key = "hll%d" % round_
            n = rng.choice([1, 10, 100, 700, 800, 5000, 50000])
            elems = ["e%d_%d" % (round_, rng.randrange(10 ** 9)) for _ in range(n)]
            for i in range(0, len(elems), 500):
                self.both("PFADD", key, *elems[i:i + 500])
            ref, tav = self.both("PFCOUNT", key)
            self.assertEqual(tav, ref, "PFCOUNT of %d elements" % n)
        self.both("PFMERGE", "merged", "hll3", "hll4", "hll5")
        ref, tav = self.both("PFCOUNT", "merged")
        self.assertEqual(tav, ref)
        ref, tav = self.both("PFCOUNT", "hll1", "hll2", "hll6")
        self.assertEqual(tav, ref)

    def test_geo_codes_positions_and_hashes_agree(self):
        rng = random.Random(5)
        args = []
        for i in range(300):
            lon = round(rng.uniform(-180, 180), 6)
            lat = round(rng.uniform(-85.05112878, 85.05112878), 6)
            args += [lon, lat, "m%d" % i]
        self.both("GEOADD", "geo", *args)
        members = ["m%d" % i for i in range(300)]
        for m in members:
            ref, tav = self.both("ZSCORE", "geo", m)
            self.assertEqual(float(tav), float(ref), m)
        # Redis pads the 11th character of a 52-bit code with zero bits; Tavri encodes the
        # decoded point to full 11-character precision. The first ten characters agree.
        ref, tav = self.both("GEOHASH", "geo", *members)
        self.assertEqual([h[:10] for h in tav], [h[:10] for h in ref])
        ref, tav = self.both("GEOPOS", "geo", *members)
        for (rl, ra), (tl, ta) in zip(ref, tav):
            self.assertAlmostEqual(float(tl), float(rl), places=12)
            self.assertAlmostEqual(float(ta), float(ra), places=12)

    def test_incrbyfloat_agrees_on_binary_fractions(self):
        rng = random.Random(3)
        for i in range(200):
            step = rng.randint(-4000, 4000) / 8.0
            ref, tav = self.both("INCRBYFLOAT", "f", step)
            self.assertEqual(tav, ref, "step %r" % step)
        ref, tav = self.both("INCRBYFLOAT", "big", "1e15")
        self.assertEqual(tav, ref)


if __name__ == "__main__":
    unittest.main()
