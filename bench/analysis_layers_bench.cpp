// The analysis display's layers on a large result: building the line layers of hundreds of
// thousands of segments (holes, non-manifold edges, crossings with their midpoints), the face
// layers and the merged bodies, then adding them to a shown view and drawing the first frame.
// Run under xvfb-run -a. One JSON line.
//
//   analysis_layers_bench [--segments N] [--faces N] [--bodies N] [--runs N]

#include "bench_clock.hpp"
#include "analyse/analysis_result.hpp"
#include "bench_mesh.hpp"
#include "tools/analysis/analysis_layers.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSurfaceFormat>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace morcela;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// strtoll stops at the first character it can't use, so anything left over, as in "12x", is
// refused. A number too large for the type comes back as the largest long long, which the range
// check then rejects.
long long parse_count(const char* text, long long min, long long max) {
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (!end || *end != '\0' || value < min || value > max)
        throw std::invalid_argument(std::string("expected a whole number from ") + std::to_string(min) + " to " +
                                    std::to_string(max) + ", not \"" + text + "\"");
    return value;
}

using bench::median;

// Short segments along a helix, chained end to end in loops of 40.
analyse::SegmentArray helix_segments(long long n, double radius, double phase) {
    // One row per segment: the start point in the first three columns, the end point in the last
    // three.
    analyse::SegmentArray s(n, 6);
    for (long long i = 0; i < n; ++i) {
        // Segment 45 is number 5 of loop 1. A count that isn't a multiple of 40 leaves the last
        // loop open.
        const long long loop = i / 40, k = i % 40;
        const auto at = [&](long long j) {
            // j % 40 brings point 40 back to point 0, so a loop's last segment ends where its
            // first began. With the factor 50 below, one step of j turns 0.0157 rad, about 1.57
            // units at radius 100, and a whole loop spreads over roughly a tenth of a turn.
            const double t = phase + 0.01 * double(loop) + 2.0 * M_PI * double(j % 40) / 40.0 * 0.002;
            return Eigen::RowVector3d(radius * std::cos(t * 50.0), radius * std::sin(t * 50.0), 0.05 * double(loop));
        };
        s.row(i) << at(k), at(k + 1);
    }
    return s;
}

// Copies the mesh into a component, moved along x by the shift and with its face indices widened
// to 64 bits.
analyse::MeshComponent component_of(const geom::IndexedMesh& mesh, double shift) {
    analyse::MeshComponent c;
    c.vertices = mesh.V.rowwise() + Eigen::RowVector3d(shift, 0, 0);
    c.faces = mesh.F.cast<std::int64_t>();
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    long long segments = 500'000, faces = 200'000, bodies = 50, runs = 5;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Options come in pairs, so a missing value is reported before the name is looked at;
            // the ++i below then steps over the value.
            if (i + 1 >= argc) throw std::invalid_argument("missing value after " + arg);
            const char* value = argv[++i];
            if (arg == "--segments") segments = parse_count(value, 1, 50'000'000);
            else if (arg == "--faces") faces = parse_count(value, 100, 50'000'000);
            else if (arg == "--bodies") bodies = parse_count(value, 1, 100'000);
            else if (arg == "--runs") runs = parse_count(value, 1, 1000);
            else throw std::invalid_argument("unknown option " + arg);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "analysis_layers_bench: %s\n", e.what());
        return 2;
    }

    // The result: holes and non-manifold edges of `segments` each, 5000 crossings, a face layer
    // of `faces` faces, and `bodies` bodies of a knot each.
    analyse::AnalysisResult r;
    // The three line layers use different radii and phases, so they don't lie on top of each
    // other.
    r.open_edges = helix_segments(segments, 100.0, 0.0);
    r.non_manifold_edges = helix_segments(segments, 90.0, 1.0);
    r.self_intersection_segments = helix_segments(5000, 80.0, 2.0);
    const auto layer_mesh = bench::make_knot_mesh(faces);
    r.foldover_faces = component_of(layer_mesh, 0.0);
    // The bodies share the face budget, with a floor of 100 faces per body: 200,000 faces over 50
    // bodies ask for 4,000 each, while 1,000 faces over 50 bodies still ask for 100 each.
    const auto body = bench::make_knot_mesh(std::max<long long>(100, faces / bodies));
    for (long long b = 0; b < bodies; ++b) r.components.push_back(component_of(body, 200.0 * double(b)));
    // Counted from the built meshes, because the floor above and the generator's rounding can make
    // the total differ from the request.
    long long body_faces = 0;
    for (const auto& c : r.components) body_faces += c.faces.rows();

    std::vector<double> layers_ms, bodies_ms;
    // Both outlive the timing loop: the layers and the scene of the last run are the ones drawn
    // further down.
    std::vector<std::pair<std::string, vtkSmartPointer<vtkActor>>> layers;
    tools::BodiesScene scene;
    for (long long i = 0; i < runs; ++i) {
        auto start = Clock::now();
        layers = tools::build_defect_layers(r);
        layers_ms.push_back(ms_since(start));
        start = Clock::now();
        scene = tools::build_bodies_scene(r.components);
        bodies_ms.push_back(ms_since(start));
    }
    // One line layer alone, the case the display must handle without freezing.
    std::vector<double> one_line_ms;
    // The actor is released at the end of the pass, after its time has been taken, so the figure
    // holds the building alone.
    for (long long i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        auto actor = tools::_segments_actor(r.open_edges, "red", 4.0);
        one_line_ms.push_back(ms_since(start));
    }

    // Set before the application and the view exist, so that the view's OpenGL context is created
    // with this format.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    // Qt is told of one argument, the program name, so it doesn't parse the benchmark's own
    // options. QApplication keeps a reference to this variable, which must therefore outlive it.
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    view::VtkView v;
    v.resize(1280, 800);
    view::Plotter plotter(&v);
    v.show();
    QElapsedTimer waited;
    // Showing the widget doesn't make its context ready at once. Events are processed in slices of
    // up to 50 ms until the view is valid or ten seconds have passed.
    waited.start();
    while (!v.isValid() && waited.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    nlohmann::ordered_json line;
    line["segments_per_line_layer"] = segments;
    line["line_layers"] = 2;
    line["crossings"] = 5000;
    line["face_layer_faces"] = faces;
    line["bodies"] = bodies;
    line["body_faces"] = body_faces;
    line["one_line_layer_ms"] = median(one_line_ms);
    line["defect_layers_ms"] = median(layers_ms);
    line["bodies_ms"] = median(bodies_ms);
    if (v.isValid()) {
        plotter.show();
        // The clock covers adding the actors, placing the camera and the first frame, so work put
        // off until the first draw is counted here.
        auto start = Clock::now();
        plotter.add_actor(scene.actor, "bodies");
        int k = 0;
        // The running number gives each layer a name of its own: layer_0, layer_1 and so on.
        for (const auto& [key, actor] : layers) plotter.add_actor(actor, "layer_" + std::to_string(k++));
        plotter.reset_camera();
        plotter.render_now();
        v.makeCurrent();
        // glFinish blocks until the queued drawing is done; without it the clock could stop while
        // the GPU is still working. The context has to be made current first.
        v.context()->functions()->glFinish();
        line["add_and_first_frame_ms"] = ms_since(start);
        // The same scene drawn again with nothing added, to set the cost of a repeated frame
        // against the first.
        start = Clock::now();
        plotter.render_now();
        v.makeCurrent();
        v.context()->functions()->glFinish();
        line["next_frame_ms"] = ms_since(start);
    } else {
        // Without a valid view the build times are still printed; the first frame is null and
        // next_frame_ms is left out.
        line["add_and_first_frame_ms"] = nullptr;  // no display
    }
    std::cout << line.dump() << std::endl;
    return 0;
}
