/*
 * Decodes an uncompressed BMP stream into matrices of doubles. The readBmp with a line sink
 * measures the stream, reads the headers in stages, passes them to bmp::checkHeaders, asks the
 * caller's size check, and only then sizes the channels and fills them row by row. The helpers
 * share the stream's position: streamSize must rewind before readHeaders, and the seek to the
 * pixel data must precede readPixelRows. Failures return 0, some with *error left empty.
 */
#include "imageio/bmp_reader.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "imageio/bmp_format.h"

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so fclose needs no test here.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

enum class ReadStatus { kOk, kEnded, kFailed };

ReadStatus readExact(std::FILE* file, unsigned char* buffer, std::size_t n) {
    if (std::fread(buffer, 1, n, file) == n) return ReadStatus::kOk;
    // A short count alone does not tell a device error from the end of the file; ferror does, and
    // the two get different messages.
    return std::ferror(file) ? ReadStatus::kFailed : ReadStatus::kEnded;
}

void reportPosition(std::FILE* file, const ReaderLineSink& lines) {
    if (lines) lines("Current position is: " + std::to_string(std::ftell(file)));
}

// Size of the file in bytes, or -1 when the stream cannot be measured.
std::int64_t streamSize(std::FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(file);
    if (size < 0) return -1;
    // readHeaders reads from the current position, so the stream must be back at byte 0. rewind
    // also clears the error flag that readExact consults.
    std::rewind(file);
    return size;
}

std::string fail(const std::string& name, const std::string& reason) {
    return "Error: " + name + " " + reason + "!";
}

void clearChannels(Matrix<double> (&channels)[3]) {
    for (Matrix<double>& c : channels) c.resize(0, 0);
}

}  // namespace

int readBmp(Matrix<double> (&channels)[3], std::FILE* file, const std::string& displayName,
            std::string* error, const ImageSizeCheck& sizeCheck) {
    const ReaderLineSink toStdout = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
    };
    return readBmp(channels, file, displayName, error, sizeCheck, toStdout);
}

namespace {

// Reads the headers into `header` in the three steps that the position lines
// report. False with the line in `*error`, or with `*error` empty after the
// historical "File Type Error " line.
bool readHeaders(std::FILE* file, const std::string& displayName, std::int64_t fileSize,
                 unsigned char (&header)[bmp::kHeadersSize], const ReaderLineSink& lines,
                 std::string* error) {
    const std::string headersUnreadable =
        fail(displayName, "can not be read (reading its headers failed)");
    const std::string truncated = fail(displayName, "is truncated");
    // The signature is read alone so that a short file of another type, say 10 bytes of text, is
    // reported as a wrong type and not as truncated.
    ReadStatus status = readExact(file, header, 2);
    if (status != ReadStatus::kOk) {
        if (status == ReadStatus::kFailed)
            *error = headersUnreadable;
        else
            *error = fileSize == 0 ? fail(displayName, "is empty") : truncated;
        return false;
    }
    reportPosition(file, lines);
    if (bmp::get16(header + bmp::kOffType) != bmp::kSignature) {
        if (lines) lines("File Type Error ");
        return false;
    }
    status = readExact(file, header + 2, bmp::kFileHeaderSize - 2);
    // The second read runs only after the first succeeded, so the one test below covers both, and
    // position 14 is reported only once the file header is in.
    if (status == ReadStatus::kOk) {
        reportPosition(file, lines);
        status = readExact(file, header + bmp::kFileHeaderSize, bmp::kInfoHeaderSize);
    }
    if (status != ReadStatus::kOk) {
        *error = status == ReadStatus::kFailed ? headersUnreadable : truncated;
        return false;
    }
    reportPosition(file, lines);
    return true;
}

// Reads the pixel rows at the file's position into the sized channels: the
// first stored row is the bottom row of the image. False with the line in
// `*error`.
bool readPixelRows(std::FILE* file, const std::string& displayName, std::int64_t stride,
                   int bytesPerPixel, Matrix<double> (&channels)[3], std::string* error) {
    const int height = channels[0].rows;
    const int width = channels[0].cols;
    // Holds a whole stored row with its padding, so each read ends where the next row starts. A
    // 24-bit row of width 3 has 9 pixel bytes but a stride of 12.
    std::vector<unsigned char> row(static_cast<std::size_t>(stride));
    for (int i = height - 1; i >= 0; --i) {
        const ReadStatus status = readExact(file, row.data(), row.size());
        if (status != ReadStatus::kOk) {
            // The device failed, or the file shrank after it was measured.
            *error =
                status == ReadStatus::kFailed
                    ? fail(displayName, "can not be read (reading its pixel rows failed)")
                    : fail(displayName, "ended inside its pixel rows: it shrank while it was read");
            return false;
        }
        const unsigned char* p = row.data();
        if (bytesPerPixel == 1) {
            double* grey = channels[0].rowTable[i];
            for (int j = 0; j < width; ++j) grey[j] = p[j];
        } else {
            double* red = channels[0].rowTable[i];
            double* green = channels[1].rowTable[i];
            double* blue = channels[2].rowTable[i];
            // Pixels are stored blue, green, red, the reverse of the channel order. The loop stops
            // at width, so the padding bytes are never decoded.
            for (int j = 0; j < width; ++j, p += 3) {
                blue[j] = p[0];
                green[j] = p[1];
                red[j] = p[2];
            }
        }
    }
    return true;
}

}  // namespace

int readBmp(Matrix<double> (&channels)[3], std::FILE* file, const std::string& displayName,
            std::string* error, const ImageSizeCheck& sizeCheck, const ReaderLineSink& lines) {
    error->clear();
    if (file == nullptr) {
        *error = fail(displayName, "can not be opened");
        return 0;
    }
    // From here the handle owns the stream and closes it on every return; no path below may call
    // fclose itself.
    FileHandle handle(file);
    const std::int64_t fileSize = streamSize(file);
    if (fileSize < 0) {
        *error = fail(displayName, "can not be read (its size can not be determined)");
        return 0;
    }
    unsigned char header[bmp::kHeadersSize];
    if (!readHeaders(file, displayName, fileSize, header, lines, error)) return 0;

    bmp::Layout layout;
    bool shapeless = false;
    // An empty reason is not yet acceptance: a width or height that is not positive also gives
    // one, with the stride, offset and bit count of the layout still 0. The shapeless test must
    // therefore come before they are used.
    if (std::string reason = bmp::checkHeaders(header, fileSize, &layout, &shapeless);
        !reason.empty()) {
        *error = fail(displayName, reason);
        return 0;
    }
    // The historical report of a shapeless image: the caller finds channel 0
    // empty and says so.
    if (shapeless) return 0;
    const std::int32_t width = layout.width;
    const std::int32_t height = layout.height;
    const int bytesPerPixel = layout.bitCount / 8;
    // Asked before the first resize, so a refused image costs no pixel memory.
    if (sizeCheck && !sizeCheck(height, width, bytesPerPixel, error)) return 0;
    // checkHeaders has limited width * height to INT32_MAX and found all the pixel bytes within
    // the measured file, so a small file with huge dimensions does not get this far.
    channels[0].resize(height, width);
    if (bytesPerPixel == 3) {
        channels[1].resize(height, width);
        channels[2].resize(height, width);
    }
    // The headers end at byte 54, but a colour table may follow, so the rows are found by the
    // stored offset. The cast loses nothing: the offset is below the file size, which itself came
    // from a long.
    if (std::fseek(file, static_cast<long>(layout.pixelOffset), SEEK_SET) != 0) {
        clearChannels(channels);
        *error = fail(displayName, "can not be read (seeking to its pixel data failed)");
        return 0;
    }
    if (!readPixelRows(file, displayName, layout.stride, bytesPerPixel, channels, error)) {
        // Drops the rows decoded before the failure, so the caller never sees a partly filled
        // image.
        clearChannels(channels);
        return 0;
    }
    return bytesPerPixel;
}
