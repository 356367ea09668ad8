// Rewrites a BAM into a new BAM with its .bai, the way the read-writing algos
// do, so that bench/bam_rewrite.sh can time it against samtools view -b.
// Failures print the error and exit with status 1.
//
//   bam_rewrite [-@ threads] [-s shard bases] [-T tmpdir] in.bam out.bam
//
// One thread reads the input in order into one BamWriter. More threads
// work as the driver does: shards of the genome (the input needs its .bai)
// are read by pool tasks, each through its own clone of the input, written
// to temporary shard files by their own writers, which compress on the same
// pool, and appended in genome order by the ParallelBamWriter; the outputs
// then take their names as at the end of a driver run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/cleanup.h"
#include "base/coop.h"
#include "readdata/bam/bamimpl.h"
#include "readdata/writers/readwriterfactory.h"
#include "support/runcommit.h"

using namespace plx;

namespace {

struct Shard {
    int tid;  // -1: the reads without reference
    int beg;
    int end;
};

void rewriteInOrder(const char* in, const char* out) {
    std::unique_ptr<BAMHandle> input = openBAMHandle(in, nullptr, false);
    BamHeader* header = input->getHeader();
    std::unique_ptr<ReadWriter> writer = newReadWriter(out, nullptr, {}, "bam");
    writer->open(nullptr, header, true, true);
    BamRecord* record = nullptr;
    while (input->read(&record) > 0) writer->write(record);
    writer->close();
    if (record) std::free(record->data);
    std::free(record);
}

// Writes one shard as an engine does; the result carries its file.
std::unique_ptr<ParallelReadWriter::Result> writeShard(BAMHandle* input, BamHeader* header,
                                                       const Shard& shard, const std::string& path,
                                                       thread_coop* pool) {
    std::unique_ptr<BAMHandle> clone = input->clone();
    std::unique_ptr<BAMHandle::FetchState> reads = clone->newFetchState();
    std::unique_ptr<ReadWriter> writer = newReadWriter(path, nullptr, {}, "bam");
    writer->open(nullptr, header, false, true);
    writer->setThreads(pool);
    // Each read goes to the shard where it starts.
    reads->seek(shard.tid, shard.beg, shard.end, shard.beg);
    for (; reads->record; reads->advance()) writer->write(reads->record);
    writer->close();
    auto result = std::make_unique<ParallelReadWriter::Result>();
    result->path = writer->currentPath;
    result->data = std::move(writer->data);
    return result;
}

void rewriteSharded(const char* in, const char* out, int threads, int shardBases,
                    const std::string& tmpdir) {
    std::unique_ptr<BAMHandle> input = openBAMHandle(in, nullptr, true);
    BamHeader* header = input->getHeader();
    std::vector<Shard> shards;
    for (int tid = 0; tid < header->n_targets; ++tid) {
        const int length = int(header->target_len[tid]);
        for (int beg = 0; beg < length; beg += shardBases) {
            shards.push_back({tid, beg, std::min(length, beg + shardBases)});
        }
    }
    shards.push_back({-1, 0, 0});

    thread_coop pool;
    for (int i = 0; i < threads; ++i) pool.addThread([] {});
    std::unique_ptr<ParallelReadWriter> merger =
        newParallelReadWriter(out, nullptr, {}, "bam", tmpdir);
    merger->open(header);
    // A few shards ahead of the merger at most: the rest wait on disk.
    std::vector<std::unique_ptr<ParallelReadWriter::Result>> results(shards.size());
    std::vector<std::future<void>> done(shards.size());
    const size_t ahead = size_t(threads) * 4;
    auto start = [&](size_t k) {
        done[k] = pool.submit([&, k] {
            const std::string path = tmpdir + "/shard" + std::to_string(k) + ".bam";
            results[k] = writeShard(input.get(), header, shards[k], path, &pool);
        });
    };
    for (size_t k = 0; k < std::min(ahead, shards.size()); ++k) start(k);
    for (size_t k = 0; k < shards.size(); ++k) {
        done[k].get();
        if (k + ahead < shards.size()) start(k + ahead);
        merger->mergeShard(std::move(results[k]));
    }
    merger->close();
    pool.shutdown();
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 1;
    int shardBases = 1000000;
    std::string tmpdir = "/tmp";
    int opt;
    while ((opt = getopt(argc, argv, "@:s:T:")) != -1) {
        switch (opt) {
            case '@':
                threads = std::atoi(optarg);
                break;
            case 's':
                shardBases = std::atoi(optarg);
                break;
            case 'T':
                tmpdir = optarg;
                break;
            default:
                return 2;
        }
    }
    if (argc - optind != 2 || shardBases <= 0) {
        std::fprintf(stderr,
                     "usage: bam_rewrite [-@ threads] [-s shard bases] [-T tmpdir] in out\n");
        return 2;
    }
    try {
        if (threads <= 1) {
            rewriteInOrder(argv[optind], argv[optind + 1]);
        } else {
            rewriteSharded(argv[optind], argv[optind + 1], threads, shardBases, tmpdir);
        }
    } catch (const std::exception& e) {
        std::fputs(e.what(), stderr);
        plx::removeEverythingCreated();
        return 1;
    }
    return commitRunOutputs("bam_rewrite") ? 0 : 1;
}
