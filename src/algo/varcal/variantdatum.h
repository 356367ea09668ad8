// One recalibration site: the mixture's datum plus what the site is.
#pragma once

#include <cstdint>
#include <string>

#include "stats/mixture/datum.h"

namespace plx {

struct VariantDatum : Datum {
    bool known = false;
    bool truth = false;
    bool training = false;
    // A bad resource has a record here, or the site trains the bad model.
    bool bad = false;
    // Biallelic SNP that is a transition.
    bool ti = false;
    // Biallelic SNP: one ALT of length 1, like REF.
    bool snp = false;
    // Some normalised annotation is too far out: trains no model.
    bool outlier = false;
    // From an aggregate VCF: trains the models, never scored or written.
    bool aggre = false;
    int16_t typeMask = 1;
    int16_t altCount = 1;
    int32_t position = 0;  // 0-based
    int32_t refLength = 0;
    int32_t contigId = -1;
    // REF, a tab and ALT as the record has them, which the recalibration
    // record repeats so that the records of one position and END (split
    // multi-allelic ones) each find their own; empty for aggregate sites.
    std::string alleles;
};

}  // namespace plx
