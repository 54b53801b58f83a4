#pragma once

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

// The --check-modules self-check: loads every component the program needs, looks
// at its data folders, prints what is missing. Runs before any Qt application exists.
namespace morcela::bootstrap {

struct Component {
    std::string name;
    std::string package;         // Debian package named in the missing-line
    std::function<void()> load;  // throws when the component is missing or broken
};

// The program's required components, in the order they are checked.
std::vector<Component> required_components();

// themes, locale and resources in the program's data folder.
std::vector<std::filesystem::path> resource_dirs();

// Runs the self-check, writes its report to out; 0 when complete, 1 otherwise.
int run_selfcheck(std::ostream& out = std::cout);
int run_selfcheck(std::ostream& out, const std::vector<Component>& components,
                  const std::vector<std::filesystem::path>& dirs);

}  // namespace morcela::bootstrap
