// Shared set-up of the damaged-input tests: the records of an indexed file
// walked the way the driver's read cache fetches them, seeded damage of a
// file's bytes, and a walk run in a child process so that a crash or a hang
// is an outcome rather than the end of the test.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/bam/bamhandle.h"
#include "support/bam_fixtures.h"
#include "support/testsupport.h"

namespace plx::damagetest {

using LineFormat = std::function<std::string(const BamRecord*, const BamHeader*)>;

// A record as samtools view prints it: the eleven columns, then the aux
// fields.
inline std::string samLine(const BamRecord* r, const BamHeader* h) {
    std::string line = bamtest::samColumns(r, h);
    std::vector<uint8_t*> fields;
    bam_aux_list(r, fields);
    for (const uint8_t* f : fields) {
        char text[4096];
        if (bam_aux_format(text, sizeof text, f) > 0) line += std::string("\t") + text;
    }
    return line;
}

// The records of an indexed file as the driver's read cache fetches them:
// each contig in consecutive windows of window bases, then the unplaced
// reads. Errors propagate.
inline std::vector<std::string> walkIndexed(const std::string& path, FAHandle* reference,
                                            const LineFormat& format, int window = 1000) {
    std::unique_ptr<BAMHandle> in = openBAMHandle(path.c_str(), reference, true);
    in->readHeader();
    const BamHeader* h = in->header;
    std::vector<std::string> out;
    std::unique_ptr<BAMHandle::FetchState> it = in->newFetchState();
    for (int tid = 0; tid < h->n_targets; ++tid) {
        const int length = int(h->target_len[tid]);
        for (int beg = 0; beg < length; beg += window) {
            const int end = std::min(beg + window, length);
            for (it->seek(tid, beg, end, beg); it->record; it->advance()) {
                out.push_back(format(it->record, h));
            }
        }
    }
    for (it->seek(-1, 0, 0, 0); it->record; it->advance()) out.push_back(format(it->record, h));
    return out;
}

struct Outcome {
    enum Kind { kRead, kFailed, kCrashed, kHung } kind;
    std::string text;  // the records (one a line), or the message
    std::string err;   // what the child printed to standard error
};

// Runs walk in a child process, given at most seconds; its standard error
// goes to errPath.
inline Outcome walkInChild(const std::function<std::vector<std::string>()>& walk,
                           const std::string& errPath, int seconds) {
    int fds[2];
    if (pipe(fds) != 0) return {Outcome::kCrashed, "no pipe", ""};
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Warnings and sanitizer reports of the child.
        if (std::freopen(errPath.c_str(), "w", stderr)) std::setvbuf(stderr, nullptr, _IONBF, 0);
        std::string text;
        char kind = 'R';
        try {
            for (const std::string& line : walk()) text += line + "\n";
        } catch (const std::exception& e) {
            kind = 'F';
            text = e.what();
        }
        std::fflush(stderr);
        text.insert(text.begin(), kind);
        for (size_t at = 0; at < text.size();) {
            const ssize_t put = write(fds[1], text.data() + at, text.size() - at);
            if (put <= 0) _exit(3);
            at += size_t(put);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool hung = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) == 0) {
            hung = true;
            break;
        }
        char buffer[65536];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
    }
    close(fds[0]);
    if (hung) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string err = testsupport::readFile(errPath);
    if (hung) return {Outcome::kHung, "", err};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got.empty()) {
        return {Outcome::kCrashed, err, err};
    }
    return {got[0] == 'R' ? Outcome::kRead : Outcome::kFailed, got.substr(1), err};
}

enum class Damage { kBitFlip, kByteReplaced, kCut, kCutAtBoundary };

// bytes damaged one way at a place drawn from rng: a boundary (a cut there
// leaves whole units only) drawn from boundaries. what describes it.
inline std::string damaged(std::string bytes, Damage kind, const std::vector<size_t>& boundaries,
                           std::mt19937& rng, std::string& what) {
    const auto pick = [&](size_t n) { return size_t(rng() % n); };
    switch (kind) {
        case Damage::kBitFlip: {
            const size_t at = pick(bytes.size());
            bytes[at] = char(bytes[at] ^ (1 << pick(8)));
            what = "bit flipped at " + std::to_string(at);
            break;
        }
        case Damage::kByteReplaced: {
            const size_t at = pick(bytes.size());
            bytes[at] = char(rng());
            what = "byte replaced at " + std::to_string(at);
            break;
        }
        case Damage::kCut:
            bytes.resize(pick(bytes.size()));
            what = "cut to " + std::to_string(bytes.size());
            break;
        case Damage::kCutAtBoundary:
            bytes.resize(boundaries[pick(boundaries.size())]);
            what = "cut between units at " + std::to_string(bytes.size());
            break;
    }
    return bytes;
}

}  // namespace plx::damagetest
