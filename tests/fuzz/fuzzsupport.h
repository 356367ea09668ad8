// What the libFuzzer entry points share: fuzz input as files without disk
// (memory files, reachable by descriptor or by a /proc path), one private
// directory per process for parsers that look for a second file beside the
// first, and the split of one input into parts. Only standard and POSIX
// headers here: every entry point includes it.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace plx::fuzz {

// An anonymous in-memory file holding the given bytes, positioned at 0.
class MemoryFile {
  public:
    explicit MemoryFile(std::string_view bytes = {}) {
        fd_ = ::memfd_create("plx-fuzz", 0);
        if (fd_ < 0) std::abort();
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) std::abort();
            done += size_t(n);
        }
        rewind();
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    void rewind() const {
        if (::lseek(fd_, 0, SEEK_SET) != 0) std::abort();
    }
    // A new descriptor on the same file and position, for a handle that
    // closes what it is given.
    int duplicate() const {
        const int fd = ::dup(fd_);
        if (fd < 0) std::abort();
        return fd;
    }
    // A path that opens the file afresh, from its start.
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

  private:
    int fd_ = -1;
};

// The process's own directory, made on first use and removed at exit.
inline const std::string& scratchDirectory() {
    static const std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "plx-fuzz.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        static std::string removeAtExit;
        removeAtExit = pattern;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(removeAtExit, ec);
        });
        return pattern;
    }();
    return dir;
}

inline void writeFile(const std::string& path, std::string_view bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::abort();
    }
    std::fclose(f);
}

// Splits input at the first NUL byte: (before, after); without one, after
// is empty.
inline std::pair<std::string_view, std::string_view> splitAtNul(std::string_view input) {
    const size_t nul = input.find('\0');
    if (nul == std::string_view::npos) return {input, {}};
    return {input.substr(0, nul), input.substr(nul + 1)};
}

inline std::string_view asText(const uint8_t* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace plx::fuzz
