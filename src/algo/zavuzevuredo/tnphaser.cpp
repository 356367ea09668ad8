// BuggyTNPhaser (see tnphaser.h).
#include "algo/zavuzevuredo/tnphaser.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

namespace plx {

namespace {

using Pattern = std::vector<bool>;

// Turns each added record into a bit pattern over the haplotypes and a signed record number, then
// groups records by pattern to write phasing fields. add fills three parallel vectors, one entry
// per accepted record, and phase buckets them by pattern, joins buckets whose patterns nest and
// writes PID and PGT into the caller's records. Record numbers index that record vector, so its
// earlier entries must keep their places between the calls. Both methods overwrite scratch_, so
// nothing may be kept there.
bool isSubset(const Pattern& a, const Pattern& b) {
    for (size_t h = 0; h < a.size(); ++h) {
        if (a[h] && !b[h]) return false;
    }
    return true;
}

}  // namespace

BuggyTNPhaser::BuggyTNPhaser(const std::vector<Allele>* haplotypes, std::vector<VCFRecord>* records,
                             const std::vector<int>* selected)
    : haplotypes_(haplotypes), records_(records), selected_(selected) {}

// The pattern and sign come from the first ALT allele that did not fail, and a site where all
// failed is not kept. A germline-risk site is kept only when exactly one allele passed.
void BuggyTNPhaser::add(const std::vector<Allele>& alleles,
                        const std::vector<std::vector<int32_t>>& haplotypeTable,
                        bool germlineRisk) {
    const size_t H = haplotypes_->size();
    auto isSelected = [this](size_t h) { return h < selected_->size() && (*selected_)[h] != 0; };
    int passing = 0, first = -1;
    for (size_t k = 0; k < alleles.size(); ++k) {
        if (alleles[k].length == 0) continue;
        if (first < 0) first = int(k);
        ++passing;
    }
    if (germlineRisk && passing != 1) return;
    // A record number of 0 would lose the sign and name no record.
    if (first < 0 || records_->empty()) return;
    // Allele k sits in row k + 1 of the table, after the reference row.
    if (size_t(first) + 1 >= haplotypeTable.size()) return;

    // The first selected non-reference haplotype fixes the polarity. Its bit always ends up false,
    // so an allele and its complement give one pattern. With haplotypes 1 to 3 selected, carriers
    // {1, 2} and {3} both give 0001, with numbers +n and -n.
    size_t anchor = 0;
    while (anchor < H && (int32_t(anchor) == refIndex_ || !isSelected(anchor))) ++anchor;
    const std::vector<int32_t>& carriers = haplotypeTable[size_t(first) + 1];
    const bool phase =
        std::find(carriers.begin(), carriers.end(), int32_t(anchor)) != carriers.end();

    scratch_.assign(H, phase);
    for (const int32_t h : carriers) {
        if (h >= 0 && size_t(h) < H) scratch_[size_t(h)] = !phase;
    }
    for (size_t h = 0; h < H; ++h) {
        if (!isSelected(h)) scratch_[h] = false;
    }
    patterns_.push_back(scratch_);
    const int32_t n = int32_t(records_->size());
    recordNumbers_.push_back(phase ? n : -n);
    germlineRisk_.push_back(germlineRisk);
}

void BuggyTNPhaser::phase(const char* sample) {
    scratch_.assign(haplotypes_->size(), false);
    std::map<Pattern, std::vector<int32_t>> risky, others;
    for (size_t i = 0; i < patterns_.size(); ++i) {
        // An all-false pattern means that all or none of the selected haplotypes carry the allele,
        // so it splits nothing.
        if (patterns_[i] == scratch_) continue;
        (germlineRisk_[i] ? risky : others)[patterns_[i]].push_back(recordNumbers_[i]);
    }
    std::map<Pattern, std::vector<int32_t>> groups = risky;

    // Pairs whose patterns nest, nearest first; among equals the order of
    // the scan.
    struct Candidate {
        const Pattern* risky;
        const Pattern* other;
        size_t distance;
    };
    std::vector<Candidate> candidates;
    for (const auto& [pb, listB] : others) {
        for (const auto& [pa, listA] : risky) {
            // 0011 and 0001 nest at distance 1, while 0011 and 0101 do not nest.
            if (!isSubset(pa, pb) && !isSubset(pb, pa)) continue;
            size_t distance = 0;
            for (size_t h = 0; h < pa.size(); ++h) distance += pa[h] != pb[h];
            candidates.push_back({&pa, &pb, distance});
        }
    }
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const Candidate& x, const Candidate& y) { return x.distance < y.distance; });
    std::set<Pattern> used;
    for (const Candidate& c : candidates) {
        // Only the germline-risk side is tested: one group of other
        // records may join several germline-risk groups.
        if (used.count(*c.risky)) continue;
        const std::vector<int32_t>& joined = others[*c.other];
        std::vector<int32_t>& list = groups[*c.risky];
        list.insert(list.end(), joined.begin(), joined.end());
        used.insert(*c.risky);
        used.insert(*c.other);
    }
    for (const auto& [pb, listB] : others) {
        // This cannot collide with a germline-risk key, since equal patterns nest and were joined
        // above.
        if (!used.count(pb)) groups.emplace(pb, listB);
    }

    std::vector<VCFRecord>& records = *records_;
    auto recordOf = [&records](int32_t number) -> VCFRecord* {
        const size_t index = size_t(std::abs(number));
        return index >= 1 && index <= records.size() ? &records[index - 1] : nullptr;
    };
    std::string pid;
    for (const auto& [pattern, list] : groups) {
        if (list.size() < 2) continue;
        const int32_t g0 = list.front();
        const VCFRecord* head = recordOf(g0);
        const VCFRecord* tail = recordOf(list.back());
        if (!head || !tail) continue;
        // The group is named after its first record: position 99 with REF A and ALT T gives
        // 100_A_T.
        pid = std::to_string(head->pos + 1) + '_';
        if (head->ref.length > 0) pid.append(head->ref.bases, size_t(head->ref.length));
        pid += '_';
        if (!head->alts.empty() && head->alts[0].length > 0) {
            pid.append(head->alts[0].bases, size_t(head->alts[0].length));
        }
        for (const int32_t v : list) {
            VCFRecord* record = recordOf(v);
            // A record joined to two groups keeps the first group's values:
            // a second PID or PGT would make the record unreadable.
            if (!record || !record->getFormat(sample, "PID").empty()) continue;
            record->appendFormat(sample, "PID", "%s", pid.c_str());
            // Phase is relative to the first record. With g0 = -3, record -5 gets 0|1 and record 7
            // gets 1|0.
            record->appendFormat(sample, "PGT", "%s", (v > 0) == (g0 > 0) ? "0|1" : "1|0");
        }
        phasedSpan_ += int32_t(tail->pos) - int32_t(head->pos);
    }
}

}  // namespace plx
