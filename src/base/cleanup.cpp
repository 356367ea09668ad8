#include "base/cleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plx {

namespace {

struct Created {
    uint64_t order;
    bool isDirectory;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, Created> paths;
    std::vector<std::pair<std::string, std::string>> staged;  // (part, final), in order
    std::unordered_multimap<std::string, std::string> tied;   // part -> paths that go with it
    uint64_t next = 0;
    bool removed = false;  // removeEverythingCreated has run
};

Registry& registry() {
    // Never destroyed: pool threads may still record files while the
    // process ends.
    static Registry* const instance = new Registry;
    return *instance;
}

bool removePath(const std::string& path, bool isDirectory) {
    const int rc = isDirectory ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    return rc == 0 || errno == ENOENT;
}

// Removes and forgets the files tied to part; under the registry's lock.
void removeTied(Registry& r, const std::string& part) {
    const auto [from, to] = r.tied.equal_range(part);
    for (auto it = from; it != to; ++it) {
        removePath(it->second, false);
        r.paths.erase(it->second);
    }
    r.tied.erase(from, to);
}

std::atomic<int> receivedSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal flag is set in a handler");

extern "C" void recordSignal(int signo) {
    int none = 0;
    receivedSignal.compare_exchange_strong(none, signo);
}

}  // namespace

void registerCreated(const std::string& path, bool isDirectory) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.removed) {
        // The run is ending: what appears now goes at once.
        removePath(path, isDirectory);
        return;
    }
    r.paths[path] = Created{r.next++, isDirectory};
}

std::string createRecorded(const std::function<std::string()>& create, bool isDirectory) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.removed) {
        errno = ECANCELED;
        return {};
    }
    std::string path = create();
    if (!path.empty()) r.paths[path] = Created{r.next++, isDirectory};
    return path;
}

bool isRecorded(const std::string& path) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.paths.find(path);
    return found != r.paths.end() && !found->second.isDirectory;
}

int tieToPart(const std::string& path, const std::string& part) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.removed) return ECANCELED;
    if (!r.paths.count(path) || !r.paths.count(part)) return EINVAL;
    r.tied.emplace(part, path);
    return 0;
}

int stageOutput(const std::string& part, const std::string& path) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.removed) return ECANCELED;
    if (!r.paths.count(part)) return EINVAL;
    r.staged.emplace_back(part, path);
    return 0;
}

namespace {

// How a part took its final name, and so how to take it back.
enum class Placed {
    fresh,      // nothing was there: the part goes back to its own name
    exchanged,  // the earlier file now sits under the part's name
    replaced,   // the earlier file is gone (no exchange on this file system)
};

int place(const std::string& part, const std::string& path, Placed* how) {
    struct stat st;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::lstat(path.c_str(), &st) == 0) {
            // A directory would be swapped away into a hidden name.
            if (S_ISDIR(st.st_mode)) return EISDIR;
            if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) ==
                0) {
                *how = Placed::exchanged;
                return 0;
            }
            if (errno != EINVAL && errno != ENOSYS) return errno;
            if (::rename(part.c_str(), path.c_str()) != 0) return errno;
            *how = Placed::replaced;
            return 0;
        }
        if (errno != ENOENT) return errno;
        if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
            *how = Placed::fresh;
            return 0;
        }
        // Made meanwhile by someone else: exchanged with it instead.
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        if (::rename(part.c_str(), path.c_str()) != 0) return errno;
        *how = Placed::fresh;
        return 0;
    }
    return EEXIST;
}

void takeBack(const std::string& part, const std::string& path, Placed how) {
    switch (how) {
        case Placed::exchanged:
            ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
            break;
        case Placed::fresh:
            ::rename(path.c_str(), part.c_str());
            break;
        case Placed::replaced:
            // The earlier file is gone; the complete new one stays.
            break;
    }
}

}  // namespace

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// The directory part of path ("." without one, "/" at the root) and its
// last component.
std::pair<std::string, std::string> splitName(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool inTree(const std::string& dir, const char* root) {
    const size_t n = std::strlen(root);
    return dir.compare(0, n, root) == 0 && (dir.size() == n || dir[n] == '/');
}

}  // namespace

bool liesUnderDevOrProc(const std::string& path) {
    const std::string dir = splitName(path).first;
    char resolved[PATH_MAX];
    // A directory that cannot be resolved is judged as spelt.
    const std::string real = ::realpath(dir.c_str(), resolved) ? std::string(resolved) : dir;
    // /dev/shm is a file system for files: outputs there are made as
    // anywhere else.
    return (inTree(real, "/dev") && !inTree(real, "/dev/shm")) || inTree(real, "/proc");
}

std::string whereOutputLeads(const std::string& path) {
    std::string name = path;
    for (int links = 0;; ++links) {
        // A descriptor's entry in /proc reads as "pipe:[…]" or a deleted
        // file's name: such names are opened as they are, never resolved.
        if (liesUnderDevOrProc(name)) return name;
        struct stat st;
        if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
        if (links == kMaxLinks) {
            errno = ELOOP;
            return {};
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(name.c_str(), target, sizeof target);
        // Gone or changed meanwhile: the name is opened as it is.
        if (n <= 0 || size_t(n) >= sizeof target) return name;
        const std::string next(target, size_t(n));
        const size_t slash = name.rfind('/');
        name =
            next[0] == '/' || slash == std::string::npos ? next : name.substr(0, slash + 1) + next;
    }
}

std::string resolvedFinalName(const std::string& path) {
    std::string target = whereOutputLeads(path);
    if (target.empty()) target = path;
    const auto [dir, base] = splitName(target);
    char resolved[PATH_MAX];
    if (!::realpath(dir.c_str(), resolved)) return path;
    return std::string(resolved) + (resolved[1] == '\0' ? "" : "/") + base;
}

int commitOutputs(std::string* failedPart, std::string* failedPath, std::string* otherPart) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.removed) return ECANCELED;
    const auto failed = [&](const std::string& part, const std::string& path, int err) {
        *failedPart = part;
        *failedPath = path;
        return err;
    };
    // The refusals known beforehand: a directory under a final name, and a
    // name two outputs were written for, of which the commit would keep one.
    // Each part goes onto the name its path leads to, leaving a link as it is.
    std::vector<std::string> targets;
    targets.reserve(r.staged.size());
    std::map<std::string, const std::string*> partOf;  // resolved final name -> part
    for (const auto& [part, path] : r.staged) {
        const std::string target = whereOutputLeads(path);
        if (target.empty()) return failed(part, path, ELOOP);
        // A name in /dev or /proc is written in place, never renamed onto.
        if (liesUnderDevOrProc(target)) return failed(part, path, EPERM);
        const auto [earlier, first] = partOf.emplace(resolvedFinalName(target), &part);
        if (!first) {
            if (otherPart) *otherPart = *earlier->second;
            return failed(part, path, EEXIST);
        }
        struct stat st;
        if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return failed(part, path, EISDIR);
        targets.push_back(target);
    }
    std::vector<Placed> placed;
    placed.reserve(r.staged.size());
    for (size_t i = 0; i < r.staged.size(); ++i) {
        const auto& [part, path] = r.staged[i];
        Placed how = Placed::fresh;
        if (const int err = place(part, targets[i], &how)) {
            for (size_t j = placed.size(); j-- > 0;) {
                takeBack(r.staged[j].first, targets[j], placed[j]);
            }
            return failed(part, path, err);
        }
        placed.push_back(how);
    }
    // Every output is in place: the earlier files kept aside go.
    for (size_t i = 0; i < r.staged.size(); ++i) {
        const std::string& part = r.staged[i].first;
        if (placed[i] == Placed::exchanged) removePath(part, false);
        r.paths.erase(part);
        removeTied(r, part);
    }
    r.staged.clear();
    return 0;
}

int openForWriting(const std::string& path, int flags, mode_t mode) {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.removed) {
            errno = ECANCELED;
            return -1;
        }
        // The clean-up deletes under this lock: the open either comes first,
        // and the data go to a file about to be unlinked, or finds no file.
        if (r.paths.count(path))
            return ::open(path.c_str(), (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
    }
    // Nothing is made in /dev or /proc: a name there is opened only when it
    // is there.
    if ((flags & O_CREAT) != 0) {
        const std::string target = whereOutputLeads(path);
        if (!target.empty() && liesUnderDevOrProc(target)) flags &= ~(O_CREAT | O_EXCL);
    }
    // Outside the lock: opening a pipe or a device may block, and the
    // registry has nothing of this path to remove.
    return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

std::FILE* fopenForWriting(const std::string& path, const char* mode) {
    const int fd = openForWriting(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, mode);
    if (!file) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return file;
}

bool removeCreated(const std::string& path) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto found = r.paths.find(path);
    const bool isDirectory = found != r.paths.end() && found->second.isDirectory;
    if (!removePath(path, isDirectory)) return false;
    if (found != r.paths.end()) r.paths.erase(found);
    removeTied(r, path);
    std::erase_if(r.staged, [&](const auto& staged) { return staged.first == path; });
    return true;
}

void removeEverythingCreated() noexcept {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.removed = true;
    r.staged.clear();
    r.tied.clear();
    std::vector<std::pair<std::string, Created>> all;
    try {
        all.assign(r.paths.begin(), r.paths.end());
    } catch (...) {
        // Without memory for the list, remove in table order.
        for (const auto& [path, created] : r.paths) {
            if (!created.isDirectory) removePath(path, false);
        }
        for (const auto& [path, created] : r.paths) {
            if (created.isDirectory) removePath(path, true);
        }
        return;
    }
    // Files first, so that the directories holding them are empty; newest
    // first, so that a directory goes before the one it was made in.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        if (a.second.isDirectory != b.second.isDirectory) return !a.second.isDirectory;
        return a.second.order > b.second.order;
    });
    for (const auto& [path, created] : all) removePath(path, created.isDirectory);
    r.paths.clear();
}

void installInterruptHandlers() {
    struct sigaction action = {};
    action.sa_handler = recordSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume: the waiting thread polls the flag.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed terminal or session (SIGHUP) and a reader of standard output
    // or error gone away (SIGPIPE, raised by the write, which then fails
    // with EPIPE) end the run as the others do. One the run was started
    // ignoring stays ignored: nohup, or a parent that wants EPIPE instead.
    for (const int signo : {SIGHUP, SIGPIPE}) {
        struct sigaction was = {};
        if (sigaction(signo, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        sigaction(signo, &action, nullptr);
    }
}

int interruptSignal() {
    return receivedSignal.load();
}

}  // namespace plx
