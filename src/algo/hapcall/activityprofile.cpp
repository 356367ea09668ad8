// The activity profile; see activityprofile.h.
#include "algo/hapcall/activityprofile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace plx {

ActivityProfile::ActivityProfile(uint32_t maxRadius, double sigma, double minKernelValue) {
    if (maxRadius == 0) return;
    setKernel(maxRadius, sigma);
    uint32_t radius = maxRadius;
    for (uint32_t n = maxRadius + 1; n-- > 0;) {
        if (kernel_[n] >= minKernelValue) {
            radius = n;
            break;
        }
    }
    setKernel(radius, sigma);
}

double ActivityProfile::setKernel(uint32_t radius, double sigma) {
    kernel_.resize(size_t(radius) + 1);
    const double scale = 1.0 / (2.5066282746310002 * sigma);
    for (uint32_t i = 0; i <= radius; ++i) {
        kernel_[i] = scale * std::exp(-double(i) * double(i) / (2 * sigma * sigma));
    }
    double sum = kernel_[0];
    for (uint32_t i = 1; i <= radius; ++i) sum += 2 * kernel_[i];
    for (double& k : kernel_) k /= sum;
    return sum;
}

void ActivityProfile::reset(Locus start) {
    values_.clear(start);
    floor_ = start;
    dataEnd_ = 0;
    readyUntil_ = 0;
}

void ActivityProfile::add(Locus from, Locus to, const double* activity, const int32_t* spread) {
    const uint32_t cap = spreadCap();
    for (Locus pos = from; pos < to; ++pos) {
        const double x = activity[pos - from];
        if (!(x > 0)) continue;
        const int32_t s = spread[pos - from];
        if (s <= 0) {
            addSmoothed(pos, x);
            continue;
        }
        const uint32_t reach = std::min(uint32_t(s), cap);
        const uint64_t last = uint64_t(pos) + reach;
        for (uint64_t p = pos - std::min(pos, reach); p <= last && p <= std::numeric_limits<Locus>::max(); ++p) {
            addSmoothed(Locus(p), x);
        }
    }
    dataEnd_ = to;
    // Positions the next range can still reach are not final: its spread
    // and then the kernel reach this far back. Cutting them earlier would
    // let later data land in or before regions already taken.
    const uint32_t lag = cap + (kernel_.empty() ? 0 : uint32_t(kernel_.size()) - 1);
    readyUntil_ = to < lag ? 0 : to - lag;
}

void ActivityProfile::addSmoothed(Locus pos, double x) {
    const int64_t radius = kernel_.empty() ? 0 : int64_t(kernel_.size()) - 1;
    const int64_t first = std::max<int64_t>(int64_t(pos) - radius, floor_);
    const int64_t last = std::min<int64_t>(int64_t(pos) + radius, std::numeric_limits<Locus>::max());
    if (first > last) return;
    // The values span only what was added since the last cut, wherever in
    // the interval that lies.
    if (values_.size() == 0) {
        values_.clear(Locus(first));
    } else {
        values_.extendFront(Locus(first));
    }
    const int64_t base = values_.base();
    if (size_t(last - base) >= values_.size()) values_.resize(size_t(last - base) + 1);
    if (kernel_.empty()) {
        values_.at(size_t(pos - base)) += x;
        return;
    }
    for (int64_t p = first; p <= last; ++p) {
        values_.at(size_t(p - base)) += x * kernel_[size_t(std::abs(p - int64_t(pos)))];
    }
}

void ActivityProfile::takeBelow(Locus pos) {
    floor_ = std::max(floor_, pos);
    values_.dropBelow(pos);
}

void ActivityProfile::closeAt(Locus pos) {
    dataEnd_ = std::min(pos, dataEnd_);
    const Locus base = values_.base();
    const size_t keep = dataEnd_ > base ? size_t(dataEnd_ - base) : 0;
    if (keep < values_.size()) values_.resize(keep);
    readyUntil_ = std::numeric_limits<Locus>::max();
}

double ActivityProfile::valueAt(Locus pos) const {
    const Locus base = values_.base();
    if (pos < base || size_t(pos - base) >= values_.size()) return 0;
    return values_.at(pos - base);
}

bool ActivityProfile::popRegion(Locus& start, Locus& end, uint32_t minSize, uint32_t maxSize) {
    const uint64_t ready = readyUntil_;
    if (ready <= maxSize) {
        start = end = 0;
        return false;
    }
    start = end = Locus(ready);

    // Drop the final inactive front; the first active final position starts
    // the region.
    const uint64_t base = values_.base();
    const uint64_t held = std::min<uint64_t>(values_.size(), ready > base ? ready - base : 0);
    uint64_t k = 0;
    while (k < held && !(values_.at(size_t(k)) > kActiveThreshold)) ++k;
    if (k == held) {
        takeBelow(Locus(ready));
        return false;
    }
    const uint64_t first = base + k;
    takeBelow(Locus(first));
    start = Locus(first);
    const uint64_t limit = first + maxSize;
    if (limit > ready) {  // the run may still grow into the part not final
        end = start;
        return false;
    }

    // Take the run, noting the deepest dip at least minSize in: the value
    // before i is a local minimum no higher than the best so far.
    uint64_t stop = first + 1;
    uint64_t cut = first;
    double best = std::numeric_limits<double>::max();
    double before = 0;                  // v(i - 2)
    double last = valueAt(Locus(first));  // v(i - 1)
    while (stop < limit) {
        const double v = valueAt(Locus(stop));
        if (!(v > kActiveThreshold)) break;
        if (stop >= first + minSize && last <= best && last <= v && last < before) {
            cut = stop;
            best = last;
        }
        before = last;
        last = v;
        ++stop;
    }
    // A run longer than maxSize is cut at its dip, unless the boundary is
    // itself as deep a dip; a run that ends within maxSize is taken whole.
    if (stop == limit && cut > first && valueAt(Locus(limit)) > kActiveThreshold) {
        const double next = valueAt(Locus(limit));
        const bool boundaryWins = last <= best && next >= last && before > last;
        if (!boundaryWins) stop = cut;
    }
    end = Locus(stop);
    takeBelow(end);
    return true;
}

void splitByIntervals(int32_t index, const Interval* entries, const Interval& region,
                      uint32_t maxLength, std::vector<Interval>& out) {
    if (index < 0 || !entries || maxLength < 1) return;
    const Interval& entry = entries[index];
    if (std::strcmp(entry.contig, region.contig) != 0 || region.start >= entry.end) return;
    int32_t first = index;
    while (first > 0 && std::strcmp(entries[first - 1].contig, region.contig) == 0 &&
           entries[first - 1].end > region.start)
        --first;
    for (int32_t i = first; i <= index; ++i) {
        const Locus s = std::max(region.start, entries[i].start);
        const Locus e = std::min(region.end, entries[i].end);
        for (Locus p = s; p < e;) {
            const Locus next = e - p > maxLength ? p + maxLength : e;
            out.push_back(Interval{region.contig, p, next});
            p = next;
        }
    }
}

}  // namespace plx
