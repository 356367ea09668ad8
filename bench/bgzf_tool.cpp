// A small bgzip: compresses a file to BGZF, or decompresses one, with our
// BGZF handle, so that bench/bgzf.sh can time it against bgzip on the same
// input. Failures print "<file>: <error text>" and exit with status 1.
//
//   bgzf_tool [-d] [-@ threads] [-l level] [-o output] [input]
//
// input and output default to "-" (standard input and output). Compression
// with threads hands blocks to a task pool of that many threads;
// decompression of a file (not a pipe) inflates ranges of blocks in
// parallel, each block through the same checks as the handle's own reads.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/io/bgzfhandle.h"
#include "readdata/io/iohandle.h"

using namespace plx;

namespace {

constexpr size_t kChunk = 1 << 20;
// Blocks inflated by one parallel task, about 1 MiB of output.
constexpr int kBlocksPerTask = 16;

int fail(const char* file, const char* text) {
    std::fprintf(stderr, "%s: %s\n", file, text);
    return 1;
}

std::unique_ptr<IOHandle> openPlain(const char* path, bool write) {
    if (std::strcmp(path, "-") == 0) return std::make_unique<POSIXIOHandle>(write ? 1 : 0, write);
    return POSIXIOHandle().open(path, write ? "w" : "r");
}

int compress(const char* in, const char* out, int threads, int level) {
    std::unique_ptr<IOHandle> input = openPlain(in, false);
    if (!input) return fail(in, std::strerror(errno));
    input->setBufferSize(kChunk);

    thread_coop pool;  // outlives the writer, which drains into it on close
    for (int i = 0; i < threads; ++i) pool.addThread([] {});
    BGZFHandle output;
    char mode[16] = "w";
    if (level >= 0) std::snprintf(mode, sizeof mode, "w%d", level);
    if (output.reopen(out, mode) != 0) return fail(out, output.strerror());
    if (threads > 0 && output.setThreadPool(&pool, nullptr, nullptr) != 0) {
        return fail(out, output.strerror());
    }

    std::vector<char> buffer(kChunk);
    for (;;) {
        const ssize_t got = input->read(buffer.data(), buffer.size());
        if (got < 0) return fail(in, input->strerror());
        if (got == 0) break;
        if (output.write(buffer.data(), size_t(got)) != got) return fail(out, output.strerror());
    }
    if (output.close() != 0) return fail(out, output.strerror());
    return 0;
}

// Decompressed output goes straight to the descriptor: what is timed is
// the reading, not a second copy through an output buffer.
struct Output {
    int fd;
    const char* name;

    // 0, or 1 with the failure reported.
    int write(const char* data, size_t n) {
        while (n > 0) {
            const ssize_t put = ::write(fd, data, n);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return fail(name, std::strerror(errno));
            data += put;
            n -= size_t(put);
        }
        return 0;
    }
};

// Copies the rest of input to output.
int copyRest(BGZFHandle& input, const char* in, Output& output) {
    std::vector<char> buffer(kChunk);
    for (;;) {
        const ssize_t got = input.read(buffer.data(), buffer.size());
        if (got < 0) return fail(in, input.strerror());
        if (got == 0) return 0;
        if (output.write(buffer.data(), size_t(got)) != 0) return 1;
    }
}

// Finds the next kBlocksPerTask blocks from address by their headers and
// ISIZE fields alone, both under the checks every block reader makes. Stops
// early at anything unexpected: the reader that takes over from there
// reports it.
struct BlockScanner {
    int fd;
    int64_t address = 0;
    bool done = false;

    // Uncompressed length of the blocks found; address moves past them.
    size_t next() {
        size_t length = 0;
        for (int k = 0; k < kBlocksPerTask && !done; ++k) {
            uint8_t header[BGZFHandle::kHeaderSize];
            uint8_t trailer[BGZFHandle::kTrailerSize];
            const int total = pread(fd, header, sizeof header, address) == ssize_t(sizeof header)
                                  ? BGZFHandle::blockTotal(header)
                                  : -1;
            const int isize =
                total > 0 && pread(fd, trailer, sizeof trailer,
                                   address + total - BGZFHandle::kTrailerSize) == sizeof trailer
                    ? BGZFHandle::blockISize(trailer)
                    : -1;
            if (isize < 0) {
                done = true;
                break;
            }
            length += size_t(isize);
            address += total;
        }
        return length;
    }
};

struct Task {
    int64_t begin = 0;  // compressed addresses of the blocks
    int64_t end = 0;
    std::vector<char> data;
    std::string error;
    std::future<void> done;

    // Reads the blocks and inflates each, empty ones included, through the
    // handle's own block check.
    void inflate(int fd) {
        thread_local InflaterPtr inflater = BGZFHandle::makeInflater();
        std::vector<uint8_t> raw(size_t(end - begin));
        if (pread(fd, raw.data(), raw.size(), begin) != ssize_t(raw.size())) {
            error = "truncated file";
            return;
        }
        size_t filled = 0;
        for (size_t at = 0; at < raw.size();) {
            const int total = BGZFHandle::blockTotal(raw.data() + at);
            // Straight into place when the block's ISIZE fits what is left:
            // inflateBlock writes exactly ISIZE bytes.
            const bool fits =
                total >= BGZFHandle::kTrailerSize && size_t(total) <= raw.size() - at &&
                size_t(BGZFHandle::blockISize(raw.data() + at + total -
                                              BGZFHandle::kTrailerSize)) <= data.size() - filled;
            const int length =
                fits ? BGZFHandle::inflateBlock(inflater.get(), raw.data() + at, total,
                                                reinterpret_cast<uint8_t*>(data.data() + filled))
                     : -1;
            // The file changed since it was scanned, or the block is damaged.
            if (length < 0) {
                error = "zlib error";
                return;
            }
            filled += size_t(length);
            at += size_t(total);
        }
        if (filled != data.size()) error = "truncated file";
    }
};

int decompressParallel(BGZFHandle& input, const char* in, Output& output, int threads) {
    const int fd = ::open(in, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(in, std::strerror(errno));
    BlockScanner scanner{fd};
    thread_coop pool;
    for (int i = 0; i < threads; ++i) pool.addThread([] {});
    int result = 0;
    {
        std::deque<Task> inFlight;  // oldest first; written in this order
        while (result == 0) {
            while (!scanner.done && inFlight.size() < size_t(2 * threads)) {
                const int64_t begin = scanner.address;
                const size_t length = scanner.next();
                if (scanner.address == begin) break;
                Task& t = inFlight.emplace_back();
                t.begin = begin;
                t.end = scanner.address;
                t.data.resize(length);
                t.done = pool.submit([&t, fd] { t.inflate(fd); });
            }
            if (inFlight.empty()) break;
            Task& t = inFlight.front();
            // The pool's own threads do the inflating: a plain wait.
            if (t.done.valid()) t.done.wait();
            if (result == 0 && !t.error.empty()) result = fail(in, t.error.c_str());
            if (result == 0) result = output.write(t.data.data(), t.data.size());
            inFlight.pop_front();
        }
        // Leaving the scope waits for every task still running.
        for (Task& t : inFlight) {
            if (t.done.valid()) t.done.wait();
        }
    }
    ::close(fd);
    if (result != 0) return result;
    if (input.seek(scanner.address << 16, SEEK_SET) < 0) return fail(in, input.strerror());
    return copyRest(input, in, output);
}

int decompress(const char* in, const char* out, int threads) {
    BGZFHandle input;
    if (input.reopen(in, "r") != 0) return fail(in, input.strerror());
    Output output{1, out};
    if (std::strcmp(out, "-") != 0) {
        output.fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (output.fd < 0) return fail(out, std::strerror(errno));
    }
    int result = threads > 0 && std::strcmp(in, "-") != 0
                     ? decompressParallel(input, in, output, threads)
                     : copyRest(input, in, output);
    if (::close(output.fd) != 0 && result == 0) result = fail(out, std::strerror(errno));
    if (result == 0 && input.close() != 0) result = fail(in, input.strerror());
    return result;
}

int usage() {
    std::fprintf(stderr, "usage: bgzf_tool [-d] [-@ threads] [-l level] [-o output] [input]\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool decompressing = false;
    int threads = 0;
    int level = -1;
    const char* out = "-";
    for (int c; (c = getopt(argc, argv, "d@:l:o:")) != -1;) {
        switch (c) {
            case 'd':
                decompressing = true;
                break;
            case '@':
                threads = std::atoi(optarg);
                break;
            case 'l':
                level = std::atoi(optarg);
                break;
            case 'o':
                out = optarg;
                break;
            default:
                return usage();
        }
    }
    if (argc - optind > 1 || threads < 0) return usage();
    const char* in = optind < argc ? argv[optind] : "-";
    return decompressing ? decompress(in, out, threads) : compress(in, out, threads, level);
}
