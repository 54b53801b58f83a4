// Opening a model in the shown main window (run under xvfb-run -a without a display): the
// file's plain read, open to first frame, the background sewing, the Save As that places the
// body and writes the sewn cache, and the reopening from the cache. One model per run, so
// the peak memory is this model's. Prints one JSON line.
//
//   open_bench MODEL.stl [--workdir DIR]
// The model must be at least 10 mm large (a smaller one would ask the unit question).
//   open_bench PACKAGE.3mf [--workdir DIR]
// File > Open of a 3MF package copied into DIR, every question answered yes, to the sewn body:
// the line tells whether it opened and the peak memory.

#include "bench_clock.hpp"
#include "controllers/io.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/paint_display.hpp"
#include "controllers/projects.hpp"
#include "core/large_pages.hpp"
#include "io/sew_cache.hpp"
#include "io/three_mf.hpp"
#include "threemf/import_memory.hpp"
#include "ui/main_window.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QSurfaceFormat>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace morcela;
using bench::peak_rss_mb;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double read_floor(const fs::path& model) {
    const auto start = Clock::now();
    std::ifstream in(model, std::ios::binary);
    std::vector<char> bytes(fs::file_size(model));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return seconds_since(start);
}

// Resident and peak memory now (MB), from /proc.
std::pair<long, long> rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    long rss = 0, hwm = 0;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6)) / 1024;
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6)) / 1024;
    }
    return {rss, hwm};
}

// Turns the event loop until done(); a time-out is an error, never a figure.
void spin_until(const std::function<bool()>& done, const char* what, double limit_s = 600.0) {
    const auto start = Clock::now();
    while (!done()) {
        if (seconds_since(start) > limit_s) throw std::runtime_error(std::string("timed out: ") + what);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// The load (read off the GUI thread, scene built) and the first frame drawn; the memory
// resident after the load, before the renderer's buffers.
struct Opened {
    double load_s, first_frame_s;
    long rss_after_load_mb;
};
Opened open_to_first_frame(ui::MainWindow& win, const fs::path& model) {
    const auto start = Clock::now();
    if (!controllers::load_stl_from_path(win, model, false, false)) throw std::runtime_error("load failed");
    const double loaded = seconds_since(start);
    const long rss = rss_mb().first;
    win.plt->render_now();
    return {loaded, seconds_since(start), rss};
}

// File > Open of a package: every question (the big-file guard, the size) answered yes, the
// refusal message, when one comes, read and closed; done once the body is sewn and its paint
// shown.
nlohmann::ordered_json open_package(ui::MainWindow& win, const fs::path& package, const fs::path& workdir) {
    nlohmann::ordered_json out;
    const fs::path copy = workdir / package.filename();
    fs::copy_file(package, copy, fs::copy_options::overwrite_existing);
    std::string said;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&said] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || qobject_cast<QProgressDialog*>(modal)) return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            said += box->text().toStdString() + "\n";
            if (QAbstractButton* yes = box->button(QMessageBox::Yes)) yes->click();
            else box->accept();
        } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->accept();
        }
    });
    answer.start(50);
    const auto start = Clock::now();
    const bool opened = controllers::open_path(win, copy, false);
    spin_until([&] { return !controllers::sew_busy(win) && !controllers::fine_busy(win); }, "sewing and paint display",
               1800.0);
    answer.stop();
    io::PackageCensus census;
    io::estimate_3mf_dims(copy, {}, nullptr, std::nullopt, &census);
    const threemf::ImportNeed need = threemf::import_need(
        census, census.stored.paint_bytes > 0 ? threemf::ImportOutput::PaintTable : threemf::ImportOutput::Soup, true);
    out["package"] = package.filename().string();
    out["opened"] = opened;
    out["triangles"] = opened ? win.n_cells : 0;
    out["open_s"] = seconds_since(start);
    out["messages"] = said;
    out["need_conversion_mb"] = need.conversion >> 20;
    out["need_opening_mb"] = need.opening >> 20;
    out["peak_rss_mb"] = peak_rss_mb();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    core::restart_with_large_pages(argv);  // as the program's GUI process runs (the watchdog asks for it)
    fs::path model, workdir = fs::temp_directory_path() / "morcela_open_bench";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--workdir" && i + 1 < argc) workdir = argv[++i];
        else model = arg;
    }
    if (model.empty()) {
        std::cerr << "usage: open_bench MODEL.stl [--workdir DIR]\n";
        return 2;
    }
    fs::remove_all(workdir);
    fs::create_directories(workdir / "config");
    ::setenv("MORCELA_USER_CONFIG_DIR", (workdir / "config").c_str(), 1);
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    try {
        nlohmann::ordered_json out;
        out["model"] = model.filename().string();
        out["read_s"] = read_floor(model);
        ui::MainWindow win;
        win.resize(1280, 800);
        win.show();
        spin_until([&] { return win.isVisible(); }, "window shown");
        if (model.extension() == ".3mf") {
            out["rss_before_open_mb"] = rss_mb().first;
            out.update(open_package(win, model, workdir));
            std::cout << out.dump() << std::endl;
            fs::remove_all(workdir);
            return 0;
        }

        out["rss_before_load_mb"] = rss_mb().first;
        const Opened opened = open_to_first_frame(win, model);
        out["load_s"] = opened.load_s;
        out["open_to_first_frame_s"] = opened.first_frame_s;
        out["rss_after_load_mb"] = opened.rss_after_load_mb;
        out["rss_after_first_frame_mb"] = rss_mb().first;
        const auto triangles = win.n_cells;
        out["triangles"] = triangles;
        auto start = Clock::now();
        spin_until([&] { return !controllers::sew_busy(win); }, "sewing");
        out["sew_s"] = seconds_since(start);
        out["rss_after_sewing_mb"] = rss_mb().first;
        out["peak_after_sewing_mb"] = rss_mb().second;

        const fs::path workzone = workdir / "wz";
        start = Clock::now();
        if (!controllers::ensure_project_dir(win, workzone.string())) throw std::runtime_error("save failed");
        out["save_as_s"] = seconds_since(start);
        const fs::path body = workzone / model.filename();
        spin_until([&] { return io::cache_matches(*controllers::cache_path(win, body), body); }, "cache write");
        out["save_as_and_cache_write_s"] = seconds_since(start);
        out["peak_after_save_mb"] = rss_mb().second;

        // Reopening the Workzone's project: the body comes sewn from the cache.
        controllers::new_project(win);
        start = Clock::now();
        if (!controllers::load_project(win, workzone / "wz.mcl")) throw std::runtime_error("reopen failed");
        win.plt->render_now();
        out["cache_hit_open_to_first_frame_s"] = seconds_since(start);
        out["cache_hit_sewing_left"] = controllers::sew_busy(win);
        out["peak_rss_mb"] = peak_rss_mb();
        out["mb_per_million_triangles"] = double(peak_rss_mb()) / (double(triangles) / 1e6);
        std::cout << out.dump() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "open_bench: " << e.what() << "\n";
        return 1;
    }
    fs::remove_all(workdir);
    return 0;
}
