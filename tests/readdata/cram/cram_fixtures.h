// Real CRAM files for the library's tests: the htslib-test data, copies of
// its SAM files that samtools writes at test time in a chosen version and
// with chosen options, and a reference provider served from a FASTA file in
// memory through the library's hooks.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_ref_hooks.h"
#include "cram_samtools.h"
#include "support/testsupport.h"

namespace plx::cramtest {

inline const std::string kHtsData = "/usr/share/htslib-test/test/";
inline const std::string kSamtoolsData = "/usr/share/samtools/test/";

using Fasta = std::map<std::string, std::string>;

inline Fasta loadFasta(const std::string& path) {
    Fasta out;
    std::ifstream in(path);
    std::string line, name;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '>') {
            name = line.substr(1, line.find_first_of(" \t") - 1);
            out[name];
        } else {
            out[name] += line;
        }
    }
    return out;
}

// The FASTA the hooks serve, and how many fetches they answered.
inline Fasta* g_servedFasta = nullptr;
inline int g_fetches = 0;

// Bases [start, end) of contig, 0-based, from the served FASTA.
inline const char* serveRegion(CramRef*, const char* contig, int start, int end) {
    g_fetches++;
    if (!g_servedFasta || start < 0 || end < start) return nullptr;
    auto it = g_servedFasta->find(contig);
    if (it == g_servedFasta->end() || size_t(end) > it->second.size()) return nullptr;
    return it->second.data() + start;
}

inline void releaseRegion(CramRef*, const char*) {}

// Serves fasta to fd's reference fetches for the life of the object.
struct ServeFasta {
    ServeFasta(Fasta& fasta, cram_fd* fd) {
        g_servedFasta = &fasta;
        cramInstallRefHooks({serveRegion, releaseRegion, nullptr});
        // The provider is opaque to the library; the hooks ignore it.
        if (fd) fd->refs->provider = reinterpret_cast<CramRef*>(&fasta);
    }
    ~ServeFasta() { g_servedFasta = nullptr; }
    ServeFasta(const ServeFasta&) = delete;
    ServeFasta& operator=(const ServeFasta&) = delete;
};

struct CramFixture {
    std::string path;
    std::string fa;
    std::string what;
};

// An htslib-test SAM file and the FASTA it aligns to.
struct SamSource {
    const char* sam;
    const char* fa;
};

// samtools' CRAM copies of every source in every version with every option
// set, written under tmp as made<n>.cram; a copy samtools cannot make is a
// test failure. The references are given with -T and never fetched.
inline std::vector<CramFixture> samtoolsCopies(const testsupport::TempDir& tmp, const std::vector<SamSource>& sources,
                                               const std::vector<const char*>& versions,
                                               const std::vector<std::vector<std::string>>& variants) {
    std::vector<CramFixture> out;
    const std::string env = offlineSamtoolsEnv(tmp);
    int n = 0;
    for (const char* version : versions) {
        for (const SamSource& src : sources) {
            for (const auto& opts : variants) {
                const std::string path = tmp.file("made" + std::to_string(n++) + ".cram");
                std::string cmd = env + "samtools view -C -T " + testsupport::quote(kHtsData + src.fa) + " -o " +
                                  testsupport::quote(path) + " --output-fmt-option version=" + version;
                std::string what = std::string(src.sam) + " " + version;
                for (const std::string& o : opts) {
                    cmd += " --output-fmt-option " + o;
                    what += " " + o;
                }
                cmd += " " + testsupport::quote(kHtsData + src.sam) + " 2>/dev/null";
                if (testsupport::run(cmd) == 0) out.push_back({path, kHtsData + src.fa, what});
                else ADD_FAILURE() << "samtools could not make " << what;
            }
        }
    }
    return out;
}

}  // namespace plx::cramtest
