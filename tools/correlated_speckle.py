"""Correlated speckle as a radar product has it, for the evaluation scripts.

The model is that of make-scene --oversampling (tools/scene/correlated_speckle.h):
per look a circular complex Gaussian white field (real and imaginary parts
standard normal) is band-limited in both axes by the filter g whose spectrum
is the Hamming-type weight

    G(f) = a + (1 - a) cos(2 pi f F)   for |f| < 1 / (2 F),  0 beyond,

F the oversampling (sampling rate over bandwidth), a the weighting; g holds
the exact impulse response of G for |n| <= K = ceil(10 F):

    g(n) = b [a sinc(b n) + (1 - a) / 2 (sinc(b n - 1) + sinc(b n + 1))],  b = 1 / F.

|field|^2 is divided by its expectation 2 (sum g^2)^2 (mean 1), and ceil(L)
looks are averaged in intensity, the last one weighted for a fractional L so
that the equivalent number of looks is L exactly. The filtering is a circular
convolution with the same taps by NumPy's FFT, so the field is periodic; its
correlation is that of make-scene's (the same taps), its values are not (the
random numbers come from NumPy). Oversampling 1 is white speckle,
Gamma(L, 1/L) per pixel.

Importable without the despeckle package:

    from correlated_speckle import speckle_field, speckled, measured_correlation
    n = speckle_field((256, 256), looks=4, oversampling=1.25, weighting=0.54, seed=3)
    noisy_amplitude = clean_amplitude * np.sqrt(n)
"""

import math

import numpy as np

HAMMING = 0.54


def _check(looks, oversampling, weighting):
    if not (isinstance(looks, (int, float)) and math.isfinite(looks) and looks > 0):
        raise ValueError(f"looks must be a positive number (it is {looks!r})")
    if not (math.isfinite(oversampling) and oversampling >= 1):
        raise ValueError(f"oversampling must be at least 1 (it is {oversampling!r})")
    if not (0 <= weighting <= 1):
        raise ValueError(f"weighting must be from 0 to 1 (it is {weighting!r})")
    if oversampling > 1 and looks < 1:
        raise ValueError(f"correlated speckle needs looks of at least 1 (it is {looks!r})")


def taps(oversampling, weighting=HAMMING):
    """The filter g(-K) .. g(K) of one axis."""
    half = math.ceil(10 * oversampling)
    n = np.arange(-half, half + 1, dtype=float)
    b = 1.0 / oversampling
    a = weighting
    return b * (a * np.sinc(b * n) + 0.5 * (1 - a) * (np.sinc(b * n - 1) + np.sinc(b * n + 1)))


def expected_correlation(oversampling, weighting=HAMMING, lag=1):
    """The intensity correlation of pixels `lag` apart along either axis."""
    if oversampling == 1:
        return 0.0
    g = taps(oversampling, weighting)
    return float((np.dot(g[:-lag], g[lag:]) / np.dot(g, g)) ** 2)


def look_weights(looks):
    """The weights of the ceil(L) looks: 1, and for a fractional L a last one
    u with (k + u)^2 / (k + u^2) = L, k = floor(L)."""
    k = math.floor(looks)
    weights = [1.0] * k
    if looks != k:
        u = (k - math.sqrt(k * k - (looks - 1) * k * (looks - k))) / (looks - 1)
        weights.append(u)
    return weights


def _filter_spectrum(length, g):
    """The DFT of the taps placed circularly around index 0."""
    if len(g) > length:
        # A field shorter than the filter: the taps wrap onto themselves.
        padded = np.zeros(length)
        for i, v in enumerate(g):
            padded[(i - len(g) // 2) % length] += v
    else:
        padded = np.zeros(length)
        half = len(g) // 2
        padded[:half + 1] = g[half:]
        padded[length - half:] = g[:half]
    return np.fft.fft(padded)


def speckle_field(shape, looks, oversampling=1.25, weighting=HAMMING, seed=0):
    """Intensity speckle factors of the given (rows, cols) shape, mean 1 and
    equivalent number of looks `looks`, correlated as the oversampling and
    weighting make them (oversampling 1: white Gamma(L, 1/L))."""
    _check(looks, oversampling, weighting)
    rows, cols = (int(v) for v in shape)
    rng = np.random.default_rng(seed)
    if oversampling == 1:
        return rng.gamma(looks, 1.0 / looks, size=(rows, cols))
    g = taps(oversampling, weighting)
    energy = 2.0 * float(np.dot(g, g)) ** 2
    spectrum = np.outer(_filter_spectrum(rows, g), _filter_spectrum(cols, g))
    weights = look_weights(looks)
    total = np.zeros((rows, cols))
    for u in weights:
        white = rng.standard_normal((rows, cols)) + 1j * rng.standard_normal((rows, cols))
        z = np.fft.ifft2(np.fft.fft2(white) * spectrum)
        total += u * (z.real ** 2 + z.imag ** 2)
    return total / (sum(weights) * energy)


def speckled(clean_amplitude, looks, oversampling=1.25, weighting=HAMMING, seed=0):
    """The clean amplitudes times the square root of speckle_field."""
    clean = np.asarray(clean_amplitude, dtype=float)
    return clean * np.sqrt(speckle_field(clean.shape, looks, oversampling, weighting, seed))


def measured_correlation(field):
    """Pearson correlation of the values of a 2-D array 1 and 2 apart along
    its rows and its columns: a dict with row_lag1, row_lag2, col_lag1,
    col_lag2 (rows: pixels of one row, as make-scene prints them)."""
    x = np.asarray(field, dtype=float)

    def corr(a, b):
        return float(np.corrcoef(a.ravel(), b.ravel())[0, 1])

    return {
        "row_lag1": corr(x[:, :-1], x[:, 1:]),
        "row_lag2": corr(x[:, :-2], x[:, 2:]),
        "col_lag1": corr(x[:-1, :], x[1:, :]),
        "col_lag2": corr(x[:-2, :], x[2:, :]),
    }
