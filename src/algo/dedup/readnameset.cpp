/*
 * Loads text name files into a set and implements the two kinds of set, one in memory and one on
 * LMDB. The in-memory set copies names into large blocks and hashes pointers into them. The store
 * runs each lookup or batch of additions in its own transaction; when the map fills, the
 * transaction is dropped, the environment is reopened at twice the size and the whole batch is
 * repeated. A Txn guard aborts whatever was not committed, and env_ is set only while the store is
 * fully open.
 */
#include "algo/dedup/readnameset.h"

#include <lmdb.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/errorformat.h"
#include "readdata/io/iohandle.h"

namespace plx {

// ---- text name files ----

namespace {

// A fixed list instead of isspace, which depends on the locale and is undefined for negative char
// values.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

NameFileStatus loadNameFile(const char* path, StringSetBase& set, std::string* why) {
    std::unique_ptr<IOHandle> in = openIOHandle(path, "r");
    if (!in) {
        if (why) *why = std::strerror(errno);
        return NameFileStatus::kOpenFailed;
    }
    // One byte beyond the longest piece for the terminating NUL.
    std::vector<char> buffer(65536);
    for (;;) {
        // A line that does not fit arrives in several pieces, each treated as a line of its own:
        // 70000 bytes come as 65535 and 4465.
        const ssize_t n = in->read_until(buffer.data(), buffer.size() - 1, '\n');
        if (n < 0) {
            // The code is fetched before close and stored in errno after it, since closing may
            // change both. EIO stands in when the handle has no error number, so errno is never
            // left at 0.
            const int code = in->error() ? in->error() : EIO;
            if (why) *why = in->strerror();
            in->close();
            errno = code;
            return NameFileStatus::kReadFailed;
        }
        if (n == 0) break;
        // Tested before trimming, so only a '#' in the first byte makes a comment; " #x" is added
        // as the name "#x".
        if (buffer[0] == '#') continue;
        char* begin = buffer.data();
        char* end = begin + n;
        while (begin < end && isBlank(*begin)) ++begin;
        while (end > begin && isBlank(end[-1])) --end;
        *end = '\0';
        // A blank line arrives here as the empty string and is passed on like any other name.
        set.add(begin);
    }
    // A failing close counts as a read error even though all names read are already in the set.
    if (in->close() != 0) {
        const int code = in->error() ? in->error() : EIO;
        if (why) *why = in->strerror();
        errno = code;
        return NameFileStatus::kReadFailed;
    }
    return NameFileStatus::kLoaded;
}

bool StringSetBase::loadFile(const char* path) {
    return loadNameFile(path, *this) == NameFileStatus::kLoaded;
}

// ---- StringHashSet ----

StringHashSet::StringHashSet() : names_(kReadNameMapBuckets) {}

StringHashSet::~StringHashSet() = default;

bool StringHashSet::contains(const char* name) const {
    return names_.find(name) != names_.end();
}

bool StringHashSet::add(const char* name) {
    // Looking first keeps a duplicate from using up block space.
    if (names_.find(name) != names_.end()) return true;
    const size_t n = std::strlen(name);
    // The terminating NUL needs room too: with 6 bytes left, a 6-character name needs 7 and opens
    // a new block. The rest of the old block stays unused, as only the last block is filled.
    if (blocks_.empty() || capacity_ - used_ < n + 1) {
        capacity_ = std::max(kBlockSize, n + 1);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(capacity_));
        used_ = 0;
    }
    // Blocks are never resized or moved, so the pointers held in names_ stay valid as long as the
    // set.
    char* copy = blocks_.back().get() + used_;
    std::memcpy(copy, name, n + 1);
    names_.insert(copy);
    // Advanced only after the insert: if that throws, the next name reuses the space.
    used_ += n + 1;
    return true;
}

// ---- StringMdbSet ----

namespace {

// Prints the failing call with LMDB's reason and throws the store's error.
[[noreturn]] void mdbFailed(int line, const char* call, int rc) {
    std::fprintf(stderr, "%s:%d: %s: %s\n", "readnameset.cpp", line, call, mdb_strerror(rc));
    throwUntranslated<std::runtime_error>("mdb failed");
}

// Evaluates expr once and reports the line of the use; the do/while makes it a single statement.
#define PLX_MDB_CHECK(text, expr)                       \
    do {                                                \
        const int rc_ = (expr);                         \
        if (rc_ != 0) mdbFailed(__LINE__, (text), rc_); \
    } while (0)

// A transaction aborted unless committed.
class Txn {
  public:
    Txn(MDB_env* env, unsigned flags, const char* beginText) {
        PLX_MDB_CHECK(beginText, mdb_txn_begin(env, nullptr, flags, &txn_));
    }
    Txn(const Txn&) = delete;
    Txn& operator=(const Txn&) = delete;
    ~Txn() { abort(); }

    MDB_txn* get() const { return txn_; }
    void abort() {
        if (txn_) mdb_txn_abort(txn_);
        txn_ = nullptr;
    }
    // LMDB frees the transaction whatever the result.
    int commit() {
        MDB_txn* txn = txn_;
        // Cleared before the commit so that the destructor does not abort a transaction LMDB has
        // already freed.
        txn_ = nullptr;
        return mdb_txn_commit(txn);
    }

  private:
    MDB_txn* txn_ = nullptr;
};

constexpr const char* kBeginReadText = "mdb_txn_begin(env, NULL, MDB_RDONLY, &txn)";
constexpr const char* kBeginWriteText = "mdb_txn_begin(env, NULL, 0, &txn)";
constexpr const char* kCommitText = "mdb_txn_commit(txn)";

}  // namespace

struct StringMdbSet::Env {
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    bool dbiOpen = false;

    // Also cleans up after an open that failed halfway, hence the two checks. The database handle
    // must go before its environment.
    ~Env() {
        if (dbiOpen) mdb_dbi_close(env, dbi);
        if (env) mdb_env_close(env);
    }
};

// mapSize_ has to test mode_, not mode, which has been moved from by then; this relies on mode_
// being declared before mapSize_.
StringMdbSet::StringMdbSet(std::string path, std::string mode)
    : path_(std::move(path)), mode_(std::move(mode)), mapSize_(mode_ == "w" ? kInitialMapSize : 0) {
    open();
}

StringMdbSet::~StringMdbSet() {
    close();
}

void StringMdbSet::open() {
    const bool readOnly = mode_ == "r";
    const unsigned flag = readOnly ? MDB_RDONLY : mode_ == "w" ? MDB_WRITEMAP : 0;
    auto env = std::make_unique<Env>();
    PLX_MDB_CHECK("mdb_env_create(&env)", mdb_env_create(&env->env));
    // LMDB accepts the reader and database limits only before mdb_env_open, so these calls must
    // stay above it.
    PLX_MDB_CHECK("mdb_env_set_maxreaders(env, 256+1)", mdb_env_set_maxreaders(env->env, 256 + 1));
    // Other writable modes take the file's map size until they first grow;
    // the grown size must be set in every mode, or a full store never fits.
    if (!readOnly && mapSize_ != 0) {
        PLX_MDB_CHECK("mdb_env_set_mapsize(env, mapsize)", mdb_env_set_mapsize(env->env, mapSize_));
    }
    PLX_MDB_CHECK("mdb_env_set_maxdbs(env, 4)", mdb_env_set_maxdbs(env->env, 4));
    // NOSUBDIR makes the path the data file itself. NOLOCK leaves keeping readers and writers
    // apart to the caller. NOSYNC skips the flush at commit, so a system crash can lose committed
    // names.
    PLX_MDB_CHECK(
        "mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664)",
        mdb_env_open(env->env, path_.c_str(), MDB_NOSYNC | flag | MDB_NOSUBDIR | MDB_NOLOCK, 0664));
    Txn txn(env->env, readOnly ? MDB_RDONLY : 0,
            "mdb_txn_begin(env, NULL, (rw_mode == \"r\") ? MDB_RDONLY : 0, &txn)");
    PLX_MDB_CHECK("mdb_dbi_open(txn, NULL, (rw_mode == \"r\") ? 0 : MDB_CREATE, &dbi)",
                  mdb_dbi_open(txn.get(), nullptr, readOnly ? 0 : MDB_CREATE, &env->dbi));
    PLX_MDB_CHECK(kCommitText, txn.commit());
    // Other transactions may use the handle only once the one that opened it has committed.
    env->dbiOpen = true;
    // Assigned last, so any failure above leaves env_ null and the set closed.
    env_ = std::move(env);
}

void StringMdbSet::close() {
    env_.reset();
}

// A set whose growth failed stays closed; using it must not reach LMDB.
#define PLX_MDB_REQUIRE_OPEN()                                                             \
    do {                                                                                   \
        if (!env_) PLX_THROW(std::runtime_error, "Read-name store %s is closed\n", path_); \
    } while (0)

bool StringMdbSet::contains(const char* name) const {
    PLX_MDB_REQUIRE_OPEN();
    Txn txn(env_->env, MDB_RDONLY, kBeginReadText);
    // The key is the name without its NUL; the cast is needed because MDB_val has no const
    // pointer, and mdb_get does not write through it.
    MDB_val key{std::strlen(name), const_cast<char*>(name)};
    MDB_val data;
    const int rc = mdb_get(txn.get(), env_->dbi, &key, &data);
    // The empty name and over-long names are never stored.
    if (rc != 0 && rc != MDB_NOTFOUND && rc != MDB_BAD_VALSIZE) {
        mdbFailed(__LINE__, "mdb_get(txn, dbi, &key, &data)", rc);
    }
    // Ends the read transaction; the answer comes from the lookup's own rc.
    PLX_MDB_CHECK(kCommitText, txn.commit());
    return rc == 0;
}

size_t StringMdbSet::size() const {
    PLX_MDB_REQUIRE_OPEN();
    Txn txn(env_->env, MDB_RDONLY, kBeginReadText);
    MDB_stat mst;
    PLX_MDB_CHECK("mdb_stat(txn, dbi, &mst)", mdb_stat(txn.get(), env_->dbi, &mst));
    PLX_MDB_CHECK(kCommitText, txn.commit());
    return mst.ms_entries;
}

size_t StringMdbSet::mapSize() const {
    PLX_MDB_REQUIRE_OPEN();
    MDB_envinfo info;
    PLX_MDB_CHECK("mdb_env_info(env, &info)", mdb_env_info(env_->env, &info));
    return info.me_mapsize;
}

// Names already present count as stored, which makes repeating a batch after growth harmless. In
// mode "r" LMDB refuses the write transaction, so this throws.
bool StringMdbSet::tryPut(const char* const* names, size_t count, bool* allStored) {
    PLX_MDB_REQUIRE_OPEN();
    Txn txn(env_->env, 0, kBeginWriteText);
    *allStored = true;
    MDB_val data{0, nullptr};
    for (size_t i = 0; i < count; ++i) {
        MDB_val key{std::strlen(names[i]), const_cast<char*>(names[i])};
        const int rc = mdb_put(txn.get(), env_->dbi, &key, &data, MDB_NODUPDATA);
        if (rc == 0 || rc == MDB_KEYEXIST) continue;
        if (rc == MDB_MAP_FULL) return false;  // the guard aborts
        // Checked before the put touches the transaction: the others stay.
        if (rc == MDB_BAD_VALSIZE) {
            *allStored = false;
            continue;
        }
        mdbFailed(__LINE__, "mdb_put(txn, dbi, &key, &data, MDB_NODUPDATA)", rc);
    }
    const int rc = txn.commit();
    // A full map may show only at commit, when the pages are written; it is handled like one met
    // during a put.
    if (rc == MDB_MAP_FULL) return false;
    if (rc != 0) mdbFailed(__LINE__, kCommitText, rc);
    return true;
}

void StringMdbSet::grow() {
    // Asks LMDB for the current size, since mapSize_ may still be 0: 10485760 becomes 20971520.
    // This needs the open environment, so it comes before close.
    mapSize_ = mapSize() * 2;
    // LMDB must not have the same file open twice in one process, so the old environment goes
    // first.
    close();
    open();
}

bool StringMdbSet::add(const char* name) {
    bool stored = false;
    while (!tryPut(&name, 1, &stored)) grow();
    return stored;
}

bool StringMdbSet::addAll(const std::vector<const char*>& names) {
    // tryPut sets the flag anew on every attempt, so refusals from an abandoned attempt do not
    // count twice.
    bool allStored = false;
    while (!tryPut(names.data(), names.size(), &allStored)) grow();
    return allStored;
}

}  // namespace plx
