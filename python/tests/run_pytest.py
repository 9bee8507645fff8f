"""Runs pytest on the files given for ctest.

Exit codes: pytest's own, except that "no tests collected" (5) becomes a
failure (1), and 77 (ctest's skip) when the package is not in the build,
so that a build without the module reports the tests as skipped, not as
failed or passed."""

import importlib.util
import sys


def main():
    if importlib.util.find_spec("despeckle") is None:
        print("despeckle is not importable (PYTHONPATH=<build>/python): skipped")
        return 77
    try:
        import despeckle._despeckle  # noqa: F401
    except ImportError as error:
        print(f"the extension module despeckle._despeckle is not built ({error}): skipped")
        return 77

    import pytest

    status = pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]])
    if status == pytest.ExitCode.NO_TESTS_COLLECTED:
        print("pytest collected no tests: that is a failure here")
        status = 1
    return int(status)


# Dask's worker processes are spawned and import this file again as
# __mp_main__: only the parent runs pytest.
if __name__ == "__main__":
    sys.exit(main())
