// The header of a VCF file: meta lines, sample names and the structured
// definition lines grouped by key. Attributes stay the raw texts of the line,
// so a header read and written again keeps them as they were.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/contig.h"
#include "readdata/io/iohandle.h"

namespace plx {

class VCFHeader {
  public:
    struct Definition {
        std::string id;
        // Every other attribute as its raw Key=Value text, in line order.
        std::vector<std::string> attributes;
    };

    // Replaces the content by the header at the handle's position and leaves
    // the handle at the first data line.
    void read(IOHandle* handle);
    // Sorts the INFO and FORMAT definitions by id in place; write errors stay
    // in the handle.
    void write(IOHandle* handle);

    // Appends "key=value", cut to 255 characters.
    void addMeta(const char* key, const char* value);
    void removeMeta(const char* key);
    // With a key: the value of the next meta line of that key from cursor on;
    // without: the whole meta line at cursor. Null at the end.
    const char* getMeta(const char* key, size_t& cursor) const;

    void addSample(const char* name);
    // Gives repeated names new texts; true when any name was repeated.
    bool uniquifySamples();

    // Pairs of key and value texts ended by a null pointer; the first
    // definition with the id is reused in place.
    void addDefinition(const char* section, const char* id, ...);
    void addInfo(const char* id, const char* number, const char* type, const char* description);
    // The "PlenarixCommandLine.<algo>" definition: release, the current UTC
    // time and the command line, which carries its own double quotes.
    void addCommandLine(const std::string& algoName, const std::string& commandLine);
    void addFormat(const char* id, const char* number, const char* type, const char* description);
    void addStandardFormat(const char* id);
    void addStandardInfo(const char* id);
    // A null id removes the whole section.
    void removeDefinition(const char* section, const char* id);
    void removeInfo(const char* id);
    void removeFormat(const char* id);
    // With an id: the next definition with it from cursor on; without: the
    // definition at cursor. Null at the end or for an absent section.
    Definition* findDefinition(const char* section, const char* id, size_t& cursor);
    bool getInfo(const char* id, const char*& number, const char*& type,
                 const char*& description) const;
    bool getFormat(const char* id, const char*& number, const char*& type,
                   const char*& description) const;

    // Appends other's samples (sampleMap[i] = new index of other's sample i),
    // new meta lines and unknown definitions; false when other has a contig
    // this header lacks.
    bool merge(const VCFHeader& other, std::vector<int>& sampleMap);
    // Contig lines grouped by their assembly attribute; a length of
    // 0xFFFFFFFF when a line gives none.
    std::map<std::string, std::vector<Contig>> getContigsByAssembly() const;

    std::vector<std::string> metaLines;
    std::vector<std::string> samples;
    std::map<std::string, std::vector<Definition>> sections;
};

// The contig lines of a header in line order, each contig once, with their
// lengths, whatever assembly they name.
std::vector<Contig> headerContigs(const VCFHeader& header);

// Whether the file starts with "##fileformat".
bool isVcfFile(const char* path);

}  // namespace plx
