#pragma once

// What an extraction says of its outputs is true: every output the judge faults is named in the
// warnings, and a crossing the judge reports is one an independent check finds in the output.

#include "extract/output_check.hpp"
#include "geom/point_merge.hpp"
#include "self_intersections.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace morcela::test {

inline void expect_verdicts_true(const std::vector<extract::OutputVerdict>& verdicts,
                                 const std::vector<geom::IndexedMesh>& outputs, const std::vector<std::string>& warnings) {
    ASSERT_EQ(verdicts.size(), outputs.size());
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        const auto& v = verdicts[i];
        const bool named = std::any_of(warnings.begin(), warnings.end(),
                                       [&](const std::string& w) { return w.rfind(v.file + ": ", 0) == 0; });
        EXPECT_EQ(named, !extract::output_sound(v)) << v.file << ": " << extract::output_problems(v);
        if (v.report.crossing_pairs > 0) {
            EXPECT_GT(self_intersections(geom::weld_identical_points(outputs[i])), 0u) << v.file << ": " << v.report.problems();
        }
    }
}

}  // namespace morcela::test
