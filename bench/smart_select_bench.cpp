// The selection engine on one body, one JSON line:
//   smart_select_bench (--faces N | MODEL.stl) [--repeat R] [--debug]
//   smart_select_bench MODEL.stl --baseline       the floor: the file read and written once
//   smart_select_bench MODEL.stl --ingest-only R  only what opening the tool does: the file read,
//                                                 the view's mesh, R ingestions
//   smart_select_bench MODEL.stl --scan-only R    the file, one ingestion, then R whole scans,
//                                                 each building the crease data first
//   --digest with either: a digest of the first engine's arrays, or of every step's region (to
//   compare builds; slow, so not with the timings that count); --soup: the file read with three
//   points of its own per triangle, as an unsewn body is shown
// bench/smart_select_ratios.sh times these processes in turns.
// load_s: the STL loader reading the body's file (points merged); ingest_s: the engine built
// from the body as the view shows it after sewing (float points, shared), and ingest_soup_s from
// the unsewn soup; ratio = ingest_s / load_s.
// grow_10_s: one growth at 10 degrees from a face, its crease data ready, with the threshold pass
// of the new tolerance; autotune_s: a whole automatic tolerance search up to 10 degrees.
// fill_s, clean_s: Fill then Clean of a selected patch of 20,000 faces holding a 5,000-face pocket.
// tips_s: applying the staircase fixes Clean proposes on a jagged patch.
// Each timing is the best of R runs. One body per run, so that the peak memory is its own.
#include "bench_args.hpp"
#include "bench_clock.hpp"
#include "bench_io.hpp"
#include "bench_mesh.hpp"
#include "core/large_pages.hpp"
#include "core/log.hpp"
#include "geom/polydata.hpp"
#include "io/stl.hpp"
#include "smart_select/auto_tune.hpp"
#include "smart_select/border_tips.hpp"
#include "smart_select/clean.hpp"
#include "smart_select/fill.hpp"
#include "smart_select/selector_grow.hpp"
#include "smart_select/smart_selector.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

using namespace morcela;
using namespace morcela::smart_select;
using bench::peak_rss_mb;
using bench::seconds_since;
namespace fs = std::filesystem;

namespace {

// The first count faces a breadth-first search from seed reaches.
FaceSet first_faces(const SmartSelector& s, FaceId seed, std::size_t count) {
    std::vector<FaceId> order{seed};
    std::vector<std::uint8_t> seen(s.face_count(), 0);
    seen[std::size_t(seed)] = 1;
    for (std::size_t i = 0; i < order.size() && order.size() < count; ++i)
        for (FaceId g : s._adj->row(order[i]))
            if (!seen[std::size_t(g)] && order.size() < count) seen[std::size_t(g)] = 1, order.push_back(g);
    return FaceSet::from_unsorted(order);
}

// FNV-1a over the bytes of arrays: equal digests, equal engines (to compare two builds).
struct Digest {
    std::uint64_t h = 1469598103934665603ull;
    void add(const void* data, std::size_t bytes) {
        const auto* p = static_cast<const unsigned char*>(data);
        std::size_t i = 0;
        for (; i + 8 <= bytes; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            h = (h ^ word) * 1099511628211ull;
        }
        for (; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
    template <typename T> void add_all(const T* data, std::size_t count) { add(data, count * sizeof(T)); }
    std::string hex() const {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
        return text;
    }
};

// Everything the ingestion leaves on the engine that its operations read.
std::string engine_digest(const SmartSelector& s) {
    Digest d;
    d.add_all(s._pts.data(), std::size_t(s._pts.size()));
    d.add_all(s._faces.data(), std::size_t(s._faces.size()));
    d.add_all(s._cell_n.data(), std::size_t(s._cell_n.size()));
    d.add_all(s._centroids.data(), std::size_t(s._centroids.size()));
    d.add_all(s._vnorms.data(), std::size_t(s._vnorms.size()));
    if (s._pick_to_face) d.add_all(s._pick_to_face->data(), s._pick_to_face->size());
    if (s._flipped_mask) d.add_all(s._flipped_mask->data(), s._flipped_mask->size());
    d.add(&s._n_flipped_faces, sizeof s._n_flipped_faces);
    if (s._adj) {
        d.add_all(s._adj->offsets().data(), s._adj->offsets().size());
        d.add_all(s._adj->neighbours().data(), s._adj->neighbours().size());
    }
    if (s._twin_mask) d.add_all(s._twin_mask->data(), s._twin_mask->size());
    if (s._defect_nbrs) {
        d.add_all(s._defect_nbrs->faces().data(), s._defect_nbrs->faces().size());
        for (FaceId f : s._defect_nbrs->faces())
            if (const auto row = s._defect_nbrs->find(f)) d.add_all(row->data(), row->size());
    }
    if (s._point_bounds) d.add_all(s._point_bounds->data(), s._point_bounds->size());
    return d.hex();
}

// Page faults of this process so far that read nothing from disk: each one a fresh page (4 KiB,
// or 2 MiB on huge pages) cleared by the kernel.
long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// A face off the walls: the one nearest the middle of the box.
FaceId middle_face(const SmartSelector& s) {
    const auto& b = *s._point_bounds;
    const Eigen::Vector3d middle((b[0] + b[3]) / 2, (b[1] + b[4]) / 2, (b[2] + b[5]) / 2);
    FaceId seed = 0;
    double nearest = 1e300;
    for (Eigen::Index f = 0; f < s._centroids.rows(); ++f) {
        const double d = (Eigen::Vector3d(s._centroids.row(f)) - middle).squaredNorm();
        if (d < nearest) nearest = d, seed = FaceId(f);
    }
    return seed;
}

template <typename F> double best_of(int repeat, F&& run) {
    double best = 1e300;
    for (int r = 0; r < repeat; ++r) {
        const auto t = std::chrono::steady_clock::now();
        run();
        best = std::min(best, seconds_since(t));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    core::restart_with_large_pages(argv);  // as the program's own processes run
    long long faces = 1'000'000;
    int repeat = 3;
    int ingest_only = 0;  // only this many ingestions
    int scan_only = 0;    // only this many whole scans after one ingestion
    bool baseline = false;
    bool digests = false;  // with the two modes above: digests of the engine and the regions (slow)
    bool soup = false;     // with the two modes above: the file read with three points per triangle
    fs::path model;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--faces" && i + 1 < argc) faces = bench::parse_count(argv[++i], "--faces", 1, 100'000'000);
            else if (arg == "--debug") core::set_log_level(core::LogLevel::Debug);
            else if (arg == "--ingest-only" && i + 1 < argc) ingest_only = int(bench::parse_count(argv[++i], "--ingest-only", 1, 1000));
            else if (arg == "--scan-only" && i + 1 < argc) scan_only = int(bench::parse_count(argv[++i], "--scan-only", 1, 1000));
            else if (arg == "--baseline") baseline = true;
            else if (arg == "--digest") digests = true;
            else if (arg == "--soup") soup = true;
            else if (arg == "--repeat" && i + 1 < argc) repeat = int(bench::parse_count(argv[++i], "--repeat", 1, 100));
            else model = arg;
        }
        if (!core::get_logger("morcela.smart_select").enabled(core::LogLevel::Debug)) core::set_log_level(core::LogLevel::Warning);
        const fs::path file = model.empty() ? fs::temp_directory_path() / ("smart_select_bench_" + std::to_string(faces) + ".stl")
                                            : model;
        if (model.empty()) io::write_stl(file, bench::make_knot_mesh(faces));

        if (baseline) {
            const bench::ReadWrite floor =
                bench::read_and_write_stl(file, fs::temp_directory_path() / ("smart_select_bench_copy_" + std::to_string(::getpid()) + ".stl"));
            nlohmann::ordered_json line{{"model", file.string()},        {"faces", floor.triangles},
                                        {"read_s", floor.read_s},        {"write_s", floor.write_s},
                                        {"total_s", floor.total_s()},    {"peak_rss_mb", peak_rss_mb()}};
            std::cout << line.dump() << std::endl;
            if (model.empty()) fs::remove(file);
            return 0;
        }
        auto t_read = std::chrono::steady_clock::now();
        geom::IndexedMesh body = io::read_stl(file, soup ? io::StlPoints::PerTriangle : io::StlPoints::Shared);
        const double read_s = seconds_since(t_read);
        t_read = std::chrono::steady_clock::now();
        vtkSmartPointer<vtkPolyData> shown = geom::to_polydata(body, geom::PointPrecision::Float);
        const double shown_s = seconds_since(t_read);
        if (ingest_only > 0 || scan_only > 0) {
            body = {};
            std::vector<double> took, cpu;
            long first_faults = 0;
            std::string digest;
            std::unique_ptr<SmartSelector> engine;
            for (int r = 0; r < std::max(ingest_only, 1); ++r) {
                engine.reset();
                engine = std::make_unique<SmartSelector>();
                const auto t = std::chrono::steady_clock::now();
                const double c = bench::process_cpu_seconds();
                const long faults = minor_faults();
                engine->ingest_mesh(shown);
                took.push_back(seconds_since(t));
                cpu.push_back(bench::process_cpu_seconds() - c);
                if (r == 0) first_faults = minor_faults() - faults;
                if (r == 0 && digests) digest = engine_digest(*engine);
            }
            nlohmann::ordered_json line{{"model", file.string()},
                                        {"faces", engine->face_count()},
                                        {"read_s", read_s},
                                        {"shown_s", shown_s},
                                        {"ingest_s", bench::median(took)},
                                        {"ingest_first_s", took.front()},
                                        {"ingest_cpu_s", bench::median(cpu)},
                                        {"ingest_first_faults", first_faults}};
            if (digests) line["engine_digest"] = digest;
            if (scan_only > 0) {
                // Each scan starts without crease data, as the first Ctrl+click after an ingestion.
                engine->_seed = middle_face(*engine);
                std::vector<double> scans, scan_cpu;
                Digest regions;
                std::vector<std::size_t> sizes;
                std::vector<double> first_steps;  // each step of the first scan (the first with the crease data)
                for (int r = 0; r < scan_only; ++r) {
                    engine->drop_derived_caches();
                    engine->flat_tol_deg = FLAT_TOL_DEG;
                    AutoTuneCallbacks cb;
                    cb.clock = [t = 0.0]() mutable { return t += 0.001; };
                    Digest steps;
                    std::vector<std::size_t> step_sizes;
                    std::vector<double> step_s;
                    auto last = std::chrono::steady_clock::now();
                    cb.angle_done = [&](double, const FaceSet& region) {
                        step_s.push_back(seconds_since(last));
                        if (digests) steps.add_all(region.ids().data(), region.size());
                        step_sizes.push_back(region.size());
                        last = std::chrono::steady_clock::now();
                    };
                    const auto t = std::chrono::steady_clock::now();
                    last = t;
                    const double c = bench::process_cpu_seconds();
                    run_auto_tune(*engine, 10.0, nullptr, cb);
                    scans.push_back(seconds_since(t));
                    scan_cpu.push_back(bench::process_cpu_seconds() - c);
                    if (r == 0) regions = steps, sizes = step_sizes, first_steps = step_s;
                }
                line["scan_s"] = bench::median(scans);
                line["scan_cpu_s"] = bench::median(scan_cpu);
                line["scan_steps"] = sizes.size();
                line["scan_step_faces"] = sizes;
                line["scan_step_s"] = first_steps;
                if (digests) {
                    line["scan_digest"] = regions.hex();
                    // The crease data the scan built (angles and signs of every entry).
                    Digest creases;
                    if (engine->_edge_kinds && _ensure_edge_angles(*engine)) {
                        creases.add_all(engine->_edge_kinds->angles.data(), engine->_edge_kinds->angles.size());
                        creases.add_all(engine->_edge_kinds->signs.data(), engine->_edge_kinds->signs.size());
                        creases.add(&engine->_edge_kinds->asymmetric, sizeof(bool));
                    }
                    line["crease_digest"] = creases.hex();
                }
            }
            line["peak_rss_mb"] = peak_rss_mb();
            std::cout << line.dump() << std::endl;
            if (model.empty()) fs::remove(file);
            return 0;
        }
        std::unique_ptr<SmartSelector> engine;
        double ingest_soup_s = 0;
        {
            geom::IndexedMesh soup = io::read_stl(file, io::StlPoints::PerTriangle);
            const auto soup_shown = geom::to_polydata(soup, geom::PointPrecision::Float);
            soup = {};
            ingest_soup_s = best_of(repeat, [&] {
                engine = std::make_unique<SmartSelector>();
                engine->ingest_mesh(soup_shown);
            });
        }
        // The loader and the ingestion timed in turns, so that both meet the same machine.
        body = {};
        double ingest_s = 1e300, load_s = 1e300;
        std::vector<double> ratios;
        for (int r = 0; r < repeat; ++r) {
            auto t = std::chrono::steady_clock::now();
            body = io::read_stl(file);
            const double load = seconds_since(t);
            body = {};
            engine.reset();
            engine = std::make_unique<SmartSelector>();
            t = std::chrono::steady_clock::now();
            engine->ingest_mesh(shown);
            const double ingest = seconds_since(t);
            load_s = std::min(load_s, load), ingest_s = std::min(ingest_s, ingest);
            ratios.push_back(ingest / load);
        }
        const std::size_t n = engine->face_count();

        const FaceId seed = middle_face(*engine);

        const double kinds_s = best_of(1, [&] { _ensure_edge_kinds(*engine); });
        engine->_seed = seed;
        std::size_t grown = 0;
        const double grow_s = best_of(repeat, [&] {
            engine->flat_tol_deg = 9.5;
            _edge_kind_array(*engine);
            grown = compute_region_at_tolerance(*engine, 10.0).size();
        });
        AutoTuneResult tuned;
        const double autotune_s = best_of(repeat, [&] {
            engine->flat_tol_deg = FLAT_TOL_DEG;
            tuned = run_auto_tune(*engine, 10.0);
        });
        // The whole scan: every step let through (a clock that sees each growth take 1 ms), so
        // that all twenty growths run, each over the region of its tolerance.
        AutoTuneResult full;
        std::size_t full_steps = 0;
        const double autotune_full_s = best_of(repeat, [&] {
            engine->flat_tol_deg = FLAT_TOL_DEG;
            AutoTuneCallbacks cb;
            cb.clock = [t = 0.0]() mutable { return t += 0.001; };
            full_steps = 0;
            cb.angle_done = [&](double, const FaceSet&) { ++full_steps; };
            full = run_auto_tune(*engine, 10.0, nullptr, cb);
        });

        // A 5,000-face pocket is the inside of a ring-shaped selection of at least 5,000 faces:
        // Fill takes it, then gives it back as protected (net 0); one face less and it stays filled.
        const FaceSet patch = first_faces(*engine, seed, 20000);
        std::int64_t filled = 0, filled_smaller = 0;
        double fill_s = 1e300, clean_s = 1e300, fill_smaller_s = 1e300;
        for (std::size_t pocket_faces : {std::size_t(5000), std::size_t(4999)}) {
            const FaceSet ring = set_difference(patch, first_faces(*engine, seed, pocket_faces));
            for (int r = 0; r < repeat; ++r) {
                engine->_sel = ring;
                auto t = std::chrono::steady_clock::now();
                const std::int64_t added = do_fill(*engine);
                const double took = seconds_since(t);
                if (pocket_faces == 5000) {
                    filled = added, fill_s = std::min(fill_s, took);
                    t = std::chrono::steady_clock::now();
                    do_clean(*engine);
                    clean_s = std::min(clean_s, seconds_since(t));
                } else {
                    filled_smaller = added, fill_smaller_s = std::min(fill_smaller_s, took);
                }
            }
        }
        // Tip fixes: the faces within a ball around the seed (a jagged staircase border), cleaned,
        // then its teeth flipped.
        {
            const Eigen::Vector3d c = engine->_centroids.row(seed);
            std::vector<FaceId> ball;
            for (Eigen::Index f = 0; f < engine->_centroids.rows(); ++f)
                if ((Eigen::Vector3d(engine->_centroids.row(f)) - c).norm() < 6.0) ball.push_back(FaceId(f));
            engine->_sel = FaceSet::from_unsorted(ball);
        }
        do_clean(*engine);
        const std::size_t fixes = engine->_debug_tip_fixes.size();
        const double tips_s = best_of(1, [&] { apply_tip_fixes(*engine); });

        nlohmann::ordered_json line{{"model", model.empty() ? "knot" : model.string()},
                                    {"faces", n},
                                    {"load_s", load_s},
                                    {"ingest_s", ingest_s},
                                    {"ratio", ingest_s / load_s},
                                    {"ratio_median", bench::median(ratios)},
                                    {"ingest_soup_s", ingest_soup_s},
                                    {"edge_kinds_s", kinds_s},
                                    {"grow_10_s", grow_s},
                                    {"grown_faces", grown},
                                    {"autotune_s", autotune_s},
                                    {"autotune_angle", tuned.best_angle},
                                    {"autotune_faces", tuned.best_region.size()},
                                    {"autotune_full_s", autotune_full_s},
                                    {"autotune_full_steps", full_steps},
                                    {"autotune_full_faces", full.best_region.size()},
                                    {"fill_s", fill_s},
                                    {"fill_faces", filled},
                                    {"fill_4999_s", fill_smaller_s},
                                    {"fill_4999_faces", filled_smaller},
                                    {"clean_s", clean_s},
                                    {"tip_selection", engine->_sel.size()},
                                    {"tip_fixes", fixes},
                                    {"tips_s", tips_s},
                                    {"peak_rss_mb", peak_rss_mb()},
                                    {"mb_per_million_faces", double(peak_rss_mb()) / (double(n) / 1e6)}};
        std::cout << line.dump() << std::endl;
        if (model.empty()) fs::remove(file);
    } catch (const std::exception& e) {
        std::cerr << "smart_select_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
