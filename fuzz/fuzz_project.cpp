// Any bytes read as a project file: its members or InputError, nothing else. What is read can
// always be written back as JSON text (the parser admits only valid UTF-8, and a client too
// deep is dropped), and its paths are kept inside a Workzone.
#include "core/error.hpp"
#include "core/json_io.hpp"
#include "core/project_file.hpp"
#include "planning/planes.hpp"

#include "fuzz_input.hpp"

#include <string>
#include <vector>

namespace {

const std::filesystem::path& workzone() {
    static const std::filesystem::path dir = [] {
        auto path = std::filesystem::temp_directory_path() / ("morcela_fuzz_" + std::to_string(::getpid()) + "_wz");
        std::filesystem::create_directories(path / "sub");
        return path;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& path = morcela::fuzz::input_file(data, size, ".mcl");
    morcela::core::ProjectData project;
    try {
        project = morcela::core::read_project_file(path);
    } catch (const morcela::InputError&) {
        return 0;
    }
    morcela::core::dump_json_text(morcela::core::project_to_json(project));
    // The planes are checked before any grid is built from them.
    std::vector<morcela::planning::GridPlane> planes;
    for (const auto& plane : project.planes) planes.push_back({plane.normal, plane.position});
    const morcela::planning::Vec3 sizes{double(project.size[0]), double(project.size[1]), double(project.size[2])};
    if (!morcela::planning::grid_config_problem(planes, sizes) && planes.size() <= 64)
        morcela::planning::generate_grid_cubes(planes, sizes);
    morcela::core::resolve_in_workzone(workzone(), project.stl_path);
    if (project.tenon_template.custom_path)
        morcela::core::resolve_in_workzone(workzone(), *project.tenon_template.custom_path);
    return 0;
}
