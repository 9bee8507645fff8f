"""Installs the package with pip into a fresh virtual environment, offline,
and checks that it filters from outside the source tree with the same bits
as the build tree's module.

    pip_install.py SOURCE_DIR BUILD_TREE_PACKAGE_DIR SCRATCH_DIR

The environment sees the system's packages (NumPy), so the install needs no
index: pip runs with --no-build-isolation --no-index. Exit code 77 (ctest's
skip) when venv, pip, setuptools or wheel is not there to do it.
"""

import os
import shutil
import subprocess
import sys

SKIP = 77

# Run by each interpreter in turn: filters a fixed array a few ways and saves
# the results, and says where the package came from.
FILTER_SCRIPT = r"""
import sys
import numpy as np
import despeckle

rng = np.random.default_rng(20261231)
image = rng.gamma(2.0, 50.0, size=(61, 77))
results = {
    "looks2": despeckle.filter(image, looks=2),
    "looks4_float32": despeckle.filter(image.astype(np.float32), looks=4),
    "auto": despeckle.filter(image, looks="auto"),
}
np.savez(sys.argv[1], **results)
print(despeckle.__file__)
"""


def run(args, **kwargs):
    shown = ["<filter script>" if a == FILTER_SCRIPT else a for a in args]
    print("+", " ".join(shown), flush=True)
    return subprocess.run(args, **kwargs)


def main():
    source, build_package, scratch = (os.path.abspath(a) for a in sys.argv[1:4])
    for module in ("venv", "ensurepip", "setuptools", "wheel", "numpy"):
        probe = subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True)
        if probe.returncode != 0:
            print(f"{sys.executable} has no {module} module: the pip install test is skipped")
            return SKIP

    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    venv = os.path.join(scratch, "venv")
    made = run([sys.executable, "-m", "venv", "--system-site-packages", venv],
               capture_output=True, text=True)
    if made.returncode != 0:
        print(f"no virtual environment could be made, the test is skipped:\n{made.stderr}")
        return SKIP
    python = os.path.join(venv, "bin", "python")
    if subprocess.run([python, "-m", "pip", "--version"], capture_output=True).returncode != 0:
        print("the virtual environment has no pip: the pip install test is skipped")
        return SKIP

    # The build's files go to the scratch directory, not into the source
    # tree; the jobs are few, since ctest runs other tests meanwhile.
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["DESPECKLE_PIP_BUILD"] = os.path.join(scratch, "build")
    env.setdefault("DESPECKLE_JOBS", "2")
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    installed = run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                     "--no-cache-dir", source], cwd=scratch, env=env)
    if installed.returncode != 0:
        print("pip install failed")
        return 1

    # The installed package, from a directory outside the source tree, with
    # no PYTHONPATH: only the environment's site-packages can provide it.
    outside = os.path.join(scratch, "elsewhere")
    os.makedirs(outside)
    ran = run([python, "-c", FILTER_SCRIPT, os.path.join(scratch, "installed.npz")],
              cwd=outside, env=env, capture_output=True, text=True)
    print(ran.stdout, ran.stderr, sep="")
    if ran.returncode != 0:
        print("the installed package did not run")
        return 1
    site = os.path.realpath(venv)
    if not os.path.realpath(ran.stdout.strip()).startswith(site + os.sep):
        print(f"despeckle was imported from {ran.stdout.strip()}, not from {site}")
        return 1

    tree_env = dict(env, PYTHONPATH=os.path.dirname(build_package))
    ran = run([sys.executable, "-c", FILTER_SCRIPT, os.path.join(scratch, "tree.npz")],
              cwd=outside, env=tree_env, capture_output=True, text=True)
    print(ran.stdout, ran.stderr, sep="")
    if ran.returncode != 0:
        print("the build tree's module did not run")
        return 1

    import numpy as np

    status = 0
    with np.load(os.path.join(scratch, "installed.npz")) as got, \
            np.load(os.path.join(scratch, "tree.npz")) as want:
        for name in want.files:
            a, b = got[name], want[name]
            # The same bits: the same dtype, and every value, NaN included,
            # compared by its representation.
            same = a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
            print(f"{name}: {'the same bits' if same else 'DIFFERENT'} ({a.dtype}, {a.shape})")
            status |= 0 if same else 1
    if status == 0:
        shutil.rmtree(scratch, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
