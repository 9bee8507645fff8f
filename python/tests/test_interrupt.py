"""Stopping a long run from Python: a callback that raises, and Ctrl-C."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import despeckle
from conftest import QUICK, scene

# Large enough that an uninterrupted run takes many seconds.
BIG = dict(QUICK, window=31, patch=7)


@pytest.fixture(scope="module")
def big_image():
    return np.tile(scene(256, 256, seed=11), (8, 8))


@pytest.mark.parametrize("error", [KeyboardInterrupt, RuntimeError])
def test_an_exception_from_progress_stops_the_run_and_is_raised(big_image, error):
    calls = []

    def progress(done, total):
        calls.append(done)
        raise error("stop")

    start = time.monotonic()
    with pytest.raises(error, match="stop"):
        despeckle.filter(big_image, **BIG, threads=2, progress=progress)
    assert time.monotonic() - start < 10
    assert len(calls) == 1


def test_sigint_raises_keyboard_interrupt(big_image):
    # The signal arrives while the calling thread waits with the GIL
    # released; it is seen at the next step.
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            despeckle.filter(big_image, **BIG, threads=2)
    finally:
        timer.cancel()
    assert time.monotonic() - start < 10
    # The module works on after an interrupted run.
    small = scene(16, 16)
    assert despeckle.filter(small, **QUICK, threads=2).shape == (16, 16)


def test_other_python_threads_run_while_the_filter_runs(big_image):
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    thread = threading.Thread(target=tick)
    thread.start()
    calls = []

    def progress(done, total):
        calls.append(done)
        if len(calls) == 5:
            raise KeyboardInterrupt

    try:
        with pytest.raises(KeyboardInterrupt):
            despeckle.filter(big_image, **BIG, threads=2, progress=progress)
    finally:
        stop.set()
        thread.join()
    # About 0.5 s of filtering: the ticking thread got the GIL meanwhile.
    assert len(ticks) > 10
