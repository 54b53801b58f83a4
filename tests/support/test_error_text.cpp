#include "support/error_text.hpp"

#include <gtest/gtest.h>

using namespace morcela;

TEST(ErrorText, EngineFailuresAreFilledThroughTheCatalogue) {
    const core::TextError error("paint", core::text_key("paint", "rebuild_table: provenance outside the table ({largest} >= {count})"),
                                {{"largest", 40LL}, {"count", 32LL}});
    EXPECT_STREQ(error.what(), "rebuild_table: provenance outside the table (40 >= 32)");
    // Without a catalogue the English key comes back, filled the same way.
    EXPECT_EQ(support::translate_error(error), "rebuild_table: provenance outside the table (40 >= 32)");
}
