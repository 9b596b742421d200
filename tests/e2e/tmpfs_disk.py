"""A small disk for the full-disk tests: a tmpfs of a given size mounted at a path (mounting needs
root, as in CI; a test skips when it cannot mount)."""

import os
import subprocess
import time


class Tmpfs:
    def __init__(self, path, size):
        self.path = path
        os.makedirs(path)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0700" % size, "tmpfs", path],
                           capture_output=True, text=True)
        self.mounted = r.returncode == 0
        self.error = r.stderr.strip()

    def resize(self, size):
        """Grows (or shrinks) the disk in place: the files stay."""
        subprocess.run(["mount", "-o", "remount,size=%s" % size, self.path], check=True)

    def unmount(self, timeout=60):
        if not self.mounted:
            return
        # A process that was just killed may hold the mount a moment longer.
        deadline = time.monotonic() + timeout
        while subprocess.run(["umount", self.path], capture_output=True).returncode != 0:
            if time.monotonic() > deadline:
                subprocess.run(["umount", "-l", self.path], capture_output=True)
                raise AssertionError("could not unmount " + self.path)
            time.sleep(0.05)
        self.mounted = False
