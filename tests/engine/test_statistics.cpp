/*
 * Checks the median over a table: unsorted input is accepted, an empty list gives 0, and 4, 1, 3,
 * 2 averages 2 and 3.
 */
#include "core/statistics.hpp"

#include <gtest/gtest.h>

#include <vector>

TEST(Statistics, Median) {
    struct Case {
        std::vector<double> values;
        double median;
    };
    for (const Case& c : {Case{{}, 0.0}, Case{{3.0}, 3.0}, Case{{5.0, 1.0, 3.0}, 3.0}, Case{{4.0, 1.0, 3.0, 2.0}, 2.5},
                          Case{{-1.0, 7.0}, 3.0}, Case{{2.0, 2.0, 9.0, -4.0, 2.0}, 2.0}})
        EXPECT_EQ(morcela::core::median(c.values), c.median) << c.values.size() << " values";
}
