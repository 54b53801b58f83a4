// The live section line of the plane cut during a gizmo drag: one drag step is one cutter and
// stripper update of the body's world copy with the plane moved. Prints one JSON line with the
// median and the worst step on a big mesh.
//
//   section_line_bench [--triangles N] [--steps N]

#include "bench_mesh.hpp"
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

    std::vector<double> ms;
    vtkIdType points = 0;
    for (int s = 0; s <= steps; ++s) {
        // A drag: the plane slides through the middle half of the body and tilts a little.
        const double t = 0.25 + 0.5 * s / steps;
        plane->SetOrigin((b[0] + b[1]) / 2, (b[2] + b[3]) / 2, b[4] + t * (b[5] - b[4]));
        plane->SetNormal(0.1 * std::sin(s), 0.0, 1.0);
        const auto start = Clock::now();
        stripper->Update();
        const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (s > 0) ms.push_back(elapsed);  // the first pass also builds the cutter's structures
        points = std::max(points, stripper->GetOutput()->GetNumberOfPoints());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("{\"triangles\": %lld, \"steps\": %d, \"median_ms\": %.2f, \"max_ms\": %.2f, \"section_points\": %lld}\n",
                static_cast<long long>(body->GetNumberOfCells()), steps, ms[ms.size() / 2], ms.back(),
                static_cast<long long>(points));
    return 0;
}
