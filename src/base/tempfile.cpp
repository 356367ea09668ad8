#include "base/tempfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/errorformat.h"

namespace plx {

std::string makeTempFile(const std::string& tempDir, const std::string& file, int keep) {
    if (tempDir.empty()) return file;
    const size_t slash = file.rfind('/');
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    if (keep < 0 || base.size() <= size_t(keep)) {
        PLX_THROW(std::runtime_error, "Cannot make a temporary name for %s keeping %d characters\n",
                  file.c_str(), keep);
    }
    const size_t head = base.size() - size_t(keep);
    std::string name = tempDir + "/" + base.substr(0, head) + "_XXXXXX" + base.substr(head);
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    // mkstemps opens with O_CREAT|O_EXCL and mode 0600: no other user can
    // have made or read the file.
    const int fd = ::mkstemps(buffer.data(), keep);
    if (fd < 0) {
        const int err = errno;
        PLX_THROW(std::runtime_error, "Failed to create temporary file %s: %s\n", name.c_str(),
                  std::strerror(err));
    }
    ::close(fd);
    return std::string(buffer.data());
}

// An existing file that is not a regular one (a device, a pipe, standard
// output) is written in place: a rename would replace the node itself.
bool writesInPlace(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

// Creates a hidden sibling of path that no one else can have made, keeping
// the last extension so that the stream kind stays the output's; the mode is
// the one the output itself would get. Empty with errno set on failure.
std::string createPartFile(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = base.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
    const std::string stem = base.substr(0, base.size() - ext.size());
    static std::atomic<uint64_t> serial{0};
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char unique[64];
        std::snprintf(unique, sizeof unique, ".part%ld-%llx%08x", long(::getpid()),
                      static_cast<unsigned long long>(serial++), unsigned(entropy()));
        std::string candidate = dir + "." + stem + unique + ext;
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) return {};
    }
    errno = EEXIST;
    return {};
}

}  // namespace plx
