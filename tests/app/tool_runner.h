// Helpers for tests that run the built despeckle binary (or another program):
// a scratch directory, running the tool in it with its output captured or
// sent elsewhere, starting it to signal it, and small file makers. Every test
// that starts a process goes through these, so that a child is set up (and
// its streams are drained) one way.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace despeckle_test {

// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "despeckle-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // The names of the entries directly inside, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    std::filesystem::path path_;
};

struct ToolRun {
    int status = -1;           // exit status as the shell sees it (-1 shows as 255)
    std::string out;           // standard output (and standard error, with mergeOutput)
    std::string err;           // standard error, or what the tool wrote on its terminal
    long peakResidentKiB = 0;  // the tool's peak resident memory
    bool finished = true;      // false: killed at the setting's deadline
};

// How the tool is started, beyond its arguments and working directory.
struct ToolSetting {
    std::uint64_t addressSpaceLimit = 0;   // bytes of virtual memory, 0 = no cap
    std::uint64_t fileSizeLimit = 0;       // bytes per written file, 0 = no cap; a write
                                           // beyond it fails (SIGXFSZ is ignored)
    bool fileSizeSignal = false;           // SIGXFSZ keeps its default: the write kills
    int user = -1;                         // run as this uid (and `group`) when >= 0;
    int group = -1;                        // needs root
    std::string libraryPath;               // LD_LIBRARY_PATH of the tool, when not empty
    std::vector<std::string> environment;  // more "NAME=VALUE" variables of the tool
    // Where the streams go instead of being captured: a descriptor of the
    // caller's (kept open by it) when >= 0.
    int stdoutFd = -1;
    int stderrFd = -1;
    bool mergeOutput = false;  // standard error into `out`, in the order written
    // Standard error on a pseudo-terminal of this many columns when >= 0 (0:
    // a terminal that does not tell its size), read into `err`.
    int terminalColumns = -1;
    // A run not done after this many seconds is killed (`finished` false),
    // so that a hang fails its test instead of stopping the suite; 0: none.
    int killAfterSeconds = 0;
};

namespace detail {

// In the child: the working directory, user, limits and environment of
// `setting`, then `program` with `args`; never returns.
[[noreturn]] inline void execInChild(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::filesystem::path& dir, const ToolSetting& setting) {
    if (setting.user >= 0) {
        if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(setting.group)) != 0 ||
            setuid(static_cast<uid_t>(setting.user)) != 0)
            _exit(127);
    }
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (setting.addressSpaceLimit != 0) {
        const rlimit limit{setting.addressSpaceLimit, setting.addressSpaceLimit};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    if (setting.fileSizeLimit != 0) {
        const rlimit limit{setting.fileSizeLimit, setting.fileSizeLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        if (!setting.fileSizeSignal) signal(SIGXFSZ, SIG_IGN);
    }
    if (!setting.libraryPath.empty() &&
        setenv("LD_LIBRARY_PATH", setting.libraryPath.c_str(), 1) != 0)
        _exit(127);
    for (const std::string& item : setting.environment) {
        const std::size_t equals = item.find('=');
        if (setenv(item.substr(0, equals).c_str(), item.substr(equals + 1).c_str(), 1) != 0)
            _exit(127);
    }
    std::string binary = program;
    std::vector<std::string> copies(args);
    std::vector<char*> argv = {binary.data()};
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
}

inline int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 1000 + WTERMSIG(waitStatus);
    return -1;
}

}  // namespace detail

// Runs `program` with `args` in the working directory `dir` and collects the
// output streams the setting does not send elsewhere; a death by signal
// gives status 1000 + signal.
inline ToolRun runProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& dir, const ToolSetting& setting = {}) {
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (setting.stdoutFd < 0 && pipe(outPipe) != 0) std::abort();
    const bool errPiped =
        setting.stderrFd < 0 && !setting.mergeOutput && setting.terminalColumns < 0;
    if (errPiped && pipe(errPipe) != 0) std::abort();
    int terminal = -1;
    pid_t pid = -1;
    if (setting.terminalColumns >= 0) {
        winsize size{};
        size.ws_row = setting.terminalColumns > 0 ? 24 : 0;
        size.ws_col = static_cast<unsigned short>(setting.terminalColumns);
        pid = forkpty(&terminal, nullptr, nullptr, &size);
    } else {
        pid = fork();
    }
    if (pid < 0) std::abort();
    if (pid == 0) {
        dup2(setting.stdoutFd >= 0 ? setting.stdoutFd : outPipe[1], STDOUT_FILENO);
        if (setting.stderrFd >= 0) {
            dup2(setting.stderrFd, STDERR_FILENO);
        } else if (setting.mergeOutput) {
            dup2(outPipe[1], STDERR_FILENO);
        } else if (errPiped) {
            dup2(errPipe[1], STDERR_FILENO);
        }  // else standard error is the terminal forkpty made
        for (const int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            if (fd >= 0) close(fd);
        detail::execInChild(program, args, dir, setting);
    }
    ToolRun run;
    std::vector<pollfd> fds;
    std::vector<std::string*> sinks;
    if (outPipe[0] >= 0) {
        close(outPipe[1]);
        fds.push_back({outPipe[0], POLLIN, 0});
        sinks.push_back(&run.out);
    }
    if (errPiped) {
        close(errPipe[1]);
        fds.push_back({errPipe[0], POLLIN, 0});
        sinks.push_back(&run.err);
    }
    if (terminal >= 0) {
        fds.push_back({terminal, POLLIN, 0});
        sinks.push_back(&run.err);
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::seconds(setting.killAfterSeconds);
    const auto late = [&] { return setting.killAfterSeconds > 0 && Clock::now() >= deadline; };
    std::size_t open = fds.size();
    while (open > 0 && !late()) {
        if (poll(fds.data(), fds.size(), setting.killAfterSeconds > 0 ? 100 : -1) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {  // end of the pipe, or EIO once the terminal's last user is gone
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& f : fds)
        if (f.fd >= 0) close(f.fd);
    int waitStatus = 0;
    rusage usage{};
    if (setting.killAfterSeconds > 0) {
        while (wait4(pid, &waitStatus, WNOHANG, &usage) != pid) {
            if (late()) {
                kill(pid, SIGKILL);
                wait4(pid, &waitStatus, 0, &usage);
                run.finished = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } else {
        wait4(pid, &waitStatus, 0, &usage);
    }
    run.peakResidentKiB = usage.ru_maxrss;
    if (run.finished) run.status = detail::statusOf(waitStatus);
    return run;
}

// Runs the despeckle binary (runProgram).
inline ToolRun runTool(const std::vector<std::string>& args, const std::filesystem::path& dir,
                       const ToolSetting& setting) {
    return runProgram(DESPECKLE_BINARY, args, dir, setting);
}

// A non-zero `addressSpaceLimit` (bytes) caps the tool's virtual memory.
inline ToolRun runTool(const std::vector<std::string>& args, const std::filesystem::path& dir,
                       std::uint64_t addressSpaceLimit = 0) {
    ToolSetting setting;
    setting.addressSpaceLimit = addressSpaceLimit;
    return runTool(args, dir, setting);
}

// Starts the despeckle binary and returns at once with its pid, for the
// caller to signal and wait for. Its standard output and error go to the
// setting's descriptors, else to /dev/null; no core file is written, and
// SIGXFSZ and SIGPIPE have their default actions whatever the test runner set.
inline pid_t startTool(const std::vector<std::string>& args, const std::filesystem::path& dir,
                       const ToolSetting& setting = {}) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    signal(SIGXFSZ, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    const int null = open("/dev/null", O_WRONLY);
    dup2(setting.stdoutFd >= 0 ? setting.stdoutFd : null, STDOUT_FILENO);
    dup2(setting.stderrFd >= 0 ? setting.stderrFd : null, STDERR_FILENO);
    detail::execInChild(DESPECKLE_BINARY, args, dir, setting);
}

// What `compute` returns when run in a child process of this one, or -1 when
// the child fails: for figures of a process's own (its peak resident memory,
// which in a fresh child starts from its size when forked, not from the
// test's own peak).
inline long valueFromChild(const std::function<long()>& compute) {
    int ends[2];
    if (pipe(ends) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        long value = -1;
        try {
            value = compute();
        } catch (...) {
        }
        const ssize_t n = write(ends[1], &value, sizeof value);
        _exit(n == sizeof value ? 0 : 1);
    }
    close(ends[1]);
    long value = -1;
    if (child < 0 || read(ends[0], &value, sizeof value) != sizeof value) value = -1;
    close(ends[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    return value;
}

// The setting that runs the tool as a user whom permissions bind, or nothing
// when there is none here: root ignores them, so root's runs go to "nobody",
// who must own the scratch directory to work in it (see giveTo).
inline std::optional<ToolSetting> boundUser() {
    if (geteuid() != 0) return ToolSetting{};
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return std::nullopt;
    ToolSetting setting;
    setting.user = static_cast<int>(nobody->pw_uid);
    setting.group = static_cast<int>(nobody->pw_gid);
    return setting;
}

// Hands `root` and everything in it to the setting's user.
inline void giveTo(const ToolSetting& setting, const std::filesystem::path& root) {
    if (setting.user < 0) return;
    const auto own = [&](const std::filesystem::path& p) {
        ASSERT_EQ(
            lchown(p.c_str(), static_cast<uid_t>(setting.user), static_cast<gid_t>(setting.group)),
            0)
            << p;
    };
    own(root);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) own(e.path());
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void putLittleEndian(std::string& bytes, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// An uncompressed 8-bit BMP with a grey palette; pixels[r][c] is the grey
// level of row r (row 0 at the top) and column c.
inline std::string makeGreyBmp(const std::vector<std::vector<std::uint8_t>>& pixels) {
    const auto height = static_cast<std::uint32_t>(pixels.size());
    const auto width = static_cast<std::uint32_t>(pixels.at(0).size());
    const std::uint32_t stride = (width + 3) / 4 * 4;
    std::string b = "BM";
    putLittleEndian(b, 1078 + stride * height, 4);
    putLittleEndian(b, 0, 4);
    putLittleEndian(b, 1078, 4);
    putLittleEndian(b, 40, 4);
    putLittleEndian(b, width, 4);
    putLittleEndian(b, height, 4);
    putLittleEndian(b, 1, 2);
    putLittleEndian(b, 8, 2);
    putLittleEndian(b, 0, 4);
    putLittleEndian(b, stride * height, 4);
    for (int i = 0; i < 4; ++i) putLittleEndian(b, 0, 4);
    for (std::uint32_t k = 0; k < 256; ++k) putLittleEndian(b, k * 0x010101u, 4);
    for (std::uint32_t r = height; r-- > 0;) {
        for (std::uint8_t v : pixels[r]) b.push_back(static_cast<char>(v));
        b.append(stride - width, '\0');
    }
    return b;
}

}  // namespace despeckle_test
