// Engine selection on this processor and on emulated older ones: the
// selection tool runs natively and under qemu-x86_64 with processor models
// that lack AVX-512 (Haswell: AVX2 and FMA), AVX2 (SandyBridge), AVX
// (Nehalem) or SSE4.1 as well (core2duo). Where AVX runs, the default
// engine's values are checked against the scalar engine's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm_engine.h"
#include "base/cpuid.h"
#include "support/testsupport.h"

namespace plx {

namespace {

constexpr const char* kQemu = "/usr/bin/qemu-x86_64";

// The tool's output under an environment where `phmm` is unset, or set to
// phmm when given; cpu names a qemu processor model, empty runs natively.
std::string runSelectTool(const std::string& cpu, const char* phmm,
                          const std::vector<std::string>& names) {
    std::string command = "env -u phmm";
    if (phmm) command += " phmm=" + testsupport::quote(phmm);
    if (!cpu.empty()) command += std::string(" ") + kQemu + " -cpu " + cpu;
    command += " " + testsupport::quote(PHMM_SELECT_TOOL);
    for (const std::string& n : names) command += " " + testsupport::quote(n);
    return testsupport::checkedCapture(command + " 2>&1");
}

// Haswell without the features qemu's emulation lacks (it warns of each).
constexpr const char* kHaswell = "Haswell-noTSX,-pcid,-x2apic,-tsc-deadline,-invpcid";

TEST(PairHMMSelectTest, NativeProcessorPicksItsBestEngine) {
    const std::string out = runSelectTool("", nullptr, {"fhravx", "frhsse", "fhravx=fhr"});
    const std::string best = defaultPairHMMEngineName(cpuFeatures());
    EXPECT_EQ(out.substr(0, out.find('\n')), "default " + best);
    if (cpuFeatures().avx) {
        const char* strip[] = {"none", "avx2", "avx512"};
        EXPECT_EQ(out, std::string("default fhravx\nstrip ") +
                           strip[int(pairhmm_detail::hrStripPath())] +
                           "\nselect ok twin\nfhravx ok\nfrhsse ok\nfhravx=fhr agree\n");
    }
}

TEST(PairHMMSelectTest, OlderProcessorsUnderEmulation) {
    REQUIRE_TOOL(kQemu);
    struct Case {
        const char* cpu;
        const char* phmm;  // null: unset
        std::vector<std::string> names;
        const char* expected;
    };
    const Case cases[] = {
        // AVX2 and FMA without AVX-512: the AVX2 strips; the default engine
        // and its twin agree with their scalar ones.
        {kHaswell,
         nullptr,
         {"fhravx=fhr", "dhravx=dhr"},
         "default fhravx\nstrip avx2\nselect ok twin\nfhravx=fhr agree\ndhravx=dhr agree\n"},
        // AVX without AVX2: the 8-lane kernels alone.
        {"SandyBridge,-x2apic,-tsc-deadline",
         nullptr,
         {"fhravx=fhr"},
         "default fhravx\nstrip none\nselect ok twin\n"
         "fhravx=fhr agree\n"},
        // SSE4.1 without AVX: the read-major SSE engine; AVX refused.
        {"Nehalem",
         nullptr,
         {"fhravx", "dhravx", "frhsse", "fhrsse"},
         "default frhsse\nstrip none\nselect ok twin\n"
         "fhravx error AVX instructions are not supported\n"
         "dhravx error AVX instructions are not supported\n"
         "frhsse ok\nfhrsse ok\n"},
        {"Nehalem",
         "fhravx",
         {},
         "default frhsse\nstrip none\nselect error AVX instructions are not supported\n"},
        {"Nehalem", "drh", {}, "default frhsse\nstrip none\nselect ok no-twin\n"},
        {"Nehalem", "fhrsse", {}, "default frhsse\nstrip none\nselect ok twin\n"},
        // No SSE4.1: the scalar engine.
        {"core2duo",
         nullptr,
         {"frhsse", "drhsse", "frh"},
         "default frh\nstrip none\nselect ok twin\n"
         "frhsse error SSE4.1 instructions are not supported\n"
         "drhsse error SSE4.1 instructions are not supported\n"
         "frh ok\n"},
        {"core2duo",
         "frhsse",
         {},
         "default frh\nstrip none\nselect error SSE4.1 instructions are not supported\n"},
        {"core2duo",
         "",
         {},
         "default frh\nstrip none\nselect error Error: Unknown pair-HMM engine \"\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cpu) + " phmm=" + (c.phmm ? c.phmm : "(unset)"));
        EXPECT_EQ(runSelectTool(c.cpu, c.phmm, c.names), c.expected);
    }
}

}  // namespace

}  // namespace plx
