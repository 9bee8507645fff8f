"""despeckle on Dask arrays: a lazy graph of tiles, each filtered with the
halo its neighbours supply and the whole image's floor, so that the result
equals despeckle.filter of the whole array bit for bit for any chunking.

The graph has two parts:
  * the floor, a reduction over the blocks: the smallest positive value of
    each block (pixels without data left out), merged by the smallest
    positive (0: none), as the whole image's run would find it;
  * the tiles: dask.array.map_overlap hands every block to the library's
    tile path with the halo (despeckle.tile_halo) of its neighbours on its
    interior sides (boundary "none": nothing beyond the image) and the
    floor; the tile knows its place from block_info and returns its own
    pixels only (trim=False). The output has the input's chunks.
The overlap takes its rows and columns from the next block only, so blocks
smaller than the halo are merged with a neighbour first, by Dask's own rule
(dask.array.overlap.ensure_minimum_chunksize), and the result is rechunked
back to the input's chunks afterwards.

looks="auto" needs the estimate before the graph exists (the parameters
fix the halo), so filter() reads the array once when it is called: band
after band of whole chunk rows, each band computed by Dask (its column
chunks in parallel) and fed in order into the strip-fed estimate
(_despeckle.SpeckleStatistics), which gives the whole image's figures to
the bit however the rows are cut. Only one band is held at a time.
"""

from __future__ import annotations

import math
from typing import Any, Optional, Union

import dask
import dask.array as da
import numpy as np
from dask.array.overlap import ensure_minimum_chunksize
from numpy.typing import ArrayLike, DTypeLike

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
    if x.dtype.kind == "b" or x.dtype.kind not in "uifc":
        # The same messages as the NumPy path, the type before the shape.
        _api.check_image(array if x.ndim == 0 else np.zeros((1, 1), x.dtype))
    _refuse_unknown_chunks(x, "the Dask array")
    if x.ndim != 2:
        raise ValueError(
            f"the image must be a 2-D array (it has {x.ndim} dimensions, shape {x.shape})")
    if x.size == 0:
        raise ValueError(f"the image is empty (shape {x.shape})")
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


def estimate_speckle(array: Union[da.Array, ArrayLike], intensity: bool = False, *,
                     nodata: Any = None) -> dict[str, Any]:
    """despeckle.estimate_speckle of a Dask array, computed now.

    The array is read once, band after band of whole chunk rows (at least
    32 rows together), each band computed by Dask (its column chunks in
    parallel) and fed into the strip-fed estimate in order; one band is
    held at a time.

    Parameters
    ----------
    array : dask.array.Array or array_like, 2-D
        The image (anything else is wrapped with dask.array.asarray).
    intensity : bool, default False
        Whether the values are intensities.
    nodata : number or 2-D boolean array, optional
        A number, or a boolean mask of the array's shape (NumPy or Dask),
        as in despeckle.filter.

    Returns
    -------
    dict
        despeckle.estimate_speckle of the whole array, bit for bit, for
        any chunking.

    Raises
    ------
    TypeError, ValueError
        As despeckle.estimate_speckle raises them; a ValueError too for an
        array (or mask) of unknown chunk sizes.
    """
    x, mask, nodata_value = _image_and_nodata(array, nodata)
    return _estimate(x, mask, nodata_value, bool(intensity))


def _layout(chunks: tuple[int, ...], halo: int) -> tuple[tuple[int, ...], int]:
    """The chunks of one axis that the tiles take and the overlap depth
    along it: every chunk at least `halo` long, as Dask's overlap needs to
    take a halo from one neighbour, and no overlap along an axis of one
    chunk (an axis no longer than the halo becomes one)."""
    total = sum(chunks)
    merged = (total,) if total <= halo else ensure_minimum_chunksize(halo, chunks)
    return merged, (halo if len(merged) > 1 else 0)


def _tile(data: np.ndarray, *mask_block: np.ndarray, floor: float, overlap: tuple[int, int],
          nodata_value: Any, intensity: bool, threads: int, parameters: dict[str, Any],
          result_dtype: np.dtype, block_info: Optional[dict] = None) -> np.ndarray:
    """One block of the result from its overlapped data (and mask): where
    it lies comes from block_info, whose output location is the block's
    own pixels within the image."""
    here = block_info[None]
    (row, end_row), (col, end_col) = here["array-location"]
    image_rows, image_cols = here["shape"]
    i, j = here["chunk-location"]
    blocks_i, blocks_j = here["num-chunks"]
    # Boundary "none": a halo on the interior sides only.
    data_row = row - overlap[0] if i > 0 else row
    data_col = col - overlap[1] if j > 0 else col
    data_end_row = end_row + overlap[0] if i < blocks_i - 1 else end_row
    data_end_col = end_col + overlap[1] if j < blocks_j - 1 else end_col
    if data.shape != (data_end_row - data_row, data_end_col - data_col):
        raise RuntimeError(
            f"block {(i, j)}: overlapped data of shape {data.shape}, expected "
            f"{(data_end_row - data_row, data_end_col - data_col)}")
    array = _amplitudes(data)
    flags, value = _block_mask(array, nodata_value, mask_block[0] if mask_block else None)
    result = _despeckle.filter_tile(
        array, data_row=data_row, data_col=data_col, image_rows=image_rows,
        image_cols=image_cols, row=row, col=col, rows=end_row - row, cols=end_col - col,
        floor=float(floor), intensity=intensity, mask=flags, nodata_value=value,
        threads=threads, **_api.library_arguments(parameters))
    if flags is not None:
        # The flags of the block's own pixels, for a nodata number that
        # float32 does not hold.
        flags = flags[row - data_row:end_row - data_row, col - data_col:end_col - data_col]
    return _api.narrowed(result, result_dtype, flags, value)


@_api.with_docs(parameters=_api.PARAMETERS_DOC, threads=_api.THREADS_DOC, dtype=_api.DTYPE_DOC,
                errors=_api.ERRORS_DOC)
@_api.with_parameters
def filter(array: Union[da.Array, ArrayLike], looks: Union[float, str, None] = None, *,
           fast: bool = False, speckle_correlation: Optional[float] = None,
           input: str = "amplitude", nodata: Any = None, threads: Optional[int] = None,
           dtype: DTypeLike = np.float64, **parameters) -> da.Array:
    """A lazy Dask array of the filtered image.

    The computed result equals despeckle.filter of the whole array bit for
    bit, for any chunking.

    Parameters
    ----------
    array : dask.array.Array or array_like, 2-D
        The image, as despeckle.filter takes it (anything else than a Dask
        array is wrapped with dask.array.asarray).
    $parameters
    nodata : number or 2-D boolean array, optional
        A number, or a boolean mask of the array's shape (NumPy or Dask),
        as in despeckle.filter.
    $threads
    $dtype

    Returns
    -------
    dask.array.Array
        The filtered image, lazy: the array's shape and chunks, `dtype`.

    Raises
    ------
    $errors
        An array (or mask) of unknown chunk sizes, as boolean indexing
        leaves them, is a ValueError too: call .compute_chunk_sizes() on it
        first.

    Notes
    -----
    There is no progress=: Dask reports its own.

    looks="auto" estimates the looks and the speckle correlation as
    despeckle.filter does, to the bit, and so takes the same parameters:
    since they fix the halo and the graph, the estimate is computed here,
    when filter() is called, not when the result is. The array is read
    once for it, band after band of whole chunk rows (at least 32 rows
    together), each band computed by Dask with its column chunks in
    parallel; one band is held at a time (see estimate_speckle). The
    result then reads the array again.

    Every block is read with a halo of despeckle.tile_halo(...) pixels from
    its neighbours: the work recomputed for the halos is about
    ((b + 2 h)^2 - b^2) / b^2 of the whole for square blocks of side b.

    Examples
    --------
    >>> rng = np.random.default_rng(1)
    >>> image = da.from_array(np.sqrt(rng.gamma(2.0, 50.0, (64, 64))), chunks=32)
    >>> lazy = despeckle.dask.filter(image, looks=2, dtype=np.float32)
    >>> lazy.chunks, lazy.dtype
    (((32, 32), (32, 32)), dtype('float32'))
    """
    given = _api.given_parameters("filter", parameters)
    intensity = _api.check_input(input)
    threads = _api.check_threads(threads, default=1)
    wanted = _api.check_dtype(dtype)
    if _api.is_auto(looks):
        x, mask, nodata_value = _image_and_nodata(array, nodata)
        choice = _api.choose_parameters(looks, fast, given, speckle_correlation,
                                        lambda: _estimate(x, mask, nodata_value, intensity))
    else:
        # The parameters first, as before: they are the likelier mistake.
        choice = _api.choose_parameters(looks, fast, given, speckle_correlation, None)
        x, mask, nodata_value = _image_and_nodata(array, nodata)
    return _tiles(x, mask, nodata_value, intensity, threads, choice.parameters, wanted)


def _tiles(x: da.Array, mask: Optional[da.Array], nodata_value: Any, intensity: bool,
           threads: int, parameters: dict[str, Any], dtype: np.dtype) -> da.Array:
    """The lazy result of `x` filtered with `parameters` (see filter)."""
    halo = _despeckle.tile_halo(**_api.library_arguments(parameters))
    original = x.chunks
    layout = [_layout(c, halo) for c in original]
    chunks = tuple(c for c, _ in layout)
    depth = tuple(d for _, d in layout)
    # Rechunked here rather than by map_overlap, so that the blocks it
    # hands over are those the output chunks (trim=False) describe.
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

    arrays = [x] if mask is None else [x, mask]
    keywords = dict(floor=floor, overlap=depth, nodata_value=nodata_value, intensity=intensity,
                    threads=threads, parameters=parameters, result_dtype=dtype)
    # depth=, dtype= and name= are map_overlap's own: the tile's keywords
    # are named apart.
    result = da.map_overlap(
        _tile, *arrays, depth={0: depth[0], 1: depth[1]}, boundary="none", trim=False,
        allow_rechunk=True, dtype=dtype, meta=np.empty((0, 0), dtype),
        name="despeckle-tiles-" + dask.base.tokenize(*arrays, keywords), **keywords)
    if chunks != original:
        result = result.rechunk(original)
    return result
