#include "base/tempfile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/errorformat.h"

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
