#pragma once

// The bar of a repair child: its real reports, and the steps the parent adds on its own while
// a large piece is repaired in silence (between 25 and 80 %).

#include <optional>
#include <string>

namespace morcela::repair {

class SimulatedProgress {
public:
    static constexpr int BAND_LO = 25;
    static constexpr int BAND_HI = 80;
    static constexpr int CEILING = 79;

    // A real report (pct, detail).
    void real(int pct, const std::string& detail);
    // The input triangle count, when the child announces it (0 ignored).
    void faces(long long count);
    // At now (seconds): the simulated value to show, when a step is due.
    std::optional<int> tick(double now);

    // Seconds between simulated steps: 10, or faces / 260000 within [2, 30] when known.
    double interval() const;
    const std::string& detail() const { return detail_; }
    std::optional<int> value() const { return simulated_; }

private:
    int real_ = -1;
    std::string detail_;
    long long faces_ = 0;
    std::optional<int> simulated_;
    std::optional<double> last_step_;
};

}  // namespace morcela::repair
