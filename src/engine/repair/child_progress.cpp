/*
 * Keeps a progress bar moving between real reports: tick() raises a simulated percentage one step
 * per interval while the last real one lies in the band, and a higher real report pulls it up.
 */
#include "repair/child_progress.hpp"

#include <algorithm>

namespace morcela::repair {

void SimulatedProgress::real(int pct, const std::string& detail) {
    real_ = pct;
    detail_ = detail;
    if (simulated_ && real_ > *simulated_) simulated_ = real_;
}

void SimulatedProgress::faces(long long count) {
    if (count > 0) faces_ = count;
}

double SimulatedProgress::interval() const {
    if (faces_ <= 0) return 10.0;
    // 1,300,000 faces give a step every 5 seconds.
    return std::clamp(static_cast<double>(faces_) / 260000.0, 2.0, 30.0);
}

// The first tick inside the band only starts the clock.
std::optional<int> SimulatedProgress::tick(double now) {
    if (real_ < BAND_LO || real_ >= BAND_HI) {
        simulated_.reset();
        last_step_.reset();
        return std::nullopt;
    }
    if (!simulated_) {
        simulated_ = std::min(real_ + 1, CEILING);
        last_step_ = now;
        return std::nullopt;
    }
    if (now - *last_step_ < interval() || *simulated_ >= CEILING) return std::nullopt;
    last_step_ = now;
    simulated_ = std::min(*simulated_ + 1, CEILING);
    return simulated_;
}

}  // namespace morcela::repair
