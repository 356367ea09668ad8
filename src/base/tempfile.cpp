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
#include <utility>
#include <vector>

#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/settings.h"
#include "base/system.h"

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
    std::string path = createRecorded([&]() -> std::string {
        const int fd = ::mkstemps(buffer.data(), keep);
        if (fd < 0) return {};
        ::close(fd);
        return buffer.data();
    });
    if (path.empty()) {
        const int err = errno;
        PLX_THROW(std::runtime_error, "Failed to create temporary file %s: %s\n", name.c_str(),
                  std::strerror(err));
    }
    return path;
}

std::string createHiddenDirectory(const std::string& beside) {
    const size_t slash = beside.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : beside.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? beside : beside.substr(slash + 1);
    std::string pattern = dir + "." + base + ".tmpXXXXXX";
    // mkdtemp makes the directory with mode 0700 and fails on any existing
    // name, a planted symbolic link included.
    return createRecorded([&]() -> std::string { return ::mkdtemp(pattern.data()) ? pattern : ""; },
                          true);
}

std::string systemTempDirectory() {
    const char* value = settingValue(Setting::kTMPDIR);
    const std::string dir = value && *value ? value : "/tmp";
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        const int err = errno;
        PLX_THROW(std::runtime_error, "Invalid temporary directory %s (TMPDIR): %s\n", dir,
                  std::strerror(err));
    }
    if (!S_ISDIR(st.st_mode)) {
        PLX_THROW(std::runtime_error, "Invalid temporary directory %s (TMPDIR): %s\n", dir,
                  std::strerror(ENOTDIR));
    }
    return dir;
}

bool writesInPlace(const char* path) {
    if (isRecorded(path)) return true;
    const std::string target = whereOutputLeads(path);
    // Links that do not end: the part refuses the name instead.
    if (target.empty()) return false;
    if (liesUnderDevOrProc(target)) return true;
    // A directory is no such file: its rename is refused instead.
    struct stat st;
    return ::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

bool writesNoIndex(const std::string& indexPath) {
    const std::string target = whereOutputLeads(indexPath);
    struct stat st;
    return !target.empty() && liesUnderDevOrProc(target) && ::lstat(target.c_str(), &st) != 0 &&
           errno == ENOENT;
}

bool warnNoIndex(const std::string& indexPath, const std::string& dataPath) {
    if (!writesNoIndex(indexPath)) return false;
    std::fprintf(stderr,
                 "Warning: index %s of output file %s is not written: no file is made in /dev or "
                 "/proc\n",
                 indexPath.c_str(), dataPath.c_str());
    return true;
}

namespace {

// Makes candidate exclusively, recorded; empty with errno set on failure.
std::string createRecordedFile(const std::string& candidate) {
    return createRecorded([&]() -> std::string {
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return {};
        ::close(fd);
        return candidate;
    });
}

// The directory of path, resolved; path's own spelling when it cannot be.
std::string resolvedDirectory(const std::string& path) {
    const std::string name = resolvedFinalName(path);
    return name.substr(0, name.rfind('/') + 1);
}

}  // namespace

// Creates a hidden sibling of where path leads that no one else can have
// made, so that the commit's rename stays within one directory. It keeps
// path's own last extension, so that the stream kind stays the one the name
// given asks for; the mode is the one the output itself would get. Empty
// with errno set on failure.
std::string createPartFile(const std::string& path) {
    const std::string target = whereOutputLeads(path);
    if (target.empty()) return {};
    if (liesUnderDevOrProc(target)) {
        errno = EPERM;
        return {};
    }
    const size_t targetSlash = target.rfind('/');
    const std::string dir =
        targetSlash == std::string::npos ? "" : target.substr(0, targetSlash + 1);
    const size_t slash = path.rfind('/');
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
        const std::string made = createRecordedFile(dir + "." + stem + unique + ext);
        if (!made.empty()) return made;
        if (errno != EEXIST) return {};
    }
    errno = EEXIST;
    return {};
}

std::string createIndexPart(const std::string& dataPart, const std::string& dataPath,
                            const std::string& indexPath) {
    if (indexPath.size() <= dataPath.size() || indexPath.compare(0, dataPath.size(), dataPath) != 0)
        return createPartFile(indexPath);
    const std::string beside = dataPart + indexPath.substr(dataPath.size());
    const std::string target = whereOutputLeads(indexPath);
    if (!target.empty() && resolvedDirectory(target) == resolvedDirectory(dataPart))
        return createRecordedFile(beside);
    // An index whose name leads elsewhere than the data's part (beside a link
    // to data in another directory, or itself a link) gets a part beside
    // where it leads, so that no rename crosses file systems; beside the data
    // part a link to it serves readers of the part, until the commit.
    const std::string part = createPartFile(indexPath);
    if (part.empty()) return {};
    const std::string linked = resolvedFinalName(part);
    const std::string link = createRecorded([&]() -> std::string {
        return ::symlink(linked.c_str(), beside.c_str()) == 0 ? beside : "";
    });
    if (const int err = link.empty() ? errno : tieToPart(link, part)) {
        if (!link.empty()) removeCreated(link);
        removeCreated(part);
        errno = err;
        return {};
    }
    return part;
}

PartOutput::PartOutput(PartOutput&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      path_(std::move(other.path_)),
      part_(std::move(other.part_)) {}

PartOutput& PartOutput::operator=(PartOutput&& other) noexcept {
    if (this != &other) {
        discard();
        file_ = std::exchange(other.file_, nullptr);
        path_ = std::move(other.path_);
        part_ = std::move(other.part_);
    }
    return *this;
}

PartOutput::~PartOutput() {
    discard();
}

void PartOutput::discard() noexcept {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (!part_.empty()) removeCreated(part_);
    part_.clear();
}

bool PartOutput::open(const std::string& path) {
    discard();
    path_ = path;
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    if (!writesInPlace(path.c_str())) {
        part_ = createPartFile(path);
        if (part_.empty()) return false;
    }
    file_ = fopenForWriting(part_.empty() ? path : part_, "w");
    if (file_) return true;
    const int err = errno;
    discard();
    errno = err;
    return false;
}

int PartOutput::close() {
    int err = closeWrittenStream(file_);
    if (err == 0 && !part_.empty()) {
        // closeWrittenStream of another report still open reads the errno
        // of its failed write: staging leaves errno alone.
        const int saved = errno;
        std::string failedPart, failedPath;
        err = stageIntoPlace(part_, path_, "", "", &failedPart, &failedPath);
        if (err == 0) part_.clear();
        errno = saved;
    }
    discard();
    return err;
}

int renameRefused(const std::string& part, const std::string& path) {
    if (part.empty()) return 0;
    const std::string target = whereOutputLeads(path);
    if (target.empty()) return ELOOP;
    struct stat st;
    return ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : 0;
}

int stageIntoPlace(const std::string& dataPart, const std::string& dataPath,
                   const std::string& indexPart, const std::string& indexPath,
                   std::string* failedPart, std::string* failedPath) {
    const auto failed = [&](const std::string& part, const std::string& path, int err) {
        *failedPart = part;
        *failedPath = path;
        return err;
    };
    // A directory under a final name would stop the commit: it is named
    // now, while the algo that wrote the output can still say so.
    for (const auto& [part, path] : {std::pair{&dataPart, &dataPath}, {&indexPart, &indexPath}}) {
        if (const int err = renameRefused(*part, *path)) return failed(*part, *path, err);
    }
    if (!indexPart.empty()) {
        if (const int err = stageOutput(indexPart, indexPath)) {
            return failed(indexPart, indexPath, err);
        }
    }
    if (!dataPart.empty()) {
        if (const int err = stageOutput(dataPart, dataPath)) return failed(dataPart, dataPath, err);
    }
    return 0;
}

}  // namespace plx
