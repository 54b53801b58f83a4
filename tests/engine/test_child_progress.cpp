// The repair bar between the child's reports: steps inside the 25-80 band only.
#include "repair/child_progress.hpp"

#include <gtest/gtest.h>

namespace morcela::repair {
namespace {

// The report of 60 replaces the simulated 30, and the next step counts on from it to 61 while the
// reported text stays.
TEST(SimulatedProgress, RealReportOvertakesTheSimulatedValue) {
    SimulatedProgress bar;
    bar.real(25, "Repairing mesh");
    EXPECT_FALSE(bar.tick(0.0));  // entering the band: 26, without a report
    double t = 0.0;
    std::optional<int> step;
    while (!(step && *step == 30)) step = bar.tick(t += 10.0);
    bar.real(60, "Repairing piece 2/3");
    EXPECT_EQ(bar.value(), 60);
    EXPECT_EQ(bar.tick(t += 10.0), 61);
    EXPECT_EQ(bar.detail(), "Repairing piece 2/3");
}

TEST(SimulatedProgress, StaysInsideTheBand) {
    SimulatedProgress bar;
    bar.real(10, "Loaded");
    EXPECT_FALSE(bar.tick(100.0));
    bar.real(77, "Repairing piece 9/9");
    double t = 0.0;
    // This first tick enters the band, so the ticks ten seconds apart in the loop are counted from
    // time 0.
    bar.tick(t);
    int highest = 0;
    for (int i = 0; i < 20; ++i)
        if (auto step = bar.tick(t += 10.0)) highest = std::max(highest, *step);
    // From 77 the steps may reach 79 but not 80, which only a real report brings.
    EXPECT_EQ(highest, 79);
    bar.real(80, "finished");
    EXPECT_FALSE(bar.tick(t += 10.0));
    EXPECT_FALSE(bar.value());
}

// A count of 0 gives 10 seconds, more than the 2 seconds for 100,000 faces, so it is not treated
// as a tiny mesh.
TEST(SimulatedProgress, IntervalFollowsTheFaceCount) {
    const struct {
        long long faces;
        double seconds;
    } cases[] = {{0, 10.0}, {100000, 2.0}, {2600000, 10.0}, {100000000, 30.0}};
    for (const auto& c : cases) {
        SimulatedProgress bar;
        bar.faces(c.faces);
        EXPECT_DOUBLE_EQ(bar.interval(), c.seconds) << c.faces;
    }
}

}  // namespace
}  // namespace morcela::repair
