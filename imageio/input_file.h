// Opening an input image file, and the hooks through which a reader's caller
// checks the image's size before the reader allocates for it and receives
// the lines the reader reports.
//
// openInputFile opens `path` for reading as bytes and accepts regular files
// only: a directory cannot be read as an image, a FIFO would block the open
// (or the reads) until some other process writes to it, and a device such as
// /dev/zero never ends. The open itself does not block on a FIFO.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

struct InputFile {
    std::FILE* file = nullptr;  // open for reading as bytes; the caller owns it
    bool notRegular = false;    // file == nullptr: the path names no regular file
    int error = 0;              // file == nullptr and !notRegular: errno of the failed open
};

InputFile openInputFile(const std::string& path);

// Called by a reader with the image's shape (rows, cols) and the number of
// channels it will fill, once the headers have been checked against the file
// and before any pixel storage is allocated. Returning false refuses the
// image; `*error` then holds the one line that says why.
using ImageSizeCheck = std::function<bool(int rows, int cols, int channels, std::string* error)>;

// Where a reader sends the progress lines it reports while it reads (each
// without its newline), such as the BMP reader's position lines. A null sink
// discards them.
using ReaderLineSink = std::function<void(const std::string& line)>;
