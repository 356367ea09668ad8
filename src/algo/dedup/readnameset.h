// Read-name sets: the names duplicate marking writes and the read-name filter
// looks up, in memory (StringHashSet) or in an LMDB store file (StringMdbSet).
// Store failures print the failing call and throw std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "readdata/reads/read.h"

namespace plx {

class StringSetBase {
  public:
    StringSetBase() = default;
    StringSetBase(const StringSetBase&) = delete;
    StringSetBase& operator=(const StringSetBase&) = delete;
    virtual ~StringSetBase() = default;

    virtual bool contains(const char* name) const = 0;
    // The number of names.
    virtual size_t size() const = 0;
    // True when the name is in the set afterwards.
    virtual bool add(const char* name) = 0;
    // Adds every name of a text name file (loadNameFile); false when the
    // file could not be opened or read (errno says why).
    virtual bool loadFile(const char* path);
};

enum class NameFileStatus { kLoaded, kOpenFailed, kReadFailed };

// Text name file: one name per line, '#' lines are comments, white space
// trimmed at both ends; lines are read in pieces of at most 65535 bytes.
// Any path openIOHandle takes. Every name goes through set.add, whose result
// is not checked (a store refuses the empty name). On failure *why (when
// given) holds the system's text for the cause; names read before a read
// error stay in the set.
NameFileStatus loadNameFile(const char* path, StringSetBase& set, std::string* why = nullptr);

// Names in memory, copied into 1 MiB blocks; one hash node per name.
class StringHashSet : public StringSetBase {
  public:
    static constexpr size_t kBlockSize = 1048576;

    StringHashSet();
    ~StringHashSet() override;

    bool contains(const char* name) const override;
    size_t size() const override { return names_.size(); }
    // Always true. A name longer than a block gets a block of its own.
    bool add(const char* name) override;

  private:
    std::deque<std::unique_ptr<char[]>> blocks_;
    size_t used_ = 0;      // bytes of blocks_.back() in use
    size_t capacity_ = 0;  // bytes of blocks_.back()
    std::unordered_set<const char*, ReadNameHash, ReadNameEqual> names_;
};

// Names as the keys (empty values) of the unnamed database of one LMDB
// environment kept in the single file at the path (no lock file). Mode "r"
// reads only; "w" creates the file when missing, maps 10 MiB at first; any
// other mode writes with the file's (or LMDB's default) map size. A full map
// doubles, in every writable mode. A failing store call prints
// "<unit>:<line>: <call>: <LMDB's text>" and throws "mdb failed"; a failed
// growth leaves the set closed, and every later call throws.
//
// No lock file: a store in mode "r" serves contains and size from many
// threads at once; adding is for one thread, with no reader at the time.
class StringMdbSet : public StringSetBase {
  public:
    static constexpr size_t kInitialMapSize = 10485760;

    StringMdbSet(std::string path, std::string mode);
    ~StringMdbSet() override;

    bool contains(const char* name) const override;
    size_t size() const override;
    // True when the name is stored, false when the store refuses it (empty,
    // or longer than LMDB's key limit). Other put and commit failures throw.
    bool add(const char* name) override;
    // All names in one transaction, as add: true when every name is stored;
    // refused names are left out and the rest is committed.
    virtual bool addAll(const std::vector<const char*>& names);

    const std::string& path() const { return path_; }
    const std::string& mode() const { return mode_; }
    // Bytes the store maps now (LMDB's figure).
    size_t mapSize() const;

  private:
    struct Env;  // LMDB handles, kept out of this header

    void open();
    void close();
    void grow();
    // One transaction putting names; false when the map filled (nothing was
    // committed), else true with *allStored telling whether none was refused.
    bool tryPut(const char* const* names, size_t count, bool* allStored);

    std::string path_;
    std::string mode_;
    // Set before opening when non-zero: 10 MiB for "w", 0 for the other
    // modes until the first growth.
    size_t mapSize_;
    std::unique_ptr<Env> env_;
};

}  // namespace plx
