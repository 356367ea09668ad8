// A stand-in remote scheme for the readers' tests: "testremote://NAME"
// serves the file NAME of a test's directory through the opener alone. The
// names exist nowhere on the local file system, so a reader that stat()s,
// access()es or fopen()s them instead of going through the opener fails.
// Nothing can be written under the scheme, as on a web server.
#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "readdata/io/iohandle.h"

namespace plx {

namespace testsupport {

class RemoteScheme {
  public:
    static constexpr const char* kPrefix = "testremote://";

    // Serves dir until the end of the scope.
    explicit RemoteScheme(const std::string& dir) {
        static const bool registered = [] {
            registerIOScheme(kPrefix, &RemoteScheme::open);
            return true;
        }();
        (void)registered;
        state() = State{dir + "/", 0, 0};
    }
    ~RemoteScheme() { state() = State{}; }
    RemoteScheme(const RemoteScheme&) = delete;
    RemoteScheme& operator=(const RemoteScheme&) = delete;

    static std::string url(const std::string& name) { return kPrefix + name; }
    // Opens for reading or probing so far.
    int reads() const { return state().reads; }
    // Attempts to create an object under the scheme.
    int writes() const { return state().writes; }

  private:
    struct State {
        std::string root;
        int reads = 0;
        int writes = 0;
    };
    static State& state() {
        static State s;
        return s;
    }

    static std::unique_ptr<IOHandle> open(const char* path, const char* mode) {
        State& s = state();
        if (std::strchr(mode, 'w')) {
            ++s.writes;
            errno = EROFS;
            return nullptr;
        }
        if (s.root.empty()) {
            errno = ENOENT;
            return nullptr;
        }
        ++s.reads;
        POSIXIOHandle local;
        return local.open((s.root + (path + std::strlen(kPrefix))).c_str(), mode);
    }
};

}  // namespace testsupport

}  // namespace plx
