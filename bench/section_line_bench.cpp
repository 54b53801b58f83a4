// The live section line of the plane cut during a gizmo drag, one drag step with the plane moved:
// the block index of the window (built once per body) against a cutter and stripper pass over
// the whole body. Prints one JSON line with the median and the worst step of each and the
// index's build time on a big mesh.
//
//   section_line_bench [--triangles N] [--steps N]

#include "bench_mesh.hpp"
#include "cut_by_plane/section_line.hpp"
#include "geom/polydata.hpp"

#include <vtkCutter.h>
#include <vtkPlane.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>
#include <vtkStripper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace morcela;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    long long triangles = 5'000'000;
    int steps = 40;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const long long value = std::atoll(argv[i + 1]);
        if (arg == "--triangles" && value >= 100) triangles = value;
        else if (arg == "--steps" && value >= 1 && value <= 10000) steps = int(value);
        else {
            std::fprintf(stderr, "usage: section_line_bench [--triangles N>=100] [--steps 1..10000]\n");
            return 2;
        }
    }
    const auto body = geom::to_polydata(bench::make_knot_mesh(triangles));
    double b[6];
    body->GetBounds(b);
    auto plane = vtkSmartPointer<vtkPlane>::New();
    auto cutter = vtkSmartPointer<vtkCutter>::New();
    cutter->SetCutFunction(plane);
    cutter->SetInputData(body);
    auto stripper = vtkSmartPointer<vtkStripper>::New();
    stripper->SetInputConnection(cutter->GetOutputPort());
    stripper->JoinContiguousSegmentsOn();

    const auto place = [&](int s, double origin[3], double normal[3]) {
        // A drag: the plane slides through the middle half of the body and tilts a little.
        const double t = 0.25 + 0.5 * s / steps;
        origin[0] = (b[0] + b[1]) / 2;
        origin[1] = (b[2] + b[3]) / 2;
        origin[2] = b[4] + t * (b[5] - b[4]);
        normal[0] = 0.1 * std::sin(s);
        normal[1] = 0.0;
        normal[2] = 1.0;
    };
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };

    std::vector<double> cutter_ms;
    vtkIdType cutter_points = 0;
    for (int s = 0; s <= steps; ++s) {
        double o[3], n[3];
        place(s, o, n);
        plane->SetOrigin(o);
        plane->SetNormal(n);
        const auto start = Clock::now();
        stripper->Update();
        const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (s > 0) cutter_ms.push_back(elapsed);  // the first pass also builds the cutter's structures
        cutter_points = std::max(cutter_points, stripper->GetOutput()->GetNumberOfPoints());
    }

    const auto build_start = Clock::now();
    const cut_by_plane::SectionLineIndex index(body);
    const double build_ms = std::chrono::duration<double, std::milli>(Clock::now() - build_start).count();
    auto line = vtkSmartPointer<vtkPolyData>::New();
    std::vector<double> index_ms;
    std::size_t tested = 0;
    vtkIdType index_segments = 0;
    for (int s = 1; s <= steps; ++s) {
        double o[3], n[3];
        place(s, o, n);
        const auto start = Clock::now();
        tested = std::max(tested, index.section({o[0], o[1], o[2]}, {n[0], n[1], n[2]}, line));
        index_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        index_segments = std::max(index_segments, line->GetNumberOfLines());
    }
    std::printf("{\"triangles\": %lld, \"steps\": %d, \"cutter_median_ms\": %.2f, \"cutter_max_ms\": %.2f, "
                "\"cutter_section_points\": %lld, \"index_build_ms\": %.1f, \"index_blocks\": %zu, "
                "\"index_median_ms\": %.3f, \"index_max_ms\": %.3f, \"index_max_tested\": %zu, "
                "\"index_max_segments\": %lld}\n",
                static_cast<long long>(body->GetNumberOfCells()), steps, median(cutter_ms),
                *std::max_element(cutter_ms.begin(), cutter_ms.end()), static_cast<long long>(cutter_points), build_ms,
                index.block_count(), median(index_ms), *std::max_element(index_ms.begin(), index_ms.end()), tested,
                static_cast<long long>(index_segments));
    return 0;
}
