// What a GDAL input may reach: only the allowed drivers, no network address
// unless asked for (a loopback server records every request), no FIFO or
// device anywhere a raster reads from (VRT sources and side files included),
// raw VRT sources only beside the VRT, and no archive name when the run
// directory goes beside the input. The runs that could hang go through the
// built tool under a deadline.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tool_runner.h"
#include "imageio/gdal_raster.h"
#include "imageio/gdal_test_files.h"

namespace {

namespace fs = std::filesystem;
using despeckle_test::ScratchDir;
using despeckle_test::splitLines;
using despeckle_test::writeFile;
using gdal_test::createRaster;
using gdal_test::RasterLayout;

// An HTTP server on 127.0.0.1 at an ephemeral port that answers every
// request with 404 and records its request line. It accepts for at most
// `lifetime` and stops by itself then, or when the object goes.
class LoopbackServer {
  public:
    // If any socket call fails, the test is marked as failed and no thread starts; the destructor
    // copes with that state through joinable() and the sign of socket_.
    explicit LoopbackServer(std::chrono::seconds lifetime = std::chrono::seconds(60)) {
        // Close-on-exec matters because the tests fork and exec the tool while the server runs;
        // the tool must not inherit the listening socket.
        socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, which getsockname reads back below.
        address.sin_port = 0;
        socklen_t size = sizeof address;
        if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(socket_, 16) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "no loopback socket";
            return;
        }
        port_ = ntohs(address.sin_port);
        const auto deadline = std::chrono::steady_clock::now() + lifetime;
        // Started last, when the socket is listening and every member is constructed, since
        // serve() uses them at once.
        thread_ = std::thread([this, deadline] { serve(deadline); });
    }
    // The order matters: the thread polls socket_, so it is told to stop and joined before the
    // descriptor is closed. An idle thread notices the flag within about 100 ms, the length of one
    // poll.
    ~LoopbackServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (socket_ >= 0) close(socket_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string url(const std::string& file) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + file;
    }
    // Returns a copy made under the lock, as the server thread may append at the same time.
    std::vector<std::string> requests() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    void serve(std::chrono::steady_clock::time_point deadline) {
        // Bounded: at most 1000 connections, each read for at most 2 s.
        for (int served = 0;
             served < 1000 && !stop_ && std::chrono::steady_clock::now() < deadline;) {
            // The short poll, rather than a blocking accept, is what lets the loop look at stop_
            // and the deadline again when nobody connects.
            pollfd listening{socket_, POLLIN, 0};
            if (poll(&listening, 1, 100) <= 0) continue;
            const int client = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Only accepted connections count towards the limit; idle polls do not use it up.
            ++served;
            std::string request;
            char buffer[1024];
            // A request line may arrive in pieces, so reading goes on until its line end, for at
            // most 20 polls of 100 ms.
            for (int reads = 0; reads < 20 && request.find("\r\n") == std::string::npos; ++reads) {
                pollfd in{client, POLLIN, 0};
                if (poll(&in, 1, 100) <= 0) continue;
                const ssize_t n = read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                // Without a line end, find gives npos and the whole text is kept. A client that
                // connects and sends nothing is recorded as an empty string, so even a bare
                // connection makes requests() non-empty. Recording comes before the answer, so
                // whoever has received the 404 can already find the request in the list.
                requests_.push_back(request.substr(0, request.find("\r\n")));
            }
            const std::string answer =
                "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            if (write(client, answer.data(), answer.size()) < 0) {
                // the client went away; nothing to answer
            }
            close(client);
        }
    }

    int socket_ = -1;
    int port_ = 0;
    // Set by the destructor's thread and read by the server thread without the mutex, hence
    // atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards requests_; mutable so that the const requests() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

struct TimedRun {
    bool finished = false;  // false: killed at the deadline
    // The exit code, or 1000 plus the signal number if a signal ended the tool by itself; stays -1
    // for a run killed at the deadline.
    int status = -1;
    std::vector<std::string> lines;  // standard output and error together
};

// Runs the built tool in `dir`, killing it (and failing) when it is not done
// within `seconds`.
TimedRun runWithin(const std::vector<std::string>& args, const fs::path& dir, int seconds = 15) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    // In the child: both output streams go into the one pipe, and relative names in the arguments
    // are resolved in `dir`. It leaves through _exit, so a failed chdir or exec never returns into
    // the test code; both show up as status 127.
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        if (chdir(dir.c_str()) != 0) _exit(127);
        // execv takes pointers to mutable characters, so argv points into these copies, which must
        // not change or go away before the call.
        std::vector<std::string> copies(args);
        std::string binary = DESPECKLE_BINARY;
        std::vector<char*> argv = {binary.data()};
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    // The parent's write end has to be closed, or read() would never report the end of the output
    // after the child has gone.
    close(pipeFds[1]);
    TimedRun run;
    std::string output;
    // One deadline covers both the reading and the waiting below, so the two loops share the given
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool open = true;
    // The pipe is drained while the tool runs; a tool with much output would otherwise block on a
    // full pipe and look as if it hung.
    while (open && std::chrono::steady_clock::now() < deadline) {
        pollfd in{pipeFds[0], POLLIN, 0};
        if (poll(&in, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else {
            // Zero bytes mean that the last write end is closed; a read error ends the loop in the
            // same way.
            open = false;
        }
    }
    close(pipeFds[0]);
    int status = 0;
    for (;;) {
        // The end of the output does not prove that the process has ended, so its exit is polled
        // for against the same deadline.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            run.finished = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // SIGKILL can not be caught or ignored, and this blocking wait then reaps the child so
            // that no zombie is left. run.finished stays false.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Exit codes lie within 0 to 255, so signals can not be mistaken for them: signal 11 gives
    // 1011.
    if (run.finished)
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    run.lines = splitLines(output);
    return run;
}

// Everything but the input name is fixed, so runs with these arguments differ in that name alone.
std::vector<std::string> classicArgs(const std::string& input) {
    return {"--gdal", input, "2", "0.4", "0.75", "1.25", "15", "5", "1"};
}

// A VRT of one 4 x 4 byte band, the size of makeScene's raster. The source is put into the XML
// unescaped, so it must hold no & or <. With `relative` GDAL looks for it from the VRT's
// directory, otherwise the name is used as it stands.
std::string simpleSourceVrt(const std::string& source, bool relative = false) {
    return "<VRTDataset rasterXSize=\"4\" rasterYSize=\"4\"><VRTRasterBand dataType=\"Byte\" "
           "band=\"1\"><SimpleSource><SourceFilename relativeToVRT=\"" +
           std::string(relative ? "1" : "0") + "\">" + source +
           "</SourceFilename><SourceBand>1</SourceBand></SimpleSource></VRTRasterBand>"
           "</VRTDataset>";
}

// The band reads a headerless file directly: the pixel at row r and column c is byte 4 * r + c, so
// 16 bytes fill the 4 x 4 raster. As above, the source name is not escaped.
std::string rawSourceVrt(const std::string& source, bool relative = false) {
    return "<VRTDataset rasterXSize=\"4\" rasterYSize=\"4\"><VRTRasterBand dataType=\"Byte\" "
           "band=\"1\" subClass=\"VRTRawRasterBand\"><SourceFilename relativeToVRT=\"" +
           std::string(relative ? "1" : "0") + "\">" + source +
           "</SourceFilename><ImageOffset>0</ImageOffset><PixelOffset>1</PixelOffset>"
           "<LineOffset>4</LineOffset></VRTRasterBand></VRTDataset>";
}

void makeScene(const fs::path& path) {
    createRaster(path.string(), RasterLayout{4, 4, GDT_Float32, {gdal_test::BandValues(16, 5.0)}});
}

// A block device of this machine, if any can be seen.
std::string someBlockDevice() {
    // With an error code the iterator does not throw when /dev can not be listed, and the loop
    // simply finds nothing. The empty string tells the caller to leave out its block device cases.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/dev", error)) {
        struct stat info;
        // stat follows links, so a link in /dev to a block device counts as one.
        if (stat(entry.path().c_str(), &info) == 0 && S_ISBLK(info.st_mode))
            return entry.path().string();
    }
    return "";
}

// Names and messages are functions because they may depend on the scratch directory, which exists
// only once the case runs. `line` is given the input name that `prepare` returned.
struct Refusal {
    const char* name;
    std::function<std::string(const fs::path& dir)> prepare;  // gives the input name
    std::function<std::string(const std::string& input, const fs::path& dir)> line;
};

// Each refused input: status 1, the one expected line, within the deadline.
void expectRefusals(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so the many files called scene.vrt never meet.
        ScratchDir scratch;
        const std::string input = c.prepare(scratch.path());
        // The scratch directory is also the working directory, which is why a case can name its
        // input simply scene.vrt.
        const TimedRun run = runWithin(classicArgs(input), scratch.path());
        // Fatal, so one run that hangs ends the loop instead of adding another deadline for each
        // case after it.
        ASSERT_TRUE(run.finished) << "the run did not end: it waits on something";
        EXPECT_EQ(run.status, 1);
        // The whole output is compared, so an extra line, such as a warning from GDAL, fails the
        // case as well.
        EXPECT_EQ(run.lines, (std::vector<std::string>{c.line(input, scratch.path())}));
    }
}

std::string notRegular(const std::string& input, const std::string& file) {
    return "Error: " + input + " refers to " + file + ", which is not a regular file!";
}

// FIFOs and devices wherever GDAL would open them: the check is stat alone,
// so none of these runs blocks.
TEST(GdalAccess, SpecialFilesAnywhereARasterReadsFromAreRefusedWithoutWaiting) {
    const std::string block = someBlockDevice();
    std::vector<Refusal> cases = {
        {"a VRT's raw source is a FIFO",
         [](const fs::path& d) {
             // Nobody writes to this FIFO, so opening it for reading in the usual blocking way
             // would wait for ever; a check that opened it would run into the deadline.
             mkfifo((d / "pixels.raw").c_str(), 0600);
             writeFile(d / "scene.vrt", rawSourceVrt("pixels.raw", true));
             return std::string("scene.vrt");
         },
         [](const std::string& in, const fs::path&) { return notRegular(in, "pixels.raw"); }},
        {"a VRT's simple source is a FIFO, by its absolute name",
         [](const fs::path& d) {
             mkfifo((d / "source.tif").c_str(), 0600);
             writeFile(d / "scene.vrt", simpleSourceVrt((d / "source.tif").string()));
             return std::string("scene.vrt");
         },
         [](const std::string& in, const fs::path& d) {
             // A source given by its absolute name is reported by that name, while the relative
             // one above is reported as seen from the working directory.
             return notRegular(in, (d / "source.tif").string());
         }},
        {"a FIFO two VRTs down",
         [](const fs::path& d) {
             // The FIFO is named only by the inner VRT, so the check has to follow sources through
             // more than one level.
             mkfifo((d / "deep.tif").c_str(), 0600);
             writeFile(d / "inner.vrt", simpleSourceVrt("deep.tif", true));
             writeFile(d / "scene.vrt", simpleSourceVrt("inner.vrt", true));
             return std::string("scene.vrt");
         },
         [](const std::string& in, const fs::path&) { return notRegular(in, "deep.tif"); }},
        {"a VRT's source is /dev/zero",
         [](const fs::path& d) {
             // A device that never reports an end: reading it whole would not finish, although
             // opening it does not block.
             writeFile(d / "scene.vrt", simpleSourceVrt("/dev/zero"));
             return std::string("scene.vrt");
         },
         [](const std::string& in, const fs::path&) { return notRegular(in, "/dev/zero"); }},
        {"a side file beside the GeoTIFF is a FIFO",
         [](const fs::path& d) {
             makeScene(d / "scene.tif");
             // The raster does not mention this file; GDAL looks for it by name beside the image.
             mkfifo((d / "scene.tif.aux.xml").c_str(), 0600);
             return std::string("scene.tif");
         },
         [](const std::string& in, const fs::path&) {
             return notRegular(in, "scene.tif.aux.xml");
         }},
        {"the archive under /vsizip/ is a FIFO",
         [](const fs::path& d) {
             // The FIFO is the archive itself, so the path has to be taken out of the /vsizip/
             // name before it can be checked.
             mkfifo((d / "scenes.zip").c_str(), 0600);
             return "/vsizip/" + (d / "scenes.zip").string() + "/scene.tif";
         },
         [](const std::string& in, const fs::path& d) {
             return notRegular(in, (d / "scenes.zip").string());
         }},
    };
    if (!block.empty()) {
        // Here the input itself is the device, so the line has no "refers to" part. These cases
        // are added only where the machine shows a block device; containers often have none.
        cases.push_back({"a block device", [block](const fs::path&) { return block; },
                         [](const std::string& in, const fs::path&) {
                             return "Error: " + in + " is not a regular file!";
                         }});
        cases.push_back(
            {"a VRT's source is a block device",
             [block](const fs::path& d) {
                 writeFile(d / "scene.vrt", simpleSourceVrt(block));
                 return std::string("scene.vrt");
             },
             [block](const std::string& in, const fs::path&) { return notRegular(in, block); }});
    }
    expectRefusals(cases);
}

// `name` is the whole start of the line with its trailing space: "Error: X " for an input, or
// "Error: X refers to Y, which " for a source.
std::string wrongDriver(const std::string& name, const std::string& driver) {
    return name + "names the GDAL driver " + driver + ", which this tool does not read with!";
}

// Drivers off the list, named or claiming a VRT's source, and raw sources
// that would show the bytes of files elsewhere.
TEST(GdalAccess, DriversOffTheListAndRawSourcesElsewhereAreRefused) {
    // The MEM driver takes a raw memory address from the name itself, so no file is involved that
    // a check of paths could catch.
    const std::string mem = "MEM:::DATAPOINTER=0x1000,PIXELS=10,LINES=10,DATATYPE=Byte";
    const std::vector<Refusal> cases = {
        {"a MEM dataset at a made-up address", [mem](const fs::path&) { return mem; },
         [](const std::string& in, const fs::path&) {
             return wrongDriver("Error: " + in + " ", "MEM");
         }},
        {"a VRT whose source is a MEM dataset",
         [mem](const fs::path& d) {
             writeFile(d / "scene.vrt", simpleSourceVrt(mem));
             return std::string("scene.vrt");
         },
         [mem](const std::string& in, const fs::path&) {
             return wrongDriver("Error: " + in + " refers to " + mem + ", which ", "MEM");
         }},
        {"a raw source outside the VRT's directory",
         [](const fs::path& d) {
             // An absolute name that plainly lies outside the scratch directory where the VRT is.
             writeFile(d / "scene.vrt", rawSourceVrt("/etc/passwd"));
             return std::string("scene.vrt");
         },
         [](const std::string& in, const fs::path&) {
             return "Error: " + in +
                    " refers to /etc/passwd, which is a raw source outside the VRT's directory!";
         }},
        {"a raw source that climbs out of the VRT's directory",
         [](const fs::path& d) {
             // The VRT sits one level down, so that ".." leaves its directory while still staying
             // inside the scratch directory.
             fs::create_directory(d / "vrt");
             // 16 bytes, just what the raw layout needs, so the file's size gives no reason to
             // refuse it; its place does.
             writeFile(d / "secret.bin", std::string(16, 'k'));
             writeFile(d / "vrt" / "scene.vrt", rawSourceVrt("../secret.bin", true));
             return std::string("vrt/scene.vrt");
         },
         [](const std::string& in, const fs::path&) {
             // The name is reported as the VRT's directory joined with the source, with the ".."
             // left in.
             return "Error: " + in +
                    " refers to vrt/../secret.bin, which is a raw source outside the VRT's "
                    "directory!";
         }},
        {"a raw source linked from inside to a file outside",
         [](const fs::path& d) {
             // By its name the source is inside the directory; only following the link shows that
             // it leads out.
             fs::create_symlink("/etc/passwd", d / "pixels.raw");
             writeFile(d / "scene.vrt", rawSourceVrt("pixels.raw", true));
             return std::string("scene.vrt");
         },
         [](const std::string& in, const fs::path&) {
             return "Error: " + in +
                    " refers to pixels.raw, which is a raw source outside the VRT's directory!";
         }},
        {"a VRT that is its own source",
         [](const fs::path& d) {
             // Following the sources would never end here, so the expected line comes from a limit
             // on the nesting depth.
             writeFile(d / "scene.vrt", simpleSourceVrt("scene.vrt", true));
             return std::string("scene.vrt");
         },
         [](const std::string& in, const fs::path&) {
             return "Error: " + in + " nests VRT files too deeply!";
         }},
    };
    expectRefusals(cases);
}

// A VRT source in a format off the list (PNG): the VRT driver would open it
// with any driver, so the driver that claims it is checked.
TEST(GdalAccess, AVrtSourceInAFormatOffTheListIsRefused) {
    ScratchDir scratch;
    // Registers the drivers in the test process, which needs them to make the PNG; the tool under
    // test runs as a process of its own.
    GDALAllRegister();
    GDALDriverH png = GDALGetDriverByName("PNG");
    if (png == nullptr) GTEST_SKIP() << "this GDAL has no PNG driver";
    const fs::path source = scratch.path() / "quicklook.png";
    // The PNG is made with GDALCreateCopy, which needs a dataset to copy, so a GeoTIFF comes
    // first.
    createRaster((scratch.path() / "q.tif").string(),
                 RasterLayout{4, 4, GDT_Byte, {gdal_test::BandValues(16, 9)}});
    GDALDatasetH tif = GDALOpen((scratch.path() / "q.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(tif, nullptr);
    // Closing the copy completes the file on disk before the tool looks at it; the source dataset
    // stays open until the copy is done.
    GDALClose(GDALCreateCopy(png, source.c_str(), tif, FALSE, nullptr, nullptr, nullptr));
    GDALClose(tif);
    writeFile(scratch.path() / "scene.vrt", simpleSourceVrt("quicklook.png", true));
    const TimedRun run = runWithin(classicArgs("scene.vrt"), scratch.path());
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "Error: scene.vrt refers to quicklook.png, which is read by the GDAL "
                             "driver PNG, which this tool does not read with!"}));
}

// No request reaches a server from a local name or a local file, however
// the address is spelt; a read that is allowed the network does reach it,
// which shows that the server would have seen the others.
TEST(GdalAccess, NoNetworkRequestUnlessAllowed) {
    // The server stops by itself after 60 s by default, so the allowed read at the end relies on
    // the refused runs being quick.
    LoopbackServer server;
    const std::string url = server.url("x.tif");
    // Shared by the cases where the input name itself is the address; the VRT cases build their
    // own line, which names the source too.
    const auto network = [](const std::string& in, const fs::path&) {
        return "Error: " + in + " is a network address; give --allow-network to read it!";
    };
    // Wraps a fixed input name as a `prepare` function that needs no files.
    const auto name = [](std::string n) { return [n](const fs::path&) { return n; }; };
    const std::vector<Refusal> cases = {
        {"a URL", name(url), network},
        {"a URL in another case", name("HTTP://127.0.0.1:1/x.tif"), network},
        {"/vsicurl/", name("/vsicurl/" + url), network},
        {"/vsicurl_streaming/", name("/vsicurl_streaming/" + url), network},
        {"/vsicurl?url=", name("/vsicurl?url=" + url), network},
        {"/vsis3/", name("/vsis3/bucket/x.tif"), network},
        {"/vsiaz_streaming/", name("/vsiaz_streaming/container/x.tif"), network},
        {"an archive on a server", name("/vsizip//vsicurl/" + server.url("a.zip") + "/x.tif"),
         network},
        {"a subdataset on a server", name("NETCDF:\"" + server.url("x.nc") + "\":VV"), network},
        {"a VRT whose source is on a server",
         [&server](const fs::path& d) {
             // The source carries a query string, as a VRT would to pass data out to a server; not
             // even that request may be sent.
             writeFile(d / "scene.vrt", simpleSourceVrt("/vsicurl/" + server.url("leak?secret=1")));
             return std::string("scene.vrt");
         },
         [&server](const std::string& in, const fs::path&) {
             return "Error: " + in + " refers to /vsicurl/" + server.url("leak?secret=1") +
                    ", which is a network address; give --allow-network to read it!";
         }},
        {"a VRT within a VRT whose source is a URL",
         [&server](const fs::path& d) {
             writeFile(d / "inner.vrt", simpleSourceVrt(server.url("x.tif")));
             writeFile(d / "scene.vrt", simpleSourceVrt("inner.vrt", true));
             return std::string("scene.vrt");
         },
         [&server](const std::string& in, const fs::path&) {
             return "Error: " + in + " refers to " + server.url("x.tif") +
                    ", which is a network address; give --allow-network to read it!";
         }},
    };
    expectRefusals(cases);
    // Each tool run has ended by now, as runWithin waits for it. The list would also hold an entry
    // for a connection without a request.
    EXPECT_EQ(server.requests(), std::vector<std::string>{});

    // Allowed, in this process: the server sees the read.
    Matrix<double> channel;
    std::vector<unsigned char> noData;
    RasterGeoreference geo;
    std::string error;
    GdalReadAccess access;
    access.allowNetwork = true;
    // The read still fails because the server answers every request with 404; what counts is that
    // it was attempted.
    EXPECT_FALSE(readGdalRaster("/vsicurl/" + server.url("allowed.tif"), 1, channel, &noData, &geo,
                                nullptr, &error, {}, access));
    // rfind from position 0 tests for a prefix: the text in the brackets after it is not compared.
    EXPECT_EQ(
        error.rfind(
            "Error: /vsicurl/" + server.url("allowed.tif") + " can not be opened as a raster (", 0),
        0u)
        << error;
    bool seen = false;
    // Searches for the file name instead of comparing the list, as GDAL may send several requests
    // for one raster.
    for (const std::string& request : server.requests())
        if (request.find("/allowed.tif") != std::string::npos) seen = true;
    EXPECT_TRUE(seen) << "the allowed read made no request";
}

// With the run directory beside the input, names that are no file in a
// directory are refused before anything is read; with an output path of its
// own the same names are read.
TEST(GdalAccess, NamesWithoutADirectoryNeedAnOutputPath) {
    ScratchDir scratch;
    const std::string tif = (scratch.path() / "scene.tif").string();
    makeScene(tif);
    // /vsimem/ files live in this process's memory and outlast the test unless they are unlinked,
    // as is done at the end. The same process must therefore do the reading.
    const std::string memory = "/vsimem/despeckle-access-test.tif";
    makeScene(memory);
    // Neither this archive nor the two in the list below is ever created: getting the line about
    // archives, not one about a missing file, shows that the name is judged first.
    const std::string archive =
        "/vsizip/" + (scratch.path() / "scenes.zip").string() + "/scene.tif";
    struct Case {
        std::string name;
        // Chooses which of the two refusal lines is expected.
        bool archive;
        bool readable;  // read when the run directory is elsewhere
    };
    const std::vector<Case> cases = {
        {archive, true, false},
        {"/vsitar/" + (scratch.path() / "scenes.tar").string() + "/scene.tif", true, false},
        {"/vsigzip/" + tif + ".gz", true, false},
        {memory, false, true},
        {"GTIFF_DIR:1:" + tif, false, true},
        {"vrt://" + tif, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix<double> channel;
        std::vector<unsigned char> noData;
        RasterGeoreference geo;
        std::string error;
        GdalReadAccess beside;
        // The one setting that differs from the second read below, so it alone causes the refusal.
        beside.runDirectoryBeside = true;
        EXPECT_FALSE(
            readGdalRaster(c.name, 1, channel, &noData, &geo, nullptr, &error, {}, beside));
        EXPECT_EQ(error, "Error: " + c.name +
                             (c.archive ? " is inside an archive, where no run directory can be "
                                          "made; give an output file with -o PATH!"
                                        : " is not a file in a directory, where a run directory "
                                          "could be made; give an output file with -o PATH!"));
        // The archives do not exist, so there is nothing to read back from them.
        if (!c.readable) continue;
        // Drops the line of the expected refusal, so that a failure below shows its own message.
        error.clear();
        EXPECT_TRUE(readGdalRaster(c.name, 1, channel, &noData, &geo, nullptr, &error)) << error;
        EXPECT_EQ(channel.size(), 16);
    }
    VSIUnlink(memory.c_str());
}

// What the checks must let through: VRTs over files beside them (a simple
// source, a raw band), a subdataset of an allowed driver, a plain name
// holding a colon.
TEST(GdalAccess, VrtsOverLocalFilesAndPlainNamesStillRead) {
    ScratchDir scratch;
    const fs::path d = scratch.path();
    makeScene(d / "scene.tif");
    // The colon must not make this name pass for a driver prefix such as GTIFF_DIR:.
    makeScene(d / "scene:2.tif");
    // Bytes of 7 here and of 3 in the file of the same name under raw/, so the values read tell
    // which of the two was opened.
    writeFile(d / "pixels.raw", std::string(16, '\x07'));
    fs::create_directory(d / "raw");
    writeFile(d / "raw" / "pixels.raw", std::string(16, '\x03'));
    writeFile(d / "simple.vrt", simpleSourceVrt("scene.tif", true));
    writeFile(d / "absolute.vrt", simpleSourceVrt((d / "scene.tif").string()));
    writeFile(d / "raw.vrt", rawSourceVrt("pixels.raw", true));
    // A raw source in a directory below the VRT's still counts as inside it.
    writeFile(d / "below.vrt", rawSourceVrt("raw/pixels.raw", true));
    // One VRT over another is within the nesting limit that the self-referring VRT exceeds.
    writeFile(d / "nested.vrt", simpleSourceVrt("simple.vrt", true));
    const std::vector<std::pair<std::string, double>> cases = {
        {(d / "simple.vrt").string(), 5.0},  {(d / "absolute.vrt").string(), 5.0},
        {(d / "raw.vrt").string(), 7.0},     {(d / "below.vrt").string(), 3.0},
        {(d / "nested.vrt").string(), 5.0},  {"GTIFF_DIR:1:" + (d / "scene.tif").string(), 5.0},
        {(d / "scene:2.tif").string(), 5.0},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        Matrix<double> channel;
        std::vector<unsigned char> noData;
        RasterGeoreference geo;
        std::string error;
        // Uses the default access, without network permission or any other change of settings.
        ASSERT_TRUE(readGdalRaster(name, 1, channel, &noData, &geo, nullptr, &error)) << error;
        // Fatal, because the loop below reads 16 elements.
        ASSERT_EQ(channel.size(), 16);
        // Exact comparison is fine: small whole numbers pass through bytes and 32-bit floats to
        // double unchanged.
        for (int k = 0; k < 16; ++k) EXPECT_EQ(channel.data[k], value);
    }
}

}  // namespace
