/*
 * Reads and writes the HDF5 file behind a panel and reports problems as text, an empty string
 * meaning success. The reader holds the file open twice: HDF5 looks up datasets and reads numbers,
 * while strings are decoded from raw bytes read through a descriptor, with the heap collections
 * they refer to cached by address. Reads of values check the dataset's shape again before they
 * allocate. The writer builds the file in memory and puts it on disk in close, so create must come
 * first and close last.
 */
#include "algo/cnv/ponfile.h"

#include <H5Cpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "base/cleanup.h"
#include "base/system.h"

namespace plx {

namespace {

// A handle of the HDF5 C interface, closed with its own function.
class Handle {
public:
    Handle(hid_t id, herr_t (*closer)(hid_t)) : id_(id), closer_(closer) {}
    ~Handle() {
        // A failed HDF5 call returns a negative id, which must not reach the closing function.
        if (id_ >= 0) closer_(id_);
    }
    // A copy would close the same id a second time.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    hid_t get() const { return id_; }
    bool valid() const { return id_ >= 0; }

private:
    hid_t id_;
    herr_t (*closer_)(hid_t);
};

// Both values are passed as unsigned long long, so fmt may use only %llu; b is ignored when fmt
// has a single conversion. Text beyond 159 characters is cut.
std::string format(const char* fmt, unsigned long long a, unsigned long long b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, fmt, a, b);
    return text;
}

// Little-endian unsigned integer of n bytes (n <= 8), as HDF5 stores them.
uint64_t decode(const unsigned char* p, size_t n) {
    uint64_t v = 0;
    // Goes from the highest byte down: the bytes 2C 01 give 1, then 1 * 256 + 44 = 300.
    for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

// Rounds up to a multiple of 8: 13 becomes 16 and 16 stays 16. The seven largest 64-bit values
// wrap to 0, so callers must bound n first.
uint64_t align8(uint64_t n) { return (n + 7) & ~uint64_t(7); }

// One global heap collection: object index -> (offset of its data in the
// collection, size).
struct HeapCollection {
    // Kept whole, because the offsets in objects count from its start and the string text is
    // copied out of it later.
    std::vector<unsigned char> bytes;
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> objects;
};

}  // namespace

// A zero dimension gives 0 and an empty list of dimensions gives 1. The product is not checked
// here: Impl::shape keeps it within the file size, so it has meaning only for a shape without a
// problem.
uint64_t PonShape::count() const {
    uint64_t n = 1;
    for (uint64_t d : dims) n *= d;
    return n;
}

struct PonReader::Impl {
    std::string path;
    // A second handle on the same file, used by readAt for the bytes that are decoded here and not
    // by the library.
    int fd = -1;
    uint64_t fileSize = 0;
    hid_t file = -1;
    // Widths in bytes of the addresses and lengths stored in this file; open replaces the defaults
    // with the file's own.
    size_t sizeofAddr = 8, sizeofSize = 8;
    uint64_t base = 0;
    // The byte ranges of the heap collections read so far, by address.
    std::map<uint64_t, HeapCollection> heaps;

    ~Impl() {
        if (file >= 0) H5Fclose(file);
        if (fd >= 0) ::close(fd);
    }

    bool readAt(uint64_t offset, size_t size, unsigned char* out) const {
        // The offset is tested first so that the subtraction cannot wrap.
        if (offset > fileSize || size > fileSize - offset) return false;
        for (size_t done = 0; done < size;) {
            // pread may return fewer bytes than asked for, hence the loop. A result of 0 means the
            // file ended early, which counts as a failure.
            const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Whether the group and the dataset exist, as objects of this file: the
    // group first, since asking for a path below a missing group is an
    // error. Following a link to another file would open that file.
    // Empty, or what is wrong.
    std::string find(const PonDataset& where) const {
        for (const std::string& name : {std::string(where.group), where.path()}) {
            H5L_info_t info;
            const htri_t exists = H5Lexists(file, name.c_str(), H5P_DEFAULT);
            if (exists < 0) return "cannot be looked up in the damaged file";
            if (exists == 0) return "is not found";
            // This describes the link itself and does not follow it, so soft and external links
            // are told from hard ones without opening their target.
            if (H5Lget_info(file, name.c_str(), &info, H5P_DEFAULT) < 0 || info.type != H5L_TYPE_HARD)
                return "is reached through a link, which panels do not use";
        }
        return {};
    }

    PonShape shape(const PonDataset& where, bool strings, int rank) const;
    const HeapCollection* heap(uint64_t address, std::string& problem);
};

PonShape PonReader::Impl::shape(const PonDataset& where, bool strings, int rank) const {
    PonShape s;
    s.problem = find(where);
    // Compares with the exact text find returns, so the two strings must be changed together. A
    // damaged file or a link counts as found, but with a problem.
    s.found = s.problem != "is not found";
    if (!s.problem.empty()) return s;
    Handle set(H5Dopen2(file, where.path().c_str(), H5P_DEFAULT), H5Dclose);
    if (!set.valid()) {
        s.problem = "is not a dataset";
        return s;
    }
    Handle type(H5Dget_type(set.get()), H5Tclose);
    const H5T_class_t kind = type.valid() ? H5Tget_class(type.get()) : H5T_NO_CLASS;
    uint64_t elementSize = 0;
    if (strings) {
        if (kind != H5T_STRING || H5Tis_variable_str(type.get()) <= 0) {
            s.problem = "does not hold variable-length strings";
            return s;
        }
        // Each element is a sequence length, a heap collection address and
        // an object index.
        elementSize = 4 + sizeofAddr + 4;
    } else {
        // Exactly the stored type, so that the library converts nothing a
        // damaged type description could mislead.
        if (kind != H5T_FLOAT || (H5Tequal(type.get(), H5T_IEEE_F64LE) <= 0 && H5Tequal(type.get(), H5T_IEEE_F64BE) <= 0)) {
            s.problem = "does not hold 64-bit floating-point numbers";
            return s;
        }
        elementSize = 8;
    }
    Handle space(H5Dget_space(set.get()), H5Sclose);
    const int ndims = space.valid() && H5Sget_simple_extent_type(space.get()) == H5S_SIMPLE
                          ? H5Sget_simple_extent_ndims(space.get())
                          : -1;
    // Apart from checking the caller's expectation, this protects the array below, which has room
    // for two dimensions.
    if (ndims != rank) {
        s.problem = ndims < 0 ? "has no simple shape" : format("has %llu dimensions instead of %llu", ndims, rank);
        return s;
    }
    hsize_t dims[2] = {0, 0};
    H5Sget_simple_extent_dims(space.get(), dims, nullptr);
    // No dataset of this file can hold more elements than the file has bytes.
    uint64_t count = 1;
    for (int i = 0; i < rank; ++i) {
        s.dims.push_back(dims[i]);
        // Divides instead of multiplying, so the product cannot overflow. In a file of 1000 bytes,
        // 100 x 20 passes the first dimension (1 against 10) and fails at the second (100 against
        // 50).
        if (dims[i] > 0 && count > fileSize / dims[i]) {
            s.problem = rank == 1 ? format("claims %llu elements, more than the file of %llu bytes holds", dims[0], fileSize)
                                  : format("claims %llu x %llu elements, more than the file can hold", dims[0], dims[1]);
            return s;
        }
        count *= dims[i];
    }
    Handle create(H5Dget_create_plist(set.get()), H5Pclose);
    // readStrings fetches its elements as one run of bytes at the dataset's offset, which chunked,
    // compact or external storage does not offer.
    if (!create.valid() || H5Pget_layout(create.get()) != H5D_CONTIGUOUS || H5Pget_external_count(create.get()) != 0) {
        s.problem = "is not stored contiguously in the file";
        return s;
    }
    // An empty dataset may have no storage allocated, so the tests on offset and size below do not
    // apply to it.
    if (count == 0) return s;
    // Used as a position from the start of the file, so base is not added, unlike for the heap
    // addresses inside string elements.
    const haddr_t offset = H5Dget_offset(set.get());
    const uint64_t storage = H5Dget_storage_size(set.get());
    // With 8-byte addresses, 100 strings need 1600 bytes here. This covers only the references to
    // the text, not the text in the heap.
    const uint64_t need = count * elementSize;
    if (offset == HADDR_UNDEF || storage < need) {
        s.problem = format("claims %llu elements, more than its %llu bytes of data hold", count,
                           offset == HADDR_UNDEF ? 0 : storage);
    } else if (offset > fileSize || storage > fileSize - offset) {
        s.problem = format("has data beyond the end of the file (%llu bytes)", fileSize);
    }
    return s;
}

// The collection at a file address (relative to the base address) with its
// object table, each object checked to lie inside it; null with problem set
// when it is not one.
const HeapCollection* PonReader::Impl::heap(uint64_t address, std::string& problem) {
    // Many strings share one collection, so each is read and checked once.
    auto known = heaps.find(address);
    if (known != heaps.end()) return &known->second;
    // The sum can wrap for a damaged address, which the test of at against base below catches.
    const uint64_t at = base + address;
    // With 8-byte lengths, both the collection header and the header in front of each object take
    // 16 bytes.
    const uint64_t header = align8(8 + sizeofSize), objectHeader = 8 + sizeofSize;
    unsigned char head[8 + 16];
    if (address == 0 || at < base || !readAt(at, 8 + sizeofSize, head) || std::memcmp(head, "GCOL", 4) != 0 ||
        head[4] != 1) {
        problem = format("refers to a string heap at %llu that is not one", address);
        return nullptr;
    }
    const uint64_t size = decode(head + 8, sizeofSize);
    // The header was read, so at lies inside the file and the subtraction cannot wrap. The size
    // has to pass before it decides the allocation below.
    if (size < header || size > fileSize - at) {
        problem = format("refers to a string heap at %llu whose size %llu does not fit the file", address, size);
        return nullptr;
    }
    // Collections do not overlap; reading overlapping ones would read the
    // file again and again.
    auto next = heaps.lower_bound(address);
    if ((next != heaps.end() && next->first < address + size) ||
        (next != heaps.begin() && std::prev(next)->first + std::prev(next)->second.bytes.size() > address)) {
        problem = format("refers to a string heap at %llu that overlaps another", address);
        return nullptr;
    }
    HeapCollection c;
    c.bytes.resize(size);
    if (!readAt(at, size, c.bytes.data())) {
        problem = format("refers to a string heap at %llu that cannot be read", address);
        return nullptr;
    }
    // Objects follow one another up to the free space (index 0) or the end.
    for (uint64_t p = header; p + objectHeader <= size;) {
        const uint64_t index = decode(&c.bytes[p], 2);
        const uint64_t length = decode(&c.bytes[p + 8], sizeofSize);
        if (index == 0) break;
        // The plain length is compared first, because a huge one would wrap to 0 in align8 and
        // pass the second test.
        if (length > size - p - objectHeader || align8(length) > size - p - objectHeader) {
            problem = format("refers to a string heap at %llu with an object beyond its end", address);
            return nullptr;
        }
        // Should an index occur twice, the later object replaces the earlier one.
        c.objects[index] = {p + objectHeader, length};
        // An object of 5 bytes takes 16 + 8 = 24 bytes with 8-byte lengths. Even an empty object
        // moves p past its header, so the loop ends.
        p += objectHeader + align8(length);
    }
    // Elements of a std::map stay where they are when others are added, so the returned pointer
    // remains good for the life of the reader.
    return &heaps.emplace(address, std::move(c)).first->second;
}

PonReader::PonReader() : impl_(std::make_unique<Impl>()) {}
PonReader::~PonReader() = default;

std::string PonReader::open(const std::string& path) {
    Impl& d = *impl_;
    d.path = path;
    // The descriptor and the HDF5 id are stored in Impl as soon as they exist, so that each early
    // return below leaves their closing to ~Impl.
    d.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (d.fd < 0 || ::fstat(d.fd, &st) != 0) return std::strerror(errno);
    // The bounds checks rest on the file size, which has this meaning only for a regular file.
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    d.fileSize = static_cast<uint64_t>(st.st_size);
    H5check();
    // Problems are returned as text, so the library's own printing of its error stack is turned
    // off.
    H5::Exception::dontPrint();
    d.file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (d.file < 0) return "not an HDF5 file, or a damaged one";
    Handle create(H5Fget_create_plist(d.file), H5Pclose);
    hsize_t userBlock = 0;
    if (!create.valid() || H5Pget_sizes(create.get(), &d.sizeofAddr, &d.sizeofSize) < 0 ||
        H5Pget_userblock(create.get(), &userBlock) < 0)
        return "an HDF5 file whose header cannot be read";
    // decode takes at most 8 bytes, and heap reads a length of this width into a fixed buffer.
    if (d.sizeofAddr < 2 || d.sizeofAddr > 8 || d.sizeofSize < 2 || d.sizeofSize > 8)
        return "an HDF5 file with addresses or sizes of more than 8 bytes";
    // The library takes the superblock's place as the base of every address.
    d.base = userBlock;
    return {};
}

PonShape PonReader::numbers(const PonDataset& where, int rank) { return impl_->shape(where, false, rank); }

PonShape PonReader::strings(const PonDataset& where) { return impl_->shape(where, true, 1); }

std::string PonReader::readNumbers(const PonDataset& where, int rank, std::vector<double>& out) {
    const PonShape s = impl_->shape(where, false, rank);
    if (!s.readable()) return s.problem;
    // shape has compared the claimed elements with the bytes stored in the file, so a false
    // dimension cannot cause an oversized allocation.
    out.assign(s.count(), 0.0);
    if (out.empty()) return {};
    Handle set(H5Dopen2(impl_->file, where.path().c_str(), H5P_DEFAULT), H5Dclose);
    // The accepted types are 64-bit IEEE numbers in either byte order, so on the usual platforms
    // reading them swaps bytes at most.
    if (!set.valid() || H5Dread(set.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0) {
        out.clear();
        return "cannot be read";
    }
    return {};
}

std::string PonReader::readStrings(const PonDataset& where, std::vector<std::string>& out) {
    Impl& d = *impl_;
    const PonShape s = d.shape(where, true, 1);
    out.clear();
    if (!s.readable()) return s.problem;
    if (s.count() == 0) return {};
    Handle set(H5Dopen2(d.file, where.path().c_str(), H5P_DEFAULT), H5Dclose);
    const haddr_t offset = set.valid() ? H5Dget_offset(set.get()) : HADDR_UNDEF;
    const size_t element = 4 + d.sizeofAddr + 4;
    std::vector<unsigned char> raw(s.count() * element);
    if (offset == HADDR_UNDEF || !d.readAt(offset, raw.size(), raw.data())) return "cannot be read";
    out.reserve(s.count());
    std::string problem;
    for (uint64_t i = 0; i < s.count(); ++i) {
        // With 8-byte addresses an element has 16 bytes: length in bytes 0 to 3, address in 4 to
        // 11, object index in 12 to 15. String 3 starts at byte 48.
        const unsigned char* e = &raw[i * element];
        const uint64_t length = decode(e, 4);
        const uint64_t address = decode(e + 4, d.sizeofAddr);
        const uint64_t index = decode(e + 4 + d.sizeofAddr, 4);
        // A null reference is an empty string, as the library reads it.
        if (address == 0 || length == 0) {
            out.emplace_back();
            continue;
        }
        const HeapCollection* heap = d.heap(address, problem);
        // The text from heap continues this sentence, giving for example "has string 4 that refers
        // to a string heap at". A failure also drops the strings decoded so far.
        if (!heap) {
            out.clear();
            return format("has string %llu that ", i) + problem;
        }
        auto object = heap->objects.find(index);
        if (object == heap->objects.end()) {
            out.clear();
            return format("has string %llu that refers to a missing object of its string heap", i);
        }
        // The copy below reads up to length bytes, and the heap text need not end in a NUL.
        // Equality with the object's checked size keeps that read inside the collection.
        if (object->second.second != length) {
            out.clear();
            return format("has string %llu whose length %llu is not that of its heap object", i, length);
        }
        const char* text = reinterpret_cast<const char*>(&heap->bytes[object->second.first]);
        // As a C string: up to the first NUL.
        out.emplace_back(text, ::strnlen(text, length));
    }
    return {};
}

struct PonWriter::Impl {
    std::string path;
    std::unique_ptr<H5::H5File> file;

    // Creates the group when missing; false when the dataset exists already.
    bool prepare(const PonDataset& where) {
        // The group has to exist before the next line, as looking up a path below a missing group
        // is an error.
        if (H5Lexists(file->getId(), where.group, H5P_DEFAULT) <= 0) file->createGroup(where.group);
        return H5Lexists(file->getId(), where.path().c_str(), H5P_DEFAULT) <= 0;
    }
};

namespace {

// The system's text for a failure that set errno, else the library's.
std::string failure(const std::string& where, const H5::Exception& e) {
    // errno counts as the cause whenever it is set, which is why create clears it first: a value
    // left by earlier work would be reported in place of the library's message.
    const std::string detail = errno != 0 ? std::strerror(errno) : e.getDetailMsg();
    return where.empty() ? detail : where + ": " + detail;
}

}  // namespace

PonWriter::PonWriter() : impl_(std::make_unique<Impl>()) {}
PonWriter::~PonWriter() = default;

std::string PonWriter::create(const std::string& path) {
    H5check();
    errno = 0;
    H5::Exception::dontPrint();
    impl_->path = path;
    try {
        // The library builds the file in memory and close writes it out: a
        // failed write to disk is ours to report, and never meets the
        // library's own clean-up of a half-written file.
        H5::FileAccPropList access;
        // Memory grows in steps of 1 << 20 bytes, and false turns off the backing store, so the
        // library itself does not save to path.
        access.setCore(1 << 20, false);
        impl_->file = std::make_unique<H5::H5File>(path, H5F_ACC_TRUNC, H5::FileCreatPropList::DEFAULT, access);
    } catch (const H5::Exception& e) {
        return failure("", e);
    }
    return {};
}

std::string PonWriter::writeDoubles(const PonDataset& where, const double* values, size_t count) {
    try {
        // Having nothing to write and finding the dataset already there both count as success, so
        // the first write of a dataset stands. PanelOfNormals::save depends on this for the column
        // count it asks for with each target list.
        if (!values || count == 0 || !impl_->prepare(where)) return {};
        const hsize_t dims[1] = {count};
        H5::DataSpace space(1, dims);
        H5::DataSet set = impl_->file->createDataSet(where.path(), H5::PredType::NATIVE_DOUBLE, space);
        set.write(values, H5::PredType::NATIVE_DOUBLE);
    } catch (const H5::Exception& e) {
        return failure(where.path(), e);
    }
    return {};
}

std::string PonWriter::writeMatrix(const PonDataset& where, const Matrix* m, bool transposed) {
    try {
        if (!m || m->rows == 0 || m->cols == 0 || !impl_->prepare(where)) return {};
        const hsize_t dims[2] = {static_cast<hsize_t>(transposed ? m->cols : m->rows),
                                 static_cast<hsize_t>(transposed ? m->rows : m->cols)};
        // The column-major array of a matrix is the row-major array of its transpose: a 2 x 3
        // matrix goes out as 3 x 2 simply by swapping dims and taking its values column by column.
        const std::vector<double> data = transposed ? m->columnMajorArray() : m->rowMajorArray();
        H5::DataSpace space(2, dims);
        H5::DataSet set = impl_->file->createDataSet(where.path(), H5::PredType::NATIVE_DOUBLE, space);
        set.write(data.data(), H5::PredType::NATIVE_DOUBLE);
    } catch (const H5::Exception& e) {
        return failure(where.path(), e);
    }
    return {};
}

std::string PonWriter::writeStrings(const PonDataset& where, const std::vector<std::string>& strings) {
    try {
        if (strings.empty() || !impl_->prepare(where)) return {};
        std::vector<const char*> pointers;
        // These pointers borrow from strings, which must stay unchanged until the write below is
        // done.
        for (const std::string& s : strings) pointers.push_back(s.c_str());
        const hsize_t dims[1] = {pointers.size()};
        H5::DataSpace space(1, dims);
        H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
        H5::DataSet set = impl_->file->createDataSet(where.path(), type, space);
        set.write(pointers.data(), type);
    } catch (const H5::Exception& e) {
        return failure(where.path(), e);
    }
    return {};
}

std::string PonWriter::close() {
    std::vector<char> image;
    try {
        // Without a file, or after an earlier successful close, there is nothing left to write and
        // this is no failure.
        if (!impl_->file) return {};
        // The image holds only what has reached the in-memory file, so buffered data is flushed
        // into it first.
        impl_->file->flush(H5F_SCOPE_GLOBAL);
        // The first call, without a buffer, returns the size; the second one fills the buffer and
        // must return the same size.
        const ssize_t size = H5Fget_file_image(impl_->file->getId(), nullptr, 0);
        if (size < 0) return "the file image cannot be made";
        image.resize(static_cast<size_t>(size));
        if (H5Fget_file_image(impl_->file->getId(), image.data(), image.size()) != size)
            return "the file image cannot be made";
        impl_->file->close();
        impl_->file.reset();
    } catch (const H5::Exception& e) {
        return failure("", e);
    }
    FILE* out = fopenForWriting(impl_->path, "wb");
    if (!out) return std::strerror(errno);
    if (!image.empty() && std::fwrite(image.data(), 1, image.size(), out) != image.size()) {
        // Saved before fclose, which may set errno itself.
        const int err = errno;
        std::fclose(out);
        return std::strerror(err);
    }
    // Buffered bytes may reach the disk only at this point, so an error here, such as a full disk,
    // is still a failed write.
    if (const int err = closeWrittenStream(out)) return std::strerror(err);
    return {};
}

}  // namespace plx
