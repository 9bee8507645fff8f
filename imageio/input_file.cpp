#include "imageio/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

InputFile openInputFile(const std::string& path) {
    InputFile input;
    // O_NONBLOCK only so that opening a FIFO returns at once; it is cleared
    // again before a regular file is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        input.error = errno;
        return input;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        input.error = errno;
        close(fd);
        return input;
    }
    if (!S_ISREG(info.st_mode)) {
        input.notRegular = true;
        close(fd);
        return input;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        input.error = errno;
        close(fd);
        return input;
    }
    input.file = fdopen(fd, "rb");
    if (input.file == nullptr) {
        input.error = errno;
        close(fd);
    }
    return input;
}
