"""Fixtures of the calendar search tests: real bcolz stores on disk."""
import itertools

import bcolz
import numpy as np
import pytest


@pytest.fixture
def store(tmp_path):
    """make(rows, dtype=float): a bcolz carray in a fresh folder, one- or
    two-dimensional as `rows` is."""
    names = itertools.count()

    def make(rows, dtype=float):
        rootdir = str(tmp_path / ("store%d" % next(names)))
        return bcolz.carray(np.asarray(rows, dtype=dtype), rootdir=rootdir, mode="w")

    return make
