// The recalibration's model options, copied whole into every mixture model
// (VarCal::Param is this block).
#pragma once

#include <cstdint>

namespace plx {

struct MixtureParam {
    double shrinkage = 1.0;
    double dirichlet = 0.001;
    double prior_counts = 20.0;
    double max_mq = 0.0;  // 0: off
    int32_t max_gaussians = -1;  // -1: 4 for INDEL, else 8, set by the algo
    int32_t max_neg_gaussians = 2;
    int32_t kmeans_iter = 100;
    int32_t max_iter = 150;
    int32_t min_iter = 2;
    int32_t min_training_variants = 1000;
    int32_t iter_for_marginal = 20;
    int32_t iter_for_marginal_mode = 0;
    double std_thresh = 10.0;
    double prob_tol = 0.002;
    double min_accept_lod = -2000.0;
    double bad_lod_thresh = -5.0;
    int32_t consistent = 0;
    int32_t partsize = 131072;
    int32_t debug = 0;
};

}  // namespace plx
