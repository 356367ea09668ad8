// The HDF5 file of a panel of normals, one dataset at a time: the writer,
// and a reader that takes the file as untrusted. Before anything is read the
// reader checks what a dataset claims against the file (type, rank, storage
// inside the file), and it reads variable-length strings itself, bounds
// checked, instead of letting the library follow heap references of a
// damaged file. Problems come back as texts for the caller to put into its
// messages; nothing here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stats/cnvmath/matrix.h"

namespace plx {

// Every dataset lies in a group named by its path's first component.
struct PonDataset {
    const char* group;
    const char* leaf;
    std::string path() const { return std::string(group) + leaf; }
};

// What a dataset holds, as far as it can be known without reading it.
struct PonShape {
    bool found = false;
    std::vector<uint64_t> dims;
    std::string problem;  // why it cannot be read; empty when it can
    bool readable() const { return found && problem.empty(); }
    uint64_t count() const;
};

class PonReader {
public:
    PonReader();
    ~PonReader();
    PonReader(const PonReader&) = delete;
    PonReader& operator=(const PonReader&) = delete;

    // Opens path read-only: empty, or why it cannot be opened.
    std::string open(const std::string& path);
    // A dataset of 64-bit floating-point numbers of this rank, or of
    // variable-length strings (rank 1).
    PonShape numbers(const PonDataset& where, int rank);
    PonShape strings(const PonDataset& where);
    // The values of a dataset whose shape is readable, as doubles in row
    // order, or the strings: empty, or why they could not be read.
    std::string readNumbers(const PonDataset& where, int rank, std::vector<double>& out);
    std::string readStrings(const PonDataset& where, std::vector<std::string>& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Each operation returns empty, or what went wrong: the system's error text
// when the failure set errno, otherwise the library's.
class PonWriter {
public:
    PonWriter();
    ~PonWriter();
    PonWriter(const PonWriter&) = delete;
    PonWriter& operator=(const PonWriter&) = delete;

    // Creates path, truncating it.
    std::string create(const std::string& path);
    // Each writes nothing for an empty source or a dataset that exists
    // already, and creates the group when it is missing.
    std::string writeDoubles(const PonDataset& where, const double* values, size_t count);
    // As is ({rows, cols}) or transposed ({cols, rows}).
    std::string writeMatrix(const PonDataset& where, const Matrix* m, bool transposed);
    std::string writeStrings(const PonDataset& where, const std::vector<std::string>& strings);
    std::string close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace plx
