"""Waiting on a condition variable for something that may also change without a notify."""

import time

POLL_SECONDS = 0.05


def wait_until(cond, predicate, timeout, give_up=lambda: False):
    """With `cond` held, waits until predicate() is truthy and returns its value; it is
    evaluated after every notify and at least every 50 ms. Returns None once `timeout`
    seconds have passed or give_up() is true."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        remaining = deadline - time.monotonic()
        if remaining <= 0 or give_up():
            return None
        cond.wait(min(remaining, POLL_SECONDS))
