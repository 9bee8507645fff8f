#!/usr/bin/env python3
"""Natural scenes with simulated speckle, and the scores of a filtered result.

The synthetic scenes of make-scene are piecewise constant; settings chosen on
them alone smooth away the texture and shading of real scenes. This module
makes an evaluation set from the photographs that scikit-image bundles (no
download) and scores results on it the way despeckle-eval does.

Scenes
  Ten images of scikit-image 0.19 (the Debian package python3-skimage): grey
  is the mean of the colour channels, the clean amplitude is grey + 1 (so that
  no pixel is 0, which the ratio image and the speckle model need), crops are
  256 x 256 or the whole image where it is smaller (TUNING below says where
  each crop lies). HELDOUT holds other crops of grass and chelsea, which
  overlap no tuning crop, and one make-scene scene: the quality guard test
  filters them, and no setting is chosen on them.

Speckle
  As make-scene: amplitude = clean * sqrt(n), n ~ Gamma(L, 1/L) (intensity
  speckle of L looks), drawn by NumPy's default generator (PCG64) seeded with
  (seed, scene index, round(1000 L)) so that every scene and L gets its own
  stream and a run is repeatable.

Scores (amplitudes throughout; the same definitions as tools/eval/metrics.h)
  psnr      10 log10(peak^2 / MSE), peak 255 (despeckle-eval's default; the
            clean amplitudes lie in 1 .. 256)
  ssim      Gaussian-window SSIM (11 x 11, sigma 1.5, cut at the border and
            renormalised), C1 = (0.01 peak)^2, C2 = (0.03 peak)^2
  ratio     mean and ENL of input intensity / result intensity over the whole
            image (pixels where the result is 0 left out)
  spikes    isolated spikes per 10,000 pixels: an interior pixel (one with all
            8 neighbours) is a spike when its result is within 1 % of its
            speckled input, |f - y| <= 0.01 y, while its result differs from
            the median m of its 8 neighbours' results by more than 3 dB in
            intensity: f > sqrt(2) m or f < m / sqrt(2) (m is the mean of the
            4th and 5th of the 8 sorted values). Given the clean image, a
            pixel that is such an outlier there too (a point target, a star)
            is no spike. The rate is the count over the interior pixels
            times 10,000.

Command line:
  tools/natural_scenes.py --list
  tools/natural_scenes.py --export DIR [--looks 1 2 4 8] [--seed 1] [--heldout]
writes DIR/<scene>_clean.tif and DIR/<scene>_L<L>.tif (float32 GeoTIFFs
without georeference, amplitudes), which despeckle-eval and otbcli_* read.
"""

import argparse
import math
import os
import sys

import numpy as np

# skimage.data names, their crops (r0, c0, rows, cols; None: the whole image).
# Crops are centred unless a held-out crop of the same image needs the room;
# where an image is smaller than 256 in a direction the crop takes all of it.
TUNING = [
    ("chelsea", (44, 195, 256, 256)),    # right and bottom: eye, nose, whiskers
    ("grass", (0, 0, 256, 256)),         # top-left quarter
    ("gravel", (128, 128, 256, 256)),    # centre
    ("coins", (23, 64, 256, 256)),       # centre
    ("page", (0, 64, 191, 256)),         # all rows, centre columns
    ("text", (0, 96, 172, 256)),         # all rows, centre columns
    ("rocket", (85, 192, 256, 256)),     # centre
    ("hubble_deep_field", (308, 372, 256, 256)),  # centre
    ("retina", (577, 577, 256, 256)),    # centre
    ("microaneurysms", None),            # 102 x 102, whole
]

# Named in the evaluation set but not in scikit-image 0.19 (they came later).
MISSING = ["motorcycle_left", "ihc"]

# The held-out crops of the quality guard: (name, crop) of a photograph, or
# ("synthetic", (rows, cols, seed)) of make-scene.
HELDOUT = [
    ("grass", (256, 256, 256, 256)),     # bottom-right quarter; tuning has top-left
    ("chelsea", (0, 0, 192, 192)),       # top-left: ear, left eye; tuning starts at col 195
    ("synthetic", (192, 192, 301)),      # make-scene, a seed no sweep uses
]

LOOKS = [1, 2, 4, 8]
PEAK = 255.0
SEED = 1
SPIKE_CLOSE = 0.01         # |f - y| <= SPIKE_CLOSE * y
SPIKE_FACTOR = math.sqrt(2.0)  # 3 dB in intensity, in amplitude


def scene_id(name, crop):
    """A short name of a crop, used in file names and tables."""
    if name == "synthetic":
        rows, cols, seed = crop
        return f"synthetic_{rows}x{cols}_s{seed}"
    if crop is None:
        return name
    return f"{name}_{crop[0]}_{crop[1]}"


def grey(name):
    """The image `name` of skimage.data as float64 grey (mean of channels)."""
    from skimage import data

    image = np.asarray(getattr(data, name)(), dtype=np.float64)
    if image.ndim == 3:
        image = image[..., :3].mean(axis=2)
    return image


def clean(name, crop):
    """The clean amplitude of a crop of a photograph: grey + 1."""
    image = grey(name)
    if crop is not None:
        r0, c0, rows, cols = crop
        if r0 + rows > image.shape[0] or c0 + cols > image.shape[1]:
            raise ValueError(f"crop {crop} reaches outside {name} {image.shape}")
        image = image[r0:r0 + rows, c0:c0 + cols]
    return np.ascontiguousarray(image + 1.0)


def speckle(clean_amplitude, looks, seed, index):
    """clean * sqrt(Gamma(L, 1/L)), from its own repeatable stream."""
    rng = np.random.default_rng([int(seed), int(index), int(round(1000 * looks))])
    n = rng.gamma(shape=float(looks), scale=1.0 / float(looks), size=clean_amplitude.shape)
    return clean_amplitude * np.sqrt(n)


def natural_set(looks, seed=SEED, scenes=None):
    """[(scene id, clean, speckled)] of the tuning crops at `looks`."""
    chosen = TUNING if scenes is None else [s for s in TUNING if s[0] in scenes]
    out = []
    for name, crop in chosen:
        index = [s[0] for s in TUNING].index(name)
        c = clean(name, crop)
        out.append((scene_id(name, crop), c, speckle(c, looks, seed, index)))
    return out


def heldout_natural(looks, seed=SEED):
    """[(scene id, clean, speckled)] of the held-out photograph crops. Their
    streams are apart from the tuning crops' (index 100 + position)."""
    out = []
    for position, (name, crop) in enumerate(HELDOUT):
        if name == "synthetic":
            continue
        c = clean(name, crop)
        out.append((scene_id(name, crop), c, speckle(c, looks, seed, 100 + position)))
    return out


def synthetic(rows, cols, seed, looks, make_scene):
    """(clean, speckled) of a make-scene scene, read from its 8-bit BMPs (as
    tools/sweep.py scores the synthetic scenes)."""
    import subprocess
    import tempfile

    with tempfile.TemporaryDirectory(prefix="natural-scenes-") as work:
        noisy = os.path.join(work, "noisy.bmp")
        clean_path = os.path.join(work, "clean.bmp")
        subprocess.run([make_scene, "--rows", str(rows), "--cols", str(cols), "--looks",
                        f"{looks:g}", "--seed", str(seed), "--out", noisy, "--clean",
                        clean_path], check=True, stdout=subprocess.DEVNULL)
        return read_tif(clean_path), read_tif(noisy)


def heldout_set(looks, make_scene, seed=SEED):
    """[(scene id, clean, speckled)] of every held-out scene at `looks`."""
    out = heldout_natural(looks, seed)
    for name, crop in HELDOUT:
        if name == "synthetic":
            out.append((scene_id(name, crop), *synthetic(*crop, looks, make_scene)))
    return out


# ---------------------------------------------------------------- scores


def psnr(result, reference, peak=PEAK):
    mse = float(np.mean((np.asarray(result, np.float64) - reference) ** 2))
    if mse == 0.0:
        return math.inf
    return -math.inf if math.isinf(mse) else 10.0 * math.log10(peak * peak / mse)


def _gauss_mean(x, weights):
    """Weighted local mean with the window cut at the border, renormalised."""
    radius = len(weights) // 2

    def one_axis(a, axis):
        acc = np.zeros_like(a)
        wsum = np.zeros(a.shape[axis])
        n = a.shape[axis]
        for k in range(-radius, radius + 1):
            lo, hi = max(0, -k), min(n, n - k)  # output positions with a source
            if lo >= hi:
                continue
            src = [slice(None)] * a.ndim
            dst = [slice(None)] * a.ndim
            src[axis] = slice(lo + k, hi + k)
            dst[axis] = slice(lo, hi)
            acc[tuple(dst)] += weights[k + radius] * a[tuple(src)]
            wsum[lo:hi] += weights[k + radius]
        shape = [1] * a.ndim
        shape[axis] = n
        return acc / wsum.reshape(shape)

    return one_axis(one_axis(x, 1), 0)


def ssim(a, b, peak=PEAK, radius=5, sigma=1.5):
    a = np.asarray(a, np.float64)
    b = np.asarray(b, np.float64)
    k = np.arange(-radius, radius + 1)
    w = np.exp(-(k * k) / (2.0 * sigma * sigma))
    mx, my = _gauss_mean(a, w), _gauss_mean(b, w)
    vx = _gauss_mean(a * a, w) - mx * mx
    vy = _gauss_mean(b * b, w) - my * my
    cxy = _gauss_mean(a * b, w) - mx * my
    c1, c2 = (0.01 * peak) ** 2, (0.03 * peak) ** 2
    s = ((2 * mx * my + c1) * (2 * cxy + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2))
    return float(s.mean())


def enl(values):
    values = np.asarray(values, np.float64)
    mean, var = float(values.mean()), float(values.var())
    if var > 0:
        return mean * mean / var
    return math.inf if mean != 0 else math.nan


def ratio_stats(speckled, result):
    """(mean, ENL) of speckled intensity / result intensity over the image,
    without the pixels where the result is 0."""
    result = np.asarray(result, np.float64)
    keep = result != 0
    if not keep.any():
        return math.nan, math.nan
    q = (np.asarray(speckled, np.float64)[keep] / result[keep]) ** 2
    return float(q.mean()), enl(q)


def _outliers(f):
    """Interior pixels more than 3 dB from the median of their 8 neighbours."""
    rows, cols = f.shape
    neighbours = np.stack([f[1 + di:rows - 1 + di, 1 + dj:cols - 1 + dj]
                           for di in (-1, 0, 1) for dj in (-1, 0, 1) if (di, dj) != (0, 0)])
    neighbours.sort(axis=0)
    m = 0.5 * (neighbours[3] + neighbours[4])
    fc = f[1:-1, 1:-1]
    return (fc > SPIKE_FACTOR * m) | (fc < m / SPIKE_FACTOR)


def spike_mask(speckled, result, reference=None):
    """The isolated spikes (see the module's text) as a boolean image; the
    border rows and columns are never spikes."""
    f = np.asarray(result, np.float64)
    y = np.asarray(speckled, np.float64)
    mask = np.zeros(f.shape, bool)
    if f.shape[0] < 3 or f.shape[1] < 3:
        return mask
    fc = f[1:-1, 1:-1]
    yc = y[1:-1, 1:-1]
    spikes = (np.abs(fc - yc) <= SPIKE_CLOSE * yc) & _outliers(f)
    if reference is not None:
        spikes &= ~_outliers(np.asarray(reference, np.float64))
    mask[1:-1, 1:-1] = spikes
    return mask


def spikes_per_10k(speckled, result, reference=None):
    f = np.asarray(result)
    interior = max(0, f.shape[0] - 2) * max(0, f.shape[1] - 2)
    if interior == 0:
        return 0.0
    return float(spike_mask(speckled, result, reference).sum()) * 1e4 / interior


def scores(reference, speckled, result, peak=PEAK):
    """All scores of one result as a dict."""
    mean, ratio_enl = ratio_stats(speckled, result)
    return {
        "psnr": psnr(result, reference, peak),
        "ssim": ssim(result, reference, peak),
        "ratio_mean": mean,
        "ratio_enl": ratio_enl,
        "spikes": spikes_per_10k(speckled, result, reference),
    }


# ---------------------------------------------------------------- files


def write_tif(path, image):
    """A float32 GeoTIFF of one band, without georeference, written under a
    temporary name and renamed when complete."""
    import warnings

    import rasterio
    from rasterio.errors import NotGeoreferencedWarning

    image = np.asarray(image, np.float32)
    tmp = path + ".part"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", NotGeoreferencedWarning)
        with rasterio.open(tmp, "w", driver="GTiff", width=image.shape[1],
                           height=image.shape[0], count=1, dtype="float32") as dst:
            dst.write(image, 1)
    os.replace(tmp, path)


def read_tif(path):
    """Band 1 of a raster GDAL reads (GeoTIFF, BMP) as float64."""
    import warnings

    import rasterio
    from rasterio.errors import NotGeoreferencedWarning

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", NotGeoreferencedWarning)
        with rasterio.open(path) as src:
            return src.read(1).astype(np.float64)


def export(directory, looks, seed, heldout):
    os.makedirs(directory, exist_ok=True)
    written = []
    for L in looks:
        chosen = natural_set(L, seed) + (heldout_natural(L, seed) if heldout else [])
        for sid, c, y in chosen:
            clean_path = os.path.join(directory, f"{sid}_clean.tif")
            if not os.path.exists(clean_path):
                write_tif(clean_path, c)
                written.append(clean_path)
            path = os.path.join(directory, f"{sid}_L{L:g}.tif")
            write_tif(path, y)
            written.append(path)
    return written


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--list", action="store_true", help="print the scenes and crops")
    ap.add_argument("--export", metavar="DIR", help="write clean and speckled float32 TIFFs")
    ap.add_argument("--looks", type=float, nargs="+", default=LOOKS)
    ap.add_argument("--seed", type=int, default=SEED)
    ap.add_argument("--heldout", action="store_true", help="also the held-out photograph crops")
    args = ap.parse_args(argv)
    if not args.list and not args.export:
        ap.error("give --list or --export DIR")
    if any(not (L > 0 and math.isfinite(L)) for L in args.looks):
        ap.error("--looks: every value must be a positive number")
    if args.list:
        for name, crop in TUNING:
            c = clean(name, crop)
            print(f"tuning   {scene_id(name, crop):28s} {c.shape[0]} x {c.shape[1]}")
        for name, crop in HELDOUT:
            print(f"heldout  {scene_id(name, crop)}")
        print("missing from scikit-image 0.19: " + ", ".join(MISSING))
    if args.export:
        for path in export(args.export, args.looks, args.seed, args.heldout):
            print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
