/*
 * Checks that the settings table is consistent and that values are looked up in the environment at
 * each call, not remembered from an earlier one.
 */
#include "base/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>

namespace plx {

namespace {

TEST(Settings, EveryRowIsNamedOnceAndDocumented) {
    std::set<std::string> names;
    for (const SettingSpec& spec : allSettings()) {
        // Comparing addresses shows that the lookup returns the table's own row, not a copy or
        // another row.
        EXPECT_EQ(&settingSpec(spec.id), &spec);
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
        EXPECT_NE(std::string(spec.defaultValue), "");
        EXPECT_NE(std::string(spec.meaning), "");
    }
}

TEST(Settings, ValuesComeFromTheEnvironmentWhenRead) {
    ::unsetenv("PLENARIX_JOB_TAG");
    EXPECT_EQ(settingValue(Setting::kPlenarixJobTag), nullptr);
    EXPECT_FALSE(settingIsSet(Setting::kPlenarixJobTag));
    ::setenv("PLENARIX_JOB_TAG", "", 1);
    // A variable set to empty text still counts as set.
    EXPECT_TRUE(settingIsSet(Setting::kPlenarixJobTag));
    ::setenv("PLENARIX_JOB_TAG", "nightly", 1);
    EXPECT_STREQ(settingValue(Setting::kPlenarixJobTag), "nightly");
    ::unsetenv("PLENARIX_JOB_TAG");
}

}  // namespace

}  // namespace plx
