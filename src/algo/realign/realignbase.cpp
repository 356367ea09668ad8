// The realigner's debug mask and base code table.
#include "algo/realign/realignbase.h"

#include <array>
#include <stdexcept>

#include "base/errorformat.h"
#include "base/parse.h"
#include "base/settings.h"

namespace plx::realign {

// Turns the dbglevel setting into the mask that gates the realigner's traces, and fills the lookup
// table from base letter to code once, before use.
int32_t dbglevel = 0;

bool loadDebugLevel() {
    const char* text = settingValue(Setting::kDbglevel);
    if (!text) {
        dbglevel = 0;
        return false;
    }
    int32_t value = 0;
    // The global is assigned after the parse has succeeded, so a bad value throws with the
    // previous mask still in place.
    if (parseInt(text, &value) != 0)
        PLX_THROW(std::invalid_argument, "dbglevel: %s is not a number\n", text);
    dbglevel = value;
    return true;
}

static constexpr std::array<uint8_t, 256> makeBaseCode() {
    std::array<uint8_t, 256> table{};
    for (auto& code : table) code = 4;
    table['A'] = 0;
    table['C'] = 1;
    table['G'] = 2;
    table['T'] = 3;
    return table;
}

const std::array<uint8_t, 256> baseCode = makeBaseCode();

}  // namespace plx::realign
