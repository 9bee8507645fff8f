"""despeckle on Dask arrays: a lazy graph of tiles, each filtered with the
halo its neighbours supply and the whole image's floor, so that the result
equals despeckle.filter of the whole array bit for bit for any chunking.

The graph has two parts:
  * the floor, a reduction over the blocks: the smallest positive value of
    each block (pixels without data left out), merged by the smallest
    positive (0: none), as the whole image's run would find it;
  * the tiles: every block of the array overlapped by the halo
    (despeckle.tile_halo) on its interior sides, filtered by the library's
    tile path with the floor; the output has the input's chunks.
The overlap takes its rows and columns from the next block only, so blocks
smaller than the halo are merged with a neighbour first (and the result is
rechunked back to the input's chunks afterwards).

looks="auto" needs the estimate before the graph exists (the parameters
fix the halo), so filter() reads the array once when it is called: band
after band of whole chunk rows, each band computed by Dask (its column
chunks in parallel) and fed in order into the strip-fed estimate
(_despeckle.SpeckleStatistics), which gives the whole image's figures to
the bit however the rows are cut. Only one band is held at a time.
"""

import math

import dask
import dask.array as da
import numpy as np

from . import _api, _despeckle


def _amplitudes(block):
    """A block as the C++ module reads it (complex as float64 |z|)."""
    return _api.check_image(block)


def _block_mask(block, nodata_value, mask_block):
    """The no-data flags of a block (uint8, C order, or None) and the value
    the result takes there: as despeckle.filter flags the whole image (NaN
    and infinite pixels among them)."""
    if mask_block is not None:
        return _api.nodata_of(block, np.asarray(mask_block, dtype=bool))
    return _api.nodata_of(block, nodata_value)


def _refuse_unknown_chunks(array, what):
    """ValueError for a Dask array whose chunk sizes are unknown (NaN, as
    boolean indexing leaves them): neither the bands of the estimate nor the
    tiles' halos can be laid out without them."""
    if any(math.isnan(size) for sizes in array.chunks for size in sizes):
        raise ValueError(
            f"{what}'s chunk sizes are unknown (shape {tuple(array.shape)}): call "
            f".compute_chunk_sizes() on it first")


def _block_floor(block, mask_block=None, *, nodata_value, intensity):
    array = _amplitudes(block)
    flags, _ = _block_mask(array, nodata_value, mask_block)
    return np.full((1, 1), _despeckle.floor_of(array, intensity=intensity, mask=flags))


# A band of the estimate holds whole chunk rows, at least this many rows
# together (the estimate's strips are 32 rows high; fewer rows per band
# would only add Dask calls).
_BAND_ROWS = 32


def _bands(row_chunks):
    """(first, end) rows of the bands the estimate reads, in order: whole
    chunk rows, at least _BAND_ROWS rows each but the last."""
    bands = []
    first = 0
    end = 0
    for size in row_chunks:
        end += size
        if end - first >= _BAND_ROWS:
            bands.append((first, end))
            first = end
    if end > first:
        bands.append((first, end))
    return bands


def _image_and_nodata(array, nodata):
    """The image as a 2-D Dask array, and its nodata as (mask, value): a
    boolean Dask mask of its shape, or the value (None for neither);
    ValueError for what despeckle.filter would refuse."""
    x = array if isinstance(array, da.Array) else da.asarray(array)
    _refuse_unknown_chunks(x, "the Dask array")
    if x.ndim != 2:
        raise ValueError(
            f"the image must be a 2-D array (it has {x.ndim} dimensions, shape {x.shape})")
    if x.size == 0:
        raise ValueError(f"the image is empty (shape {x.shape})")
    if x.dtype.kind == "b" or x.dtype.kind not in "uifc":
        # The same messages as the NumPy path, from a one-pixel stand-in.
        _api.check_image(np.zeros((1, 1), x.dtype))
    if nodata is None:
        return x, None, None
    if hasattr(nodata, "shape") and getattr(nodata, "ndim", 0) > 0:
        if isinstance(nodata, da.Array):
            _refuse_unknown_chunks(nodata, "the nodata mask")
        if nodata.dtype.kind != "b":
            raise _api.ArgumentTypeError(
                "nodata must be a number or a boolean mask of the image's shape "
                f"(it is an array of dtype {nodata.dtype})")
        if tuple(nodata.shape) != tuple(x.shape):
            raise ValueError(
                f"the nodata mask's shape {tuple(nodata.shape)} is not the image's "
                f"{tuple(x.shape)}")
        return x, da.asarray(nodata), None
    # Checks the value as the NumPy path does.
    _api.nodata_of(np.zeros((1, 1)), nodata)
    return x, None, nodata.item() if hasattr(nodata, "item") else nodata


def _estimate(x, mask, nodata_value, intensity):
    """despeckle.estimate_speckle of the whole of `x`, read band by band."""
    statistics = _despeckle.SpeckleStatistics(x.shape[1], intensity=intensity)
    for first, end in _bands(x.chunks[0]):
        if mask is None:
            (band,) = dask.compute(x[first:end])
            mask_band = None
        else:
            # Together, so that what image and mask share is computed once.
            band, mask_band = dask.compute(x[first:end], mask[first:end])
        band = _amplitudes(band)
        flags, _ = _block_mask(band, nodata_value, mask_band)
        statistics.add_rows(band, mask=flags)
        # Let go of this band before the next one is computed.
        del band, mask_band, flags
    return statistics.estimate()


def estimate_speckle(array, intensity=False, *, nodata=None):
    """despeckle.estimate_speckle of a Dask array, computed now.

    The array is read once, band after band of whole chunk rows (at least
    32 rows together), each band computed by Dask (its column chunks in
    parallel) and fed into the strip-fed estimate in order; one band is
    held at a time. The dict equals despeckle.estimate_speckle of the whole
    array bit for bit for any chunking. `nodata` is a number or a boolean
    mask of the array's shape (NumPy or Dask), as in despeckle.filter.
    """
    x, mask, nodata_value = _image_and_nodata(array, nodata)
    return _estimate(x, mask, nodata_value, bool(intensity))


def _steps(chunks):
    """The first index of every chunk along one axis."""
    starts = [0]
    for size in chunks[:-1]:
        starts.append(starts[-1] + size)
    return starts


def _covering_chunks(chunks, halo):
    """Chunks along one axis, each at least `halo` long (unless the axis is
    shorter), merging a too-short chunk with the next (the last with the one
    before it)."""
    merged = []
    for size in chunks:
        if merged and merged[-1] < halo:
            merged[-1] += size
        else:
            merged.append(size)
    while len(merged) > 1 and merged[-1] < halo:
        last = merged.pop()
        merged[-1] += last
    return tuple(merged)


def _tile(data, mask_block, floor, *, chunks, halo, shape, nodata_value, intensity, threads,
          parameters, block_id=None):
    i, j = block_id
    row = _steps(chunks[0])[i]
    col = _steps(chunks[1])[j]
    rows = chunks[0][i]
    cols = chunks[1][j]
    data_row = max(0, row - halo) if len(chunks[0]) > 1 else 0
    data_col = max(0, col - halo) if len(chunks[1]) > 1 else 0
    end_row = min(shape[0], row + rows + halo) if len(chunks[0]) > 1 else shape[0]
    end_col = min(shape[1], col + cols + halo) if len(chunks[1]) > 1 else shape[1]
    if data.shape != (end_row - data_row, end_col - data_col):
        raise RuntimeError(
            f"block {block_id}: overlapped data of shape {data.shape}, expected "
            f"{(end_row - data_row, end_col - data_col)}"
        )
    array = _amplitudes(data)
    flags, value = _block_mask(array, nodata_value, mask_block)
    return _despeckle.filter_tile(
        array, data_row=data_row, data_col=data_col, image_rows=shape[0], image_cols=shape[1],
        row=row, col=col, rows=rows, cols=cols, floor=float(floor), intensity=intensity,
        mask=flags, nodata_value=value, threads=threads,
        **_api.library_arguments(parameters))


def filter(array, looks=None, *, enl=None, threshold=None, bandwidth=None, kernel_radius=None,
           window=None, patch=None, min_region=None, passes=None, second_threshold=None,
           second_enl=None, false_alarm=None, scatterer_looks=None, aggregate=None,
           fast=False,
           speckle_correlation=None, input="amplitude", nodata=None,
           threads=1):
    """A lazy Dask array of the filtered image (float64, the input's chunks).

    The keywords are those of despeckle.filter (no progress: Dask reports
    its own), and the computed result equals despeckle.filter of the whole
    array bit for bit. `array` is a 2-D Dask array (anything else is
    wrapped with dask.array.asarray). `nodata` is a number, or a boolean
    mask of the array's shape (NumPy or Dask). `threads` are the library's
    threads per block (default 1: Dask runs blocks in parallel; 0: one per
    hardware thread). An array (or mask) of unknown chunk sizes, as
    boolean indexing leaves them, is a ValueError: call
    .compute_chunk_sizes() on it first.

    looks="auto" estimates the looks and the speckle correlation as
    despeckle.filter does, to the bit, and so takes the same parameters:
    since they fix the halo and the graph, the estimate is computed here,
    when filter() is called, not when the result is. The array is read
    once for it, band after band of whole chunk rows (at least 32 rows
    together), each band computed by Dask with its column chunks in
    parallel; one band is held at a time (see estimate_speckle). The
    result then reads the array again. An image with too few homogeneous
    areas is the NumPy path's ValueError. `speckle_correlation` works as
    in despeckle.filter: with a number L it adapts L's preset, with "auto"
    it replaces the estimated correlation.

    Every block is read with a halo of despeckle.tile_halo(...) pixels from
    its neighbours: the work recomputed for the halos is about
    ((b + 2 h)^2 - b^2) / b^2 of the whole for square blocks of side b.
    """
    given = dict(enl=enl, threshold=threshold, bandwidth=bandwidth, kernel_radius=kernel_radius,
                 window=window, patch=patch, min_region=min_region, passes=passes,
                 second_threshold=second_threshold, second_enl=second_enl,
                 false_alarm=false_alarm, scatterer_looks=scatterer_looks,
                 aggregate=aggregate)
    intensity = _api.check_input(input)
    threads = _api.check_threads(threads)
    if _api.is_auto(looks):
        x, mask, nodata_value = _image_and_nodata(array, nodata)
        choice = _api.choose_parameters(looks, fast, given, speckle_correlation,
                                        lambda: _estimate(x, mask, nodata_value, intensity))
    else:
        # The parameters first, as before: they are the likelier mistake.
        choice = _api.choose_parameters(looks, fast, given, speckle_correlation, None)
        x, mask, nodata_value = _image_and_nodata(array, nodata)
    return _tiles(x, mask, nodata_value, intensity, threads, choice.parameters)


def _tiles(x, mask, nodata_value, intensity, threads, parameters):
    """The lazy result of `x` filtered with `parameters` (see filter)."""
    halo = _despeckle.tile_halo(**_api.library_arguments(parameters))
    original = x.chunks
    chunks = tuple(_covering_chunks(c, halo) for c in original)
    if chunks != original:
        x = x.rechunk(chunks)
    if mask is not None:
        mask = mask.rechunk(chunks)

    blocks = (len(chunks[0]), len(chunks[1]))
    floor_args = [x] if mask is None else [x, mask]
    floors = da.map_blocks(
        _block_floor, *floor_args, nodata_value=nodata_value, intensity=intensity,
        chunks=((1,) * blocks[0], (1,) * blocks[1]), dtype=np.float64, meta=np.empty((0, 0)))
    # The smallest positive floor; 0 (none) when no block has one.
    smallest = da.where(floors > 0, floors, np.inf).min()
    floor = da.where(da.isinf(smallest), 0.0, smallest)

    depth = {0: halo if blocks[0] > 1 else 0, 1: halo if blocks[1] > 1 else 0}
    padded = da.overlap.overlap(x, depth=depth, boundary="none")
    padded_mask = (None if mask is None
                   else da.overlap.overlap(mask, depth=depth, boundary="none"))
    keywords = dict(chunks=chunks, halo=halo, shape=tuple(x.shape), nodata_value=nodata_value,
                    intensity=intensity, threads=threads, parameters=parameters)
    if padded_mask is None:
        def run(data, floor_value, block_id=None):
            return _tile(data, None, floor_value, block_id=block_id, **keywords)
        tile_args = [padded, floor]
    else:
        def run(data, mask_block, floor_value, block_id=None):
            return _tile(data, mask_block, floor_value, block_id=block_id, **keywords)
        tile_args = [padded, padded_mask, floor]
    result = da.map_blocks(run, *tile_args, chunks=chunks, dtype=np.float64,
                           meta=np.empty((0, 0)), name="despeckle-tiles-" + da.core.tokenize(
                               x, padded_mask, floor, keywords))
    if chunks != original:
        result = result.rechunk(original)
    return result
