#pragma once

// Version labels as the program and its update service write them ("1.5.0", "1.5.0 Linux - b8",
// "1.3.0-RC2", "1.5.0b7d") and their ordering: beta < release candidate < release.

#include <string_view>
#include <vector>

namespace morcela::support {

struct VersionLabel {
    std::vector<long long> numbers;
    int rank = 2;          // 0 beta, 1 release candidate, 2 release
    long long pre = 0;     // pre-release number x 100 + sub-release letter (a = 1)
};

VersionLabel parse_version_label(std::string_view label);
// 1 when candidate is newer than current, -1 older, 0 equal (also when either has no number).
int compare_version_labels(std::string_view candidate, std::string_view current);

}  // namespace morcela::support
