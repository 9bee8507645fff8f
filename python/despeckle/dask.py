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

from . import _api, _despeckle, _stack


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


_JOINT_DOC = """
joint : bool, default False
    True: `array` is a stack (C, rows, cols) filtered jointly, as
    despeckle.filter(..., joint=True) filters it, to the bit for any
    chunking. The chunks cut the image only: a channel axis in several
    chunks is joined into one for the run (the result has the array's
    chunks again). The floors are two reductions over the blocks (each
    channel's, then the guide's with them), and every block is filtered
    with a halo of despeckle.tile_halo(...) pixels on the two image axes.
    `nodata`: a number, or a boolean mask (NumPy or Dask) of the image's
    or of the stack's shape. looks="auto" reads the stack once when
    filter() is called, as for an image, and estimates every channel.
scatterer_mask, channel_looks : optional
    With joint=True, as in despeckle.filter.
"""


@_api.with_docs(parameters=_api.PARAMETERS_DOC, threads=_api.THREADS_DOC, dtype=_api.DTYPE_DOC,
                errors=_api.ERRORS_DOC, joint=_JOINT_DOC)
@_api.with_parameters
def filter(array: Union[da.Array, ArrayLike], looks: Union[float, str, None] = None, *,
           fast: bool = False, speckle_correlation: Optional[float] = None,
           input: str = "amplitude", nodata: Any = None, threads: Optional[int] = None,
           dtype: DTypeLike = np.float64, joint: bool = False,
           scatterer_mask: Optional[str] = None, channel_looks: Optional[float] = None,
           **parameters) -> da.Array:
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
    $joint

    Returns
    -------
    dask.array.Array
        The filtered image (with joint=True the filtered stack), lazy: the
        array's shape and chunks, `dtype`.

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
    if joint:
        return _joint_filter(array, looks, fast, given, speckle_correlation, intensity, nodata,
                             threads, wanted, scatterer_mask, channel_looks)
    _api._refuse_stack_keywords(scatterer_mask, channel_looks)
    if _api.is_auto(looks):
        x, mask, nodata_value = _image_and_nodata(array, nodata)
        choice = _api.choose_parameters(looks, fast, given, speckle_correlation,
                                        lambda: _estimate(x, mask, nodata_value, intensity))
    else:
        # The parameters first, as before: they are the likelier mistake.
        choice = _api.choose_parameters(looks, fast, given, speckle_correlation, None)
        x, mask, nodata_value = _image_and_nodata(array, nodata)
    return _tiles(x, mask, nodata_value, intensity, threads, choice.parameters, wanted)


def _smallest_positive(values: da.Array, axis=None) -> da.Array:
    """The smallest positive of `values` along `axis`; 0 (none) where none
    is positive."""
    smallest = da.where(values > 0, values, np.inf).min(axis=axis)
    return da.where(da.isinf(smallest), 0.0, smallest)


def _stack_block(data, mask_block, nodata_value):
    """A block of the stack as the module's stack functions take it: its
    float64 values, 0 at the pixels without data, and (flags, value)."""
    flags, value = _stack.stack_nodata_of(
        data, nodata_value if mask_block is None else np.asarray(mask_block, dtype=bool))
    values = _stack.values_of(data)
    return _stack.cleared(values, flags, owned=not np.may_share_memory(values, data)), flags, value


def _block_origin(block_info):
    """The (row, col) of a block of the stack (the first input; the
    output of a reduction's blocks lies elsewhere) in the whole stack."""
    _, (row, _), (col, _) = block_info[0]["array-location"]
    return row, col


def _block_stack_floors(block, *mask_block, nodata_value, intensity, block_info=None):
    values, flags, _ = _stack_block(block, mask_block[0] if mask_block else None, nodata_value)
    # The first reader of the stack: what the filter refuses is refused
    # here, at its place in the whole stack.
    _stack.refuse_unfilterable(values, flags, intensity, *_block_origin(block_info))
    floors = _despeckle.stack_floors(values, intensity=intensity, masks=flags)
    return np.asarray(floors, dtype=np.float64).reshape(-1, 1, 1)


def _block_guide_floor(block, *mask_block, floors, nodata_value, intensity):
    values, flags, _ = _stack_block(block, mask_block[0] if mask_block else None, nodata_value)
    guide = _despeckle.stack_guide_floor(values, [float(f) for f in np.asarray(floors)],
                                         intensity=intensity, masks=flags)
    return np.full((1, 1, 1), float(guide))


def _stack_tile(data: np.ndarray, *mask_block: np.ndarray, floors: np.ndarray,
                guide_floor: float, overlap: tuple[int, int], nodata_value: Any, intensity: bool,
                threads: int, arguments: dict[str, Any], result_dtype: np.dtype,
                block_info: Optional[dict] = None) -> np.ndarray:
    """One block of the stack's result (every channel) from its overlapped
    data (and masks), placed by block_info as _tile places an image's."""
    here = block_info[None]
    _, (row, end_row), (col, end_col) = here["array-location"]
    _, image_rows, image_cols = here["shape"]
    _, i, j = here["chunk-location"]
    _, blocks_i, blocks_j = here["num-chunks"]
    data_row = row - overlap[0] if i > 0 else row
    data_col = col - overlap[1] if j > 0 else col
    data_end_row = end_row + overlap[0] if i < blocks_i - 1 else end_row
    data_end_col = end_col + overlap[1] if j < blocks_j - 1 else end_col
    if data.shape[1:] != (data_end_row - data_row, data_end_col - data_col):
        raise RuntimeError(
            f"block {(i, j)}: overlapped data of shape {data.shape}, expected "
            f"{(data.shape[0], data_end_row - data_row, data_end_col - data_col)}")
    values, flags, value = _stack_block(data, mask_block[0] if mask_block else None, nodata_value)
    _stack.refuse_unfilterable(values, flags, intensity, data_row, data_col)
    result = _despeckle.filter_stack_tile(
        values, data_row=data_row, data_col=data_col, image_rows=image_rows,
        image_cols=image_cols, row=row, col=col, rows=end_row - row, cols=end_col - col,
        floors=[float(f) for f in np.asarray(floors)], guide_floor=float(guide_floor),
        intensity=intensity, masks=flags, nodata_value=value, threads=threads, **arguments)
    if flags is not None:
        flags = flags[:, row - data_row:end_row - data_row, col - data_col:end_col - data_col]
    return _api.narrowed(result, result_dtype, flags, value)


def _stack_and_nodata(array, nodata):
    """The stack as a Dask array of 2 or 3 dims, and its nodata as (mask,
    value): a boolean Dask mask of the stack's shape (one of the image's
    shape spread over the channels), or the value (None for neither)."""
    x = array if isinstance(array, da.Array) else da.asarray(array)
    if x.dtype.kind == "b" or x.dtype.kind not in "uifc":
        _api.check_image(array if x.ndim == 0 else np.zeros((1, 1), x.dtype))
    _refuse_unknown_chunks(x, "the Dask array")
    if x.ndim == 2:
        return _image_and_nodata(x, nodata)
    _stack.check_stack_shape(x.shape)
    if nodata is None:
        return x, None, None
    if _stack.is_mask(nodata):
        if isinstance(nodata, da.Array):
            _refuse_unknown_chunks(nodata, "the nodata mask")
        if nodata.dtype.kind != "b":
            raise _api.ArgumentTypeError(
                "nodata must be a number or a boolean mask of the image's or the stack's shape "
                f"(it is an array of dtype {nodata.dtype})")
        _stack.check_mask_shape(tuple(nodata.shape), tuple(x.shape))
        mask = da.asarray(nodata)
        if mask.ndim == 2:
            mask = da.broadcast_to(mask, x.shape)
        return x, mask, None
    _api.nodata_of(np.zeros((1, 1)), nodata)
    return x, None, nodata.item() if hasattr(nodata, "item") else nodata


def _estimate_channels(x, mask, nodata_value, intensity):
    """despeckle.estimate_speckle of every channel of the stack `x`, read
    once, band after band of whole chunk rows."""
    statistics = [_despeckle.SpeckleStatistics(x.shape[2], intensity=intensity)
                  for _ in range(x.shape[0])]
    for first, end in _bands(x.chunks[1]):
        if mask is None:
            (band,) = dask.compute(x[:, first:end])
            mask_band = None
        else:
            band, mask_band = dask.compute(x[:, first:end], mask[:, first:end])
        for c, feed in enumerate(statistics):
            rows = _amplitudes(band[c])
            flags, _ = _block_mask(rows, nodata_value, None if mask_band is None else mask_band[c])
            feed.add_rows(rows, mask=flags)
        del band, mask_band
    return [feed.estimate() for feed in statistics]


def estimate_channels(array: Union[da.Array, ArrayLike], intensity: bool = False, *,
                      nodata: Any = None) -> list:
    """despeckle.estimate_speckle of every channel of a (C, rows, cols) stack
    (a 2-D image: of it alone), computed now, the stack read once band
    after band of whole chunk rows; `nodata` as filter(..., joint=True)
    takes it. A list of C dicts, each the channel's estimate to the bit."""
    x, mask, nodata_value = _stack_and_nodata(array, nodata)
    if x.ndim == 2:
        return [_estimate(x, mask, nodata_value, bool(intensity))]
    return _estimate_channels(x, mask, nodata_value, bool(intensity))


def _joint_filter(array, looks, fast, given, speckle_correlation, intensity, nodata, threads,
                  dtype, scatterer_mask, channel_looks):
    """filter(..., joint=True): see filter."""
    auto = _api.is_auto(looks)
    estimates = None
    if auto:
        x, mask, nodata_value = _stack_and_nodata(array, nodata)
        channels = x.shape[0] if x.ndim == 3 else 1

        def estimates():
            return estimate_channels(x, intensity, nodata=nodata if mask is None else mask)
    else:
        # The parameters before the array, as for an image: the channel
        # count is all they need of it.
        shape = tuple(array.shape) if hasattr(array, "shape") else np.shape(array)
        channels = shape[0] if len(shape) == 3 and shape[0] > 0 else 1
    choice = _stack.choose_stack_parameters(looks, fast, given, speckle_correlation, channels,
                                            scatterer_mask, channel_looks, estimates)
    if not auto:
        x, mask, nodata_value = _stack_and_nodata(array, nodata)
    if x.ndim == 2 or channels == 1:
        # One image, or a stack of one: the single image's tiles.
        image = x if x.ndim == 2 else x[0]
        own = mask if mask is None or x.ndim == 2 else mask[0]
        result = _tiles(image, own, nodata_value, intensity, threads, choice.parameters, dtype)
        return result if x.ndim == 2 else result[None]
    return _stack_tiles(x, mask, nodata_value, intensity, threads, choice, dtype)


def _stack_tiles(x: da.Array, mask: Optional[da.Array], nodata_value: Any, intensity: bool,
                 threads: int, choice: _stack.StackChoice, dtype: np.dtype) -> da.Array:
    """The lazy joint result of the stack `x` (see filter)."""
    arguments = _stack.stack_arguments(choice)
    halo = _despeckle.tile_halo(**_api.library_arguments(choice.parameters))
    original = x.chunks
    rows, row_depth = _layout(original[1], halo)
    cols, col_depth = _layout(original[2], halo)
    # The channels whole: every block holds the whole stack over its pixels.
    chunks = ((x.shape[0],), rows, cols)
    if chunks != original:
        x = x.rechunk(chunks)
    if mask is not None:
        mask = mask.rechunk(chunks)
    arrays = [x] if mask is None else [x, mask]
    blocks = (len(rows), len(cols))
    floors = da.map_blocks(
        _block_stack_floors, *arrays, nodata_value=nodata_value, intensity=intensity,
        chunks=((x.shape[0],), (1,) * blocks[0], (1,) * blocks[1]), dtype=np.float64,
        meta=np.empty((0, 0, 0)))
    channel_floors = _smallest_positive(floors, axis=(1, 2))
    # The guide's floor needs the whole stack's channel floors: a second
    # reduction, over the same blocks.
    guides = da.map_blocks(
        _block_guide_floor, *arrays, floors=channel_floors, nodata_value=nodata_value,
        intensity=intensity, chunks=((1,), (1,) * blocks[0], (1,) * blocks[1]),
        dtype=np.float64, meta=np.empty((0, 0, 0)))
    guide_floor = _smallest_positive(guides)
    keywords = dict(floors=channel_floors, guide_floor=guide_floor,
                    overlap=(row_depth, col_depth), nodata_value=nodata_value,
                    intensity=intensity, threads=threads, arguments=arguments,
                    result_dtype=dtype)
    result = da.map_overlap(
        _stack_tile, *arrays, depth={0: 0, 1: row_depth, 2: col_depth}, boundary="none",
        trim=False, allow_rechunk=True, dtype=dtype, meta=np.empty((0, 0, 0), dtype),
        name="despeckle-stack-tiles-" + dask.base.tokenize(*arrays, keywords), **keywords)
    if chunks != original:
        result = result.rechunk(original)
    return result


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
