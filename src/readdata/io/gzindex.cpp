#include "readdata/io/gzindex.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/cleanup.h"
#include "base/errorformat.h"

namespace plx {

namespace {

constexpr size_t kInputPiece = 16384;
constexpr size_t kOutputPiece = 65536;
// inflate's window bits: 15 plus 32 recognises a gzip or zlib header; 31
// reads gzip only; negative reads raw deflate.
constexpr int kAutoHeader = 47;
constexpr int kGzipHeader = 31;
constexpr int kRawDeflate = -15;
// What peek and skip return when the source ends first (Z_ERRNO is -1).
constexpr int kNoByte = -1000;

void put(uint8_t*& p, uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) *p++ = uint8_t(v >> (8 * k));
}

uint64_t get(const uint8_t*& p, int bytes) {
    uint64_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = v << 8 | p[k];
    p += bytes;
    return v;
}

// An inflater ended on every way out.
struct Inflater {
    explicit Inflater(int windowBits) {
        std::memset(&strm, 0, sizeof strm);
        status = inflateInit2(&strm, windowBits);
    }
    ~Inflater() {
        if (status == Z_OK) inflateEnd(&strm);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // zlib's own message for a zlib failure, else the status text.
    const char* why(int code) const {
        return code != Z_ERRNO && strm.msg ? strm.msg : zlibStatusText(code);
    }

    z_stream strm;
    int status;
};

// The compressed input: pieces read from the source into one buffer.
class Input {
  public:
    Input(IOHandle* source, z_stream& strm) : source_(source), strm_(strm) {}

    // Reads the next piece when the inflater has used the last: 1, 0 at the
    // end of the source, Z_ERRNO (errno set) on a read failure.
    int refill() {
        if (strm_.avail_in > 0) return 1;
        const ssize_t got = source_->read(buffer_, kInputPiece);
        if (got < 0) {
            errno = source_->error();
            return Z_ERRNO;
        }
        strm_.next_in = buffer_;
        strm_.avail_in = uInt(got);
        return got > 0 ? 1 : 0;
    }

    // The byte at offset at without using it: the byte, kNoByte at the end,
    // Z_ERRNO.
    int peek(size_t at) {
        if (strm_.avail_in <= at) {
            // Keep the unread bytes and append the next piece after them.
            if (strm_.avail_in > 0) std::memmove(buffer_, strm_.next_in, strm_.avail_in);
            strm_.next_in = buffer_;
            const ssize_t got = source_->read(buffer_ + strm_.avail_in, kInputPiece);
            if (got < 0) {
                errno = source_->error();
                return Z_ERRNO;
            }
            strm_.avail_in += uInt(got);
            if (strm_.avail_in <= at) return kNoByte;
        }
        return strm_.next_in[at];
    }

    // Drops n bytes: 0, kNoByte when the source ends first, Z_ERRNO.
    int skip(size_t n) {
        while (n > 0) {
            const int more = refill();
            if (more <= 0) return more == 0 ? kNoByte : more;
            const size_t used = std::min<size_t>(n, strm_.avail_in);
            strm_.next_in += used;
            strm_.avail_in -= uInt(used);
            n -= used;
        }
        return 0;
    }

  private:
    IOHandle* source_;
    z_stream& strm_;
    // Room for a piece behind the unread bytes of the previous one.
    uint8_t buffer_[2 * kInputPiece];
};

}  // namespace

const char* zlibStatusText(int status) {
    switch (status) {
        case Z_STREAM_END:
            return "stream end";
        case Z_NEED_DICT:
            return "need dictionary";
        case Z_ERRNO:
            return errno ? std::strerror(errno) : "file error";
        case Z_STREAM_ERROR:
            return "stream error";
        case Z_DATA_ERROR:
            return "data error";
        case Z_MEM_ERROR:
            return "insufficient memory";
        case Z_BUF_ERROR:
            return "buffer error";
        case Z_VERSION_ERROR:
            return "incompatible version";
        default:
            return "";
    }
}

GzipIndex::GzipIndex(IOHandle* source, const std::string& path, bool build, int64_t span)
    : source_(source), path_(path), span_(span > 0 ? span : kDefaultSpan) {
    if (build) {
        file_ = fopenForWriting(path, "wb");
        if (!file_)
            PLX_THROW(std::runtime_error, "Failed to open %s: %s\n", path, std::strerror(errno));
        return;
    }
    FILE* in = std::fopen(path.c_str(), "rb");
    struct stat st;
    if (!in || ::fstat(fileno(in), &st) != 0) {
        const int err = errno;
        if (in) std::fclose(in);
        PLX_THROW(std::runtime_error, "Failed to open %s: %s\n", path, std::strerror(err));
    }
    std::vector<uint8_t> raw(kPointSize);
    for (int64_t at = 0; at < int64_t(st.st_size); at += int64_t(kPointSize)) {
        if (std::fread(raw.data(), 1, kPointSize, in) != kPointSize) {
            std::fclose(in);
            points_.clear();
            byLine_.clear();
            PLX_THROW(std::runtime_error, "Failed to read %s: %s\n", path,
                      "corrupted or truncated file");
        }
        auto point = std::make_unique<Point>();
        const uint8_t* p = raw.data();
        point->out = int64_t(get(p, 8));
        point->in = int64_t(get(p, 8));
        point->bits = int32_t(uint32_t(get(p, 4)));
        point->line = int64_t(get(p, 8));
        std::memcpy(point->window, p, kWindowSize);
        addPoint(std::move(point));
    }
    std::fclose(in);
}

GzipIndex::~GzipIndex() {
    const bool building = file_ != nullptr;
    try {
        close();
    } catch (const std::exception& e) {
        // Owners that must act on the failure call close() themselves. Here
        // it can only be reported, and the unusable point file must not be
        // taken for a good one later.
        std::fprintf(stderr, "%s\n", e.what());
        struct stat st;
        if (building && ::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ::unlink(path_.c_str());
    }
}

void GzipIndex::addPoint(std::unique_ptr<Point> point) {
    byLine_[point->line] = point.get();
    if (file_) {
        uint8_t raw[kPointSize];
        uint8_t* p = raw;
        put(p, uint64_t(point->out), 8);
        put(p, uint64_t(point->in), 8);
        put(p, uint32_t(point->bits), 4);
        put(p, uint64_t(point->line), 8);
        std::memcpy(p, point->window, kWindowSize);
        if (std::fwrite(raw, 1, kPointSize, file_) != kPointSize) {
            points_.push_back(std::move(point));
            PLX_THROW(std::runtime_error, "Failed to write to %s: %s\n", path_,
                      std::strerror(errno));
        }
    }
    points_.push_back(std::move(point));
}

void GzipIndex::close() {
    int failed = 0;
    if (file_) {
        if (std::fclose(file_) != 0) failed = errno;
        file_ = nullptr;
    }
    byLine_.clear();
    points_.clear();
    if (failed)
        PLX_THROW(std::runtime_error, "Failed to write to %s: %s\n", path_, std::strerror(failed));
}

void GzipIndex::dump(FILE* out) const {
    for (const auto& [line, p] : byLine_) {
        std::fprintf(out, "in %ld out %ld line_no %ld bits %d\n", long(p->in), long(p->out),
                     long(p->line), p->bits);
    }
}

size_t GzipIndex::build() {
    Inflater z(kAutoHeader);
    auto fail = [&](int code) {
        PLX_THROW(std::runtime_error, "Failed to build gzip index file %s: %s\n", path_,
                  z.why(code));
    };
    if (z.status != Z_OK) fail(z.status);
    if (source_->seek(0, SEEK_SET) < 0) {
        errno = source_->error();
        fail(Z_ERRNO);
    }
    z_stream& strm = z.strm;
    Input input(source_, strm);
    std::unique_ptr<uint8_t[]> window(new uint8_t[kWindowSize]);
    int64_t totalIn = 0, totalOut = 0, lines = 0, pointLine = 0;
    strm.avail_out = 0;

    for (;;) {
        const int more = input.refill();
        if (more < 0) fail(more);
        // The source ended inside a member.
        if (more == 0) fail(Z_DATA_ERROR);
        int ret = Z_OK;
        while (strm.avail_in > 0) {
            if (strm.avail_out == 0) {
                strm.next_out = window.get();
                strm.avail_out = kWindowSize;
            }
            const uint8_t* from = strm.next_out;
            totalIn += strm.avail_in;
            totalOut += strm.avail_out;
            ret = inflate(&strm, Z_BLOCK);
            totalIn -= strm.avail_in;
            totalOut -= strm.avail_out;
            lines += std::count(from, static_cast<const uint8_t*>(strm.next_out), uint8_t('\n'));
            if (ret == Z_NEED_DICT) fail(Z_DATA_ERROR);
            if (ret == Z_STREAM_ERROR || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR) fail(ret);
            if (ret == Z_STREAM_END) break;
            // At a block boundary (or just after a member's header) that is
            // not the end of the member's last block.
            const bool boundary = (strm.data_type & 128) && !(strm.data_type & 64);
            if (boundary && (totalOut == 0 || lines - pointLine > span_)) {
                auto point = std::make_unique<Point>();
                point->out = totalOut;
                point->in = totalIn;
                point->bits = strm.data_type & 7;
                point->line = lines;
                const size_t filled = kWindowSize - strm.avail_out;
                std::memcpy(point->window, window.get() + filled, kWindowSize - filled);
                std::memcpy(point->window + (kWindowSize - filled), window.get(), filled);
                addPoint(std::move(point));
                pointLine = lines;
            }
        }
        if (ret != Z_STREAM_END) continue;
        // A member ended: another may follow.
        const int next = input.refill();
        if (next < 0) fail(next);
        if (next == 0) break;
        if (inflateReset(&strm) != Z_OK) fail(Z_STREAM_ERROR);
    }
    return points_.size();
}

int64_t GzipIndex::extract(Sink& sink, int64_t first, int64_t count) {
    if (count == 0 || points_.empty()) return 0;
    first = std::max<int64_t>(first, 0);
    // The last point before line first begins (a point may lie inside a
    // line, so one at line first would miss that line's head).
    auto after = byLine_.lower_bound(first);
    const Point* start =
        after == byLine_.begin() ? points_.front().get() : std::prev(after)->second;

    Inflater z(kRawDeflate);
    auto fail = [&](int code) {
        PLX_THROW(std::runtime_error, "Failed to extract from gzip by index file %s: %s\n", path_,
                  z.why(code));
    };
    if (z.status != Z_OK) fail(z.status);
    z_stream& strm = z.strm;
    if (source_->seek(start->in - (start->bits ? 1 : 0), SEEK_SET) < 0) {
        errno = source_->error();
        fail(Z_ERRNO);
    }
    Input input(source_, strm);
    if (start->bits) {
        const int byte = input.peek(0);
        if (byte < 0) fail(byte == kNoByte ? Z_DATA_ERROR : byte);
        input.skip(1);
        const int ret = inflatePrime(&strm, start->bits, byte >> (8 - start->bits));
        if (ret != Z_OK) fail(ret);
    }
    int ret = inflateSetDictionary(&strm, start->window, kWindowSize);
    if (ret != Z_OK) fail(ret);

    std::unique_ptr<uint8_t[]> out(new uint8_t[kOutputPiece]);
    const int64_t stop = count < 0 ? INT64_MAX : first + count;
    int64_t line = start->line;
    int64_t extracted = 0;
    bool openLine = false;  // bytes of a line passed without its end
    bool raw = true;        // still in the member the point lies in
    bool pending = false;   // the inflater may hold output without new input

    while (line < stop) {
        const int more = input.refill();
        if (more < 0) fail(more);
        if (more == 0 && !pending) fail(Z_DATA_ERROR);
        strm.next_out = out.get();
        strm.avail_out = kOutputPiece;
        ret = inflate(&strm, Z_NO_FLUSH);
        pending = strm.avail_out == 0;
        if (ret == Z_NEED_DICT) fail(Z_DATA_ERROR);
        if (ret == Z_STREAM_ERROR || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR) fail(ret);

        const char* p = reinterpret_cast<const char*>(out.get());
        const char* end = reinterpret_cast<const char*>(strm.next_out);
        while (p < end && line < stop) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            const char* next = nl ? nl + 1 : end;
            if (line >= first) {
                sink.write(p, size_t(next - p), nl != nullptr);
                openLine = !nl;
                if (nl) ++extracted;
            }
            if (nl) ++line;
            p = next;
        }
        if (ret != Z_STREAM_END || line >= stop) continue;

        // A member ended: the raw one leaves its trailer to us.
        if (raw) {
            const int b0 = input.peek(0);
            const int b1 = b0 >= 0 ? input.peek(1) : b0;
            if (b0 == Z_ERRNO || b1 == Z_ERRNO) fail(Z_ERRNO);
            if (!(b0 == 0x1f && b1 == 0x8b)) {
                const int skipped = input.skip(8);
                if (skipped == Z_ERRNO) fail(Z_ERRNO);
                if (skipped < 0) fail(Z_DATA_ERROR);
            }
        }
        const int next = input.peek(0);
        if (next == Z_ERRNO) fail(Z_ERRNO);
        if (next == kNoByte) break;
        ret = raw ? inflateReset2(&strm, kGzipHeader) : inflateReset(&strm);
        if (ret != Z_OK) fail(ret);
        raw = false;
    }
    // A last line without its end counts too.
    return extracted + (openLine ? 1 : 0);
}

}  // namespace plx
