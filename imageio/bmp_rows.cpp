/*
 * Reads and writes BMP pixels in bands of rows, so that memory is bound to a row or a chunk and
 * not to the image. Both classes turn image rows, counted from the top, into file offsets counted
 * from the bottom, and seek there before each transfer. The reader needs a successful open()
 * before readRows(). The writer goes through create(), then writeRows() or writeResultRows() in
 * whatever order the bands come, then finish(); they share the open stream, the row flags and a
 * chunk buffer. An error in the writer passes through fail(), which drops the temporary file and
 * leaves the writer closed.
 */
#include "imageio/bmp_rows.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "imageio/bmp_format.h"
#include "imageio/input_file.h"
#include "imageio/result_export.h"

namespace {

enum class ReadStatus { kOk, kEnded, kFailed };

ReadStatus readExact(std::FILE* file, unsigned char* buffer, std::size_t n) {
    if (std::fread(buffer, 1, n, file) == n) return ReadStatus::kOk;
    return std::ferror(file) ? ReadStatus::kFailed : ReadStatus::kEnded;
}

std::string failLine(const std::string& name, const std::string& reason) {
    return "Error: " + name + " " + reason + "!";
}

// An errno of 0 would read as a success message, so a failure that set none is reported as a
// general I/O error.
std::string reasonOf(int errorNumber) {
    return std::strerror(errorNumber != 0 ? errorNumber : EIO);
}

// Rows written at once by the writer: a bounded buffer, whatever the strip.
constexpr std::int64_t kWriteChunkBytes = std::int64_t{1} << 20;

}  // namespace

BmpRowReader::~BmpRowReader() {
    if (file_ != nullptr) std::fclose(file_);
}

bool BmpRowReader::open(const std::string& path, std::string* error,
                        const std::string& displayName) {
    error->clear();
    // A reader can be opened again: the earlier file is closed and its shape zeroed first, so a
    // failed open() leaves rows() and cols() at 0.
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    rows_ = cols_ = bytesPerPixel_ = 0;
    name_ = displayName.empty() ? path : displayName;
    const InputFile input = openInputFile(path);
    if (input.file == nullptr) {
        *error = input.notRegular
                     ? failLine(name_, "is not a regular file")
                     : failLine(name_, "can not be opened (" + reasonOf(input.error) + ")");
        return false;
    }
    std::FILE* file = input.file;
    // Unbuffered: a seek inside a buffer that holds rows read earlier would
    // hand out those bytes again, even after the file changed under them.
    std::setvbuf(file, nullptr, _IONBF, 0);
    // Closes the local stream, not file_, which is still null here. The member is set only after
    // the last check, so the destructor does not close a rejected stream a second time.
    auto reject = [&](const std::string& reason) {
        std::fclose(file);
        *error = failLine(name_, reason);
        return false;
    };

    // The checks of readBmp, in its order and with its lines.
    if (fseeko(file, 0, SEEK_END) != 0)
        return reject("can not be read (its size can not be determined)");
    const off_t measured = ftello(file);
    if (measured < 0) return reject("can not be read (its size can not be determined)");
    const std::int64_t fileSize = measured;
    std::rewind(file);
    unsigned char header[bmp::kHeadersSize];
    const ReadStatus status = readExact(file, header, sizeof header);
    if (status == ReadStatus::kFailed)
        return reject("can not be read (reading its headers failed)");
    // A file of 10 bytes that begins with "BM" is truncated, while 10 bytes of other text fall
    // through to the "not a BMP" line below. The size test comes first so that get16 does not look
    // at signature bytes a file of 0 or 1 bytes could not supply.
    if (status == ReadStatus::kEnded) {
        if (fileSize == 0) return reject("is empty");
        if (fileSize < 2 || bmp::get16(header + bmp::kOffType) == bmp::kSignature)
            return reject("is truncated");
    }
    if (bmp::get16(header + bmp::kOffType) != bmp::kSignature)
        return reject("is not a BMP file (it does not begin with \"BM\")");

    bmp::Layout layout;
    bool shapeless = false;
    if (std::string reason = bmp::checkHeaders(header, fileSize, &layout, &shapeless);
        !reason.empty())
        return reject(reason);
    // checkHeaders stores width and height before it sets shapeless, so both can be quoted here.
    if (shapeless)
        return reject("has no pixels to read (width " + std::to_string(layout.width) + ", height " +
                      std::to_string(layout.height) + "; top-down files are not read)");
    const std::int32_t width = layout.width;
    const std::int32_t height = layout.height;
    const std::int64_t stride = layout.stride;
    const std::uint16_t bitCount = layout.bitCount;
    const std::uint32_t pixelOffset = layout.pixelOffset;
    // The stride is already known to fit in the file's measured size, so a tiny file with a huge
    // width in its header does not get this far.
    try {
        row_.assign(static_cast<std::size_t>(stride), 0);
    } catch (const std::bad_alloc&) {
        return reject("can not be read (no memory for a row of " + std::to_string(width) +
                      " pixels)");
    }
    file_ = file;
    rows_ = height;
    cols_ = width;
    bytesPerPixel_ = bitCount / 8;
    pixelOffset_ = pixelOffset;
    stride_ = stride;
    return true;
}

// For 10 rows and the range [2, 5), firstStored is 5: the stored rows 5, 6, 7 are image rows 4, 3,
// 2. On failure, rows read before the error stay in `values`, and the file remains open.
bool BmpRowReader::readRows(int r0, int r1, double* values, std::string* error) {
    // Image rows r1 - 1 .. r0 follow one another in the file, from the
    // stored row rows - r1 on: one seek, then reads in the file's order.
    const std::int64_t firstStored = rows_ - r1;
    if (fseeko(file_, static_cast<off_t>(pixelOffset_ + firstStored * stride_), SEEK_SET) != 0) {
        *error = failLine(name_, "can not be read (seeking to its pixel rows failed)");
        return false;
    }
    for (int r = r1 - 1; r >= r0; --r) {
        const ReadStatus status = readExact(file_, row_.data(), row_.size());
        if (status != ReadStatus::kOk) {
            *error =
                status == ReadStatus::kFailed
                    ? failLine(name_, "can not be read (reading its pixel rows failed)")
                    : failLine(name_, "ended inside its pixel rows: it shrank while it was read");
            return false;
        }
        // The loop runs from the bottom up but `values` is top down, so the first row read lands
        // last in it.
        double* out = values + static_cast<std::size_t>(r - r0) * cols_;
        const unsigned char* p = row_.data();
        if (bytesPerPixel_ == 1) {
            for (int c = 0; c < cols_; ++c) out[c] = p[c];
        } else {
            // Blue, green, red: channel 0 is red.
            for (int c = 0; c < cols_; ++c) out[c] = p[3 * c + 2];
        }
    }
    return true;
}

// The stream has to be closed here, since the members, output_ among them, are destroyed only
// after this body has run.
BmpRowWriter::~BmpRowWriter() {
    if (file_ != nullptr) std::fclose(file_);
    // output_ removes the temporary unless it was committed.
}

// The product is formed in 64 bits, where two 32-bit factors can not overflow. A 1 x 1 image needs
// a stride of 4 plus 1078 bytes, 1082 in all.
bool BmpRowWriter::fits(int rows, int cols) {
    if (rows < 1 || cols < 1) return false;
    // The file size goes into a 32-bit field; readers take it as signed.
    return bmp::rowStride(8, cols) * rows + bmp::kGreyPixelOffset <= INT32_MAX;
}

// Ends the output for good: with file_ null, later writeRows() and finish() calls answer that the
// file is not open until create() is called again. Returns false so that callers can return its
// result directly.
bool BmpRowWriter::fail(const std::string& reason, std::string* error) {
    *error = failLine(path_, "can not be written (" + reason + ")");
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    output_.discard();
    return false;
}

// Starts from a clean state even if an earlier file was never finished; that one is closed and its
// temporary dropped before the new size is checked.
bool BmpRowWriter::create(const std::string& path, int rows, int cols, std::string* error) {
    error->clear();
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    output_.discard();
    path_ = path;
    rows_ = rows;
    cols_ = cols;
    rowsWritten_ = 0;
    if (!fits(rows, cols)) {
        *error =
            failLine(path, "can not hold an image of " + std::to_string(rows) + " x " +
                               std::to_string(cols) + " pixels (a BMP file has less than 2 GiB)");
        return false;
    }
    // The stream taken from output_ is closed by this class, while output_ keeps charge of the
    // temporary's name and its commit. A null stream counts as a failed create.
    if (output_.create(path, ".tmp")) file_ = output_.takeStream();
    if (file_ == nullptr) {
        *error = failLine(path, "can not be created (" + reasonOf(output_.errorNumber()) + ")");
        output_.discard();
        return false;
    }
    stride_ = bmp::rowStride(8, cols);
    // fits() has bounded the total by INT32_MAX, so this cast and the one for the file size lose
    // nothing.
    const auto imageBytes = static_cast<std::uint32_t>(stride_ * rows);
    const std::int64_t fileBytes = std::int64_t{imageBytes} + bmp::kGreyPixelOffset;

    // The fields writeBmp sets; compression, resolution and colour counts 0.
    unsigned char head[bmp::kGreyPixelOffset] = {};
    bmp::put16(head + bmp::kOffType, bmp::kSignature);
    bmp::put32(head + bmp::kOffFileSize, static_cast<std::uint32_t>(fileBytes));
    bmp::put32(head + bmp::kOffPixelOffset, bmp::kGreyPixelOffset);
    bmp::put32(head + bmp::kOffInfoSize, bmp::kInfoHeaderSize);
    bmp::put32(head + bmp::kOffWidth, static_cast<std::uint32_t>(cols));
    bmp::put32(head + bmp::kOffHeight, static_cast<std::uint32_t>(rows));
    bmp::put16(head + bmp::kOffPlanes, 1);
    bmp::put16(head + bmp::kOffBitCount, 8);
    bmp::put32(head + bmp::kOffImageSize, imageBytes);
    unsigned char* palette = head + bmp::kHeadersSize;
    // Entry k is the grey (k, k, k), which makes a pixel's palette index equal to its grey level.
    for (int k = 0; k < 256; ++k) {
        palette[4 * k] = palette[4 * k + 1] = palette[4 * k + 2] = static_cast<unsigned char>(k);
        palette[4 * k + 3] = 0;
    }
    errno = 0;
    // Flushed before ftruncate, which works on the descriptor below the stream's buffer; a full
    // disk can also show up here, before rows are converted.
    if (std::fwrite(head, 1, sizeof head, file_) != sizeof head || std::fflush(file_) != 0)
        return fail(reasonOf(errno), error);
    // The whole file at once, its rows zero (pad bytes included) until
    // written, so that each row can go straight to its place.
    if (ftruncate(fileno(file_), static_cast<off_t>(fileBytes)) != 0)
        return fail(reasonOf(errno), error);
    try {
        written_.assign(static_cast<std::size_t>(rows), false);
        // At least one row, even when a single stride exceeds 1 MiB. With 1000 columns the stride
        // is 1000 and a chunk holds 1048 rows; an image of 200 rows gets a buffer of just 200.
        const std::int64_t chunkRows = std::max<std::int64_t>(1, kWriteChunkBytes / stride_);
        buffer_.assign(static_cast<std::size_t>(std::min<std::int64_t>(chunkRows, rows) * stride_),
                       0);
    } catch (const std::bad_alloc&) {
        return fail("not enough memory", error);
    }
    return true;
}

bool BmpRowWriter::writeRows(int r0, int r1, const int* grey, std::string* error) {
    if (file_ == nullptr) {
        *error = failLine(path_, "can not be written (it is not open)");
        return false;
    }
    // A bad range is treated like a failed write: the whole file is given up, not just this call.
    if (r0 < 0 || r1 > rows_ || r0 >= r1)
        return fail("rows [" + std::to_string(r0) + ", " + std::to_string(r1) +
                        ") lie outside its " + std::to_string(rows_) + " rows",
                    error);
    const int chunkRows = static_cast<int>(buffer_.size() / static_cast<std::size_t>(stride_));
    // Bottom-up within the rows handed over, in chunks that lie back to back
    // in the file: image row b - 1 is stored first, at stored row rows - b.
    for (int b = r1; b > r0;) {
        // With chunks of 1048 rows, the range [0, 3000) is written as [1952, 3000), [904, 1952)
        // and [0, 904).
        const int a = std::max(r0, b - chunkRows);
        for (int r = b - 1; r >= a; --r) {
            // Row b - 1 goes to the start of the buffer and row a to its end, which is the order
            // of the file.
            unsigned char* out = buffer_.data() + static_cast<std::size_t>(b - 1 - r) * stride_;
            const int* in = grey + static_cast<std::size_t>(r - r0) * cols_;
            // The pad bytes after the row stay 0.
            for (int c = 0; c < cols_; ++c) out[c] = static_cast<unsigned char>(in[c] & 0xFF);
            // Counts distinct rows, so a row written twice does not hide a missing one from
            // finish(). Marking it before the write is harmless, because a failed write abandons
            // the file.
            if (!written_[static_cast<std::size_t>(r)]) {
                written_[static_cast<std::size_t>(r)] = true;
                ++rowsWritten_;
            }
        }
        // In an image of 10 rows, b = 10 starts at byte 1078 and b = 4 starts 6 strides later.
        const std::int64_t offset = bmp::kGreyPixelOffset + std::int64_t{rows_ - b} * stride_;
        const std::size_t bytes = static_cast<std::size_t>(b - a) * stride_;
        errno = 0;
        if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0 ||
            std::fwrite(buffer_.data(), 1, bytes, file_) != bytes)
            return fail(reasonOf(errno), error);
        b = a;
    }
    return true;
}

bool BmpRowWriter::writeResultRows(int r0, int r1, const double* values,
                                   const unsigned char* noData, std::string* error) {
    // The null grey pointer is not read: writeRows() makes these same tests first and returns with
    // its error line.
    if (file_ == nullptr || r0 < 0 || r1 > rows_ || r0 >= r1)
        return writeRows(r0, r1, nullptr, error);  // its line for the rows
    const int chunkRows =
        std::max(1, static_cast<int>(buffer_.size() / static_cast<std::size_t>(stride_)));
    try {
        grey_.resize(static_cast<std::size_t>(std::min(chunkRows, r1 - r0)) * cols_);
    } catch (const std::bad_alloc&) {
        return fail("not enough memory", error);
    }
    // Bands go from the top down here while writeRows() stores each bottom-up; that works because
    // it seeks for each chunk. No band is larger than the chunk buffer, so each takes a single
    // write.
    for (int a = r0; a < r1; a += chunkRows) {
        const int b = std::min(r1, a + chunkRows);
        const std::size_t first = static_cast<std::size_t>(a - r0) * cols_;
        const std::size_t count = static_cast<std::size_t>(b - a) * cols_;
        // The mask is tested first, so greyLevel is not asked about a masked value. Both arrays
        // are indexed from r0, hence the offset `first`.
        for (std::size_t k = 0; k < count; ++k)
            grey_[k] =
                noData != nullptr && noData[first + k] != 0 ? 0 : greyLevel(values[first + k]);
        if (!writeRows(a, b, grey_.data(), error)) return false;
    }
    return true;
}

// Fixed text that needs no open file; open() itself reads the headers in one go and reports no
// positions.
std::vector<std::string> BmpRowReader::positionLines() {
    return {"Current position is: 2",
            "Current position is: " + std::to_string(bmp::kFileHeaderSize),
            "Current position is: " + std::to_string(bmp::kFileHeaderSize + bmp::kInfoHeaderSize)};
}

std::vector<std::string> BmpRowWriter::positionLines() {
    return {
        "Current position is " + std::to_string(bmp::kFileHeaderSize) + ".",
        "Current position is " + std::to_string(bmp::kFileHeaderSize + bmp::kInfoHeaderSize) + "."};
}

// The order matters: the row count is checked while the file can still be dropped, the stream is
// closed so that its bytes are out, and only then does commit() put the file under its final name.
bool BmpRowWriter::finish(std::string* error) {
    if (file_ == nullptr) {
        *error = failLine(path_, "can not be written (it is not open)");
        return false;
    }
    if (rowsWritten_ != rows_)
        return fail("only " + std::to_string(rowsWritten_) + " of its " + std::to_string(rows_) +
                        " rows were written",
                    error);
    errno = 0;
    // The close flushes the buffered tail, so its failure is a write failure.
    const int closed = std::fclose(file_);
    // Cleared before the result is tested, since fclose ends the stream even when it fails and
    // fail() would otherwise close it again.
    file_ = nullptr;
    if (closed != 0) return fail(reasonOf(errno), error);
    if (!output_.commit()) return fail(reasonOf(output_.errorNumber()), error);
    return true;
}
