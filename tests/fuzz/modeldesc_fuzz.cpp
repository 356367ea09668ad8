// Fuzz entry point: a variant model description (the JSON a sealed model
// file holds, with its forests as YAML text) built into a TNModel over a
// header of numeric fields, then records of both classes scored with it.
// Refusals are exceptions.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "algo/varmodel/modelfeatures.h"
#include "algo/varmodel/tnmodel.h"
#include "fuzzsupport.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"

namespace {

const plx::VCFHeader& header() {
    static const plx::VCFHeader h = [] {
        plx::VCFHeader made;
        made.addInfo("TLOD", "1", "Float", "\"t\"");
        made.addInfo("NLOD", "1", "Float", "\"n\"");
        made.addInfo("DP", "1", "Integer", "\"d\"");
        made.addInfo("AF", "A", "Float", "\"a\"");
        made.addFormat("AD", "R", "Integer", "\"a\"");
        made.addFormat("GT", "1", "String", "\"g\"");
        made.addSample("TUMOR");
        made.addSample("NORMAL");
        return made;
    }();
    return h;
}

const char* const kLines[] = {
    "chr1\t100\t.\tA\tG\t50\tPASS\tTLOD=12.5;NLOD=4;DP=30;AF=0.3\tGT:AD\t0/1:20,9\t0/0:30,0",
    "chr1\t200\t.\tAT\tA\t.\t.\tTLOD=3;DP=8\tGT:AD\t0/1:5,3\t0/0:",
    "chr1\t300\t.\tC\tT,G\t7\tLowQual\t.",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return -1;
    static const std::vector<plx::ModelSource> sources{plx::ModelSource{&header()}};
    plx::TNModel model(&sources);
    try {
        model.buildFromDescription(std::string(plx::fuzz::asText(data, size)));
    } catch (const std::exception&) {
        return 0;
    }
    plx::TNModel::Scratch scratch;
    for (const char* text : kLines) {
        std::string line = text;
        plx::VCFRecordView view;
        if (plx::parseVcfLine(view, line.data()) != 0) continue;
        plx::VCFRecord out;
        model.predict(view, out, scratch);
    }
    return 0;
}
