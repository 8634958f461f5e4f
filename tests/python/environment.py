"""Environments for the processes that tests start."""

import os

# Set by scripts/sanitize.sh for processes that load the sanitised module; other programs
# (an X server, another Python) must not inherit them.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def tool_environment(**changes):
    env = {name: value for name, value in os.environ.items() if name not in SANITIZER_VARIABLES}
    env.update(changes)
    return env
