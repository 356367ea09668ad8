// The recalibration VCF (one record per scored site with the site's alleles,
// with its index) and the plot file of the model scores.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/contig.h"

namespace plx {

struct Datum;
class VCFHeader;

struct RecalFileInfo {
    std::string algoName;     // prefix of the writer's messages, header section
    std::string path;         // .gz: BGZF + .tbi, else text + .idx
    std::string referencePath;
    std::string commandLine;  // carries its own double quotes
    const std::vector<Contig>* contigs = nullptr;  // reference order
    std::vector<std::string> annotations;              // final order
};

void addRecalInfoDefinitions(VCFHeader& header);
const char* guessAssembly(const char* referencePath);
// `sites` are VariantDatum objects, written in list order.
void writeRecalFile(const RecalFileInfo& info, const std::vector<Datum*>& sites);

struct PlotFileInfo {
    std::string algoName;
    std::string path;
    std::string varTypeText;
    std::vector<std::string> annotations;  // final order
    double maxMq = 0.0;                    // > 0: an "MQ" column is "logit_MQ"
    double badLodThresh = -5.0;
    int steps = 60;                        // plot_simu_steps
    // Scores the grid: good model with contrastive false, then bad model with
    // contrastive true.
    std::function<void(std::vector<Datum*>&)> scoreGrid;
    // Maps normalised values back to input units.
    std::function<void(const std::vector<Datum*>&)> denormalize;
};

// `sample` are VariantDatum objects (normalised); their x is mapped back to
// input units.
void writePlotFile(const PlotFileInfo& info, const std::vector<Datum*>& sample);

}  // namespace plx
