#include "imageio/text_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

bool isBlank(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits a stream into items separated by any run of white space. Reads the
// file in chunks, so items of any length and files of any size are handled
// without holding more than one chunk and one item.
class ItemScanner {
  public:
    explicit ItemScanner(std::FILE* file) : file_(file), chunk_(1 << 16) {}

    // Stores the next item in `item`; false at the end of the file or after a
    // read error (see failed()).
    bool next(std::string& item) {
        item.clear();
        int c = get();
        while (c != EOF && isBlank(c)) c = get();
        while (c != EOF && !isBlank(c)) {
            item.push_back(static_cast<char>(c));
            c = get();
        }
        return !item.empty();
    }

    // The next item's first `limit` + 1 bytes at most (enough to tell a
    // number from other text), so that a huge item is never held.
    void peekItem(std::string& item, std::size_t limit) {
        item.clear();
        int c = get();
        while (c != EOF && isBlank(c)) c = get();
        while (c != EOF && !isBlank(c) && item.size() <= limit) {
            item.push_back(static_cast<char>(c));
            if (item.size() <= limit) c = get();
        }
    }

    bool failed() const { return failed_; }
    // Bytes taken from the file so far, the blank that ended the last item included.
    std::int64_t consumed() const { return consumed_; }

  private:
    int get() {
        if (pos_ == len_) {
            if (failed_) return EOF;
            len_ = std::fread(chunk_.data(), 1, chunk_.size(), file_);
            pos_ = 0;
            if (len_ == 0) {
                failed_ = std::ferror(file_) != 0;
                return EOF;
            }
        }
        ++consumed_;
        return static_cast<unsigned char>(chunk_[pos_++]);
    }

    std::FILE* file_;
    std::vector<char> chunk_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::int64_t consumed_ = 0;
    bool failed_ = false;
};

// A count as "%d" would take it, but the whole item must be the integer.
// Returns false when the item is not a decimal integer.
bool parseCount(const std::string& item, long long* value) {
    char* end = nullptr;
    errno = 0;
    *value = std::strtoll(item.c_str(), &end, 10);
    if (end != item.c_str() + item.size()) return false;
    if (errno == ERANGE) *value = *value < 0 ? -1 : INT64_MAX;  // saturate, sign kept
    return true;
}

enum class ValueStatus { kOk, kNotANumber, kNotFinite };

// A value as "%f" would take it (single precision), spanning the whole item.
ValueStatus parseValue(const std::string& item, float* value) {
    char* end = nullptr;
    *value = std::strtof(item.c_str(), &end);
    if (end != item.c_str() + item.size()) return ValueStatus::kNotANumber;
    // Out of the float range reads as infinity; underflow to 0 is accepted.
    return std::isfinite(*value) ? ValueStatus::kOk : ValueStatus::kNotFinite;
}

}  // namespace

bool readTextMatrix(const std::string& path, Matrix<double>& channel, std::string* error,
                    const ImageSizeCheck& sizeCheck) {
    error->clear();
    const std::string name = path + ".bin";
    const InputFile input = openInputFile(name);
    if (input.notRegular) {
        *error = "Error: " + name + " is not a regular file!";
        return false;
    }
    FileHandle handle(input.file);
    if (!handle) {
        *error = "Error! " + path + " can not be opened!";
        return false;
    }
    std::FILE* file = handle.get();
    const std::string unreadable = "Error: " + name + " can not be read!";

    std::int64_t fileSize = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) fileSize = std::ftell(file);
    if (fileSize < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        *error = unreadable;
        return false;
    }

    ItemScanner scanner(file);
    std::string rowsItem;
    std::string colsItem;
    long long rows = 0;
    long long cols = 0;
    const bool countsRead = scanner.next(rowsItem) && scanner.next(colsItem);
    if (scanner.failed()) {
        *error = unreadable;
        return false;
    }
    // Counts that are missing, not integers or not positive leave the channel
    // empty; the caller reports that.
    if (!countsRead || !parseCount(rowsItem, &rows) || !parseCount(colsItem, &cols) || rows <= 0 ||
        cols <= 0)
        return true;

    // Validate the size against the matrix limit and the file before allocating.
    if (rows > INT32_MAX || cols > INT32_MAX || rows * cols > INT32_MAX) {
        *error =
            "Error: " + name + " declares too many values (" + rowsItem + " x " + colsItem + ")!";
        return false;
    }
    const std::int64_t count = rows * cols;
    // n values need n digits and n - 1 blanks at least.
    if (fileSize - scanner.consumed() < 2 * count - 1) {
        *error = "Error: " + name + " is too short to hold its " + rowsItem + " x " + colsItem +
                 " values!";
        return false;
    }

    if (sizeCheck && !sizeCheck(static_cast<int>(rows), static_cast<int>(cols), 1, error))
        return false;
    channel.resize(static_cast<int>(rows), static_cast<int>(cols));
    std::string item;
    for (std::int64_t k = 0; k < count; ++k) {
        float value = 0.0f;
        ValueStatus status = ValueStatus::kNotANumber;
        if (scanner.next(item)) status = parseValue(item, &value);
        if (scanner.failed()) {
            channel.resize(0, 0);
            *error = unreadable;
            return false;
        }
        if (status != ValueStatus::kOk) {
            channel.resize(0, 0);
            *error = "Error: " + name +
                     (status == ValueStatus::kNotFinite ? " holds no finite number at value "
                                                        : " holds no number at value ") +
                     std::to_string(k + 1) + " of " + std::to_string(count) + "!";
            return false;
        }
        channel.data[k] = static_cast<double>(value);
    }
    // A number after the last value means counts that do not describe the
    // values (a row or column miscounted); read as they say, the image would
    // be silently cut or sheared. Text that is no number (a note at the
    // end) is still never read.
    scanner.peekItem(item, 64);
    float extra = 0.0f;
    const bool number = !item.empty() && parseValue(item, &extra) != ValueStatus::kNotANumber;
    if (scanner.failed() || number) {
        channel.resize(0, 0);
        *error = scanner.failed() ? unreadable
                                  : "Error: " + name + " holds more than its " + rowsItem + " x " +
                                        colsItem + " values!";
        return false;
    }
    return true;
}
