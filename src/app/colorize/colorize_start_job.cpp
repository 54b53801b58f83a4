/*
 * Prepares a painting session on a worker thread and hands everything back in one Output.
 * run_beside() starts the job, turns a local event loop until it ends, then moves the result out.
 * Inside run() the order matters: the palette decides whether the selection engine is built now,
 * and the soup feeds the face colours, which feed the preview. A std::exception ends as text in
 * the output's error, which the caller has to check before using the rest. Input and output have
 * no lock; they are read again only after the thread has been waited for.
 */
#include "colorize/colorize_start_job.hpp"

#include "core/log.hpp"
#include "io/body_files.hpp"
#include "io/sidecar.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"

#include <QCoreApplication>
#include <QEventLoop>

#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace morcela::colorize_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.colorize.start_job"); }

std::shared_ptr<smart_select::SmartSelector> build_engine(vtkPolyData* shown, const std::filesystem::path& body) {
    std::optional<std::vector<std::int32_t>> src_tri;
    try {
        src_tri = io::load_sidecar(body, std::size_t(shown->GetNumberOfCells()));
    } catch (const std::exception& e) {
        logger().debug("Paint provenance not read: ", e.what());
    }
    auto selector = std::make_shared<smart_select::SmartSelector>();
    selector->ingest_mesh(shown, src_tri ? &*src_tri : nullptr);
    try {
        selector->_ensure_topology();
    } catch (const std::exception& e) {
        logger().warning("Selection topology: ", e.what());
    }
    // A throw while building the topology is only logged above; this flag decides. When it is
    // false, the error travels through run() into the output.
    if (!selector->_topology_ready) throw std::runtime_error("the selection engine could not be built for this body");
    return selector;
}

}  // namespace

// Starts with every face neutral and overwrites those whose first corner has a colour. A face with
// corners 4, 7, 9 takes tuple 4; one whose first index lies outside the array stays neutral.
// Components are clamped and cut, so 300 becomes 255 and 127.9 becomes 127.
std::vector<Rgb8> initial_colours(vtkPolyData* polydata, const colorize::SoupView& soup) {
    std::vector<Rgb8> out(std::size_t(std::max<std::int64_t>(soup.n, 0)), NEUTRAL);
    vtkDataArray* rgb = polydata && polydata->GetPointData() ? polydata->GetPointData()->GetArray("RGB") : nullptr;
    if (!rgb || rgb->GetNumberOfComponents() < 3) return out;
    const vtkIdType tuples = rgb->GetNumberOfTuples();
    for (std::int64_t f = 0; f < soup.n; ++f) {
        const std::int64_t p = soup.faces(f, 0);
        if (p < 0 || p >= tuples) continue;
        for (int c = 0; c < 3; ++c)
            out[std::size_t(f)][std::size_t(c)] = static_cast<std::uint8_t>(std::clamp(rgb->GetComponent(p, c), 0.0, 255.0));
    }
    return out;
}

// The table needs one colour per triangle, in the order of the polys. Lines and vertices of shown
// are left out, so cell numbers start at the first triangle.
vtkSmartPointer<vtkPolyData> preview_mesh(vtkPolyData* shown, const std::vector<Rgb8>& table) {
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(shown->GetPoints());
    pd->SetPolys(shown->GetPolys());
    auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    rgb->SetName("RGB");
    rgb->SetNumberOfComponents(3);
    rgb->SetNumberOfTuples(vtkIdType(table.size()));
    // The copy below takes the table as packed bytes, so two faces must be exactly 6 bytes;
    // padding in Rgb8 would shift the colours.
    static_assert(sizeof(Rgb8) == 3);
    if (!table.empty()) std::memcpy(rgb->GetPointer(0), table.data(), 3 * table.size());
    pd->GetCellData()->AddArray(rgb);
    pd->GetCellData()->SetActiveScalars("RGB");
    // The bounds now, so that the first frame does not go over every cell for them.
    io::keep_bounds(pd);
    return pd;
}

ColorizeStartJob::ColorizeStartJob(Input input, QObject* parent) : workers::Job(parent), input_(std::move(input)) {
    setObjectName(QStringLiteral("colorize_start_job"));
}

void ColorizeStartJob::run() {
    try {
        vtkSmartPointer<vtkPolyData> shown = input_.shown;
        if (!shown) shown = io::read_body_file(input_.body, input_.project_dir).polydata;
        if (!shown || shown->GetNumberOfCells() == 0) throw std::runtime_error("the body holds no triangle");
        output_.shown = shown;
        if (input_.engine == Engine::only) {
            output_.selector = build_engine(shown, input_.body);
            return;
        }
        try {
            if (const auto table = paint::find_paint_table(input_.body, input_.project_dir))
                output_.palette = paint::load_paint_table(*table).palette;
        } catch (const std::exception& e) {
            logger().debug("Paint table palette not read: ", e.what());
            // A palette that cannot be read counts as none, so the engine is then built at once.
            output_.palette.reset();
        }
        if (!output_.palette) {
            // The label crosses to the GUI thread as a bare pointer in a queued signal, so it must
            // be a string literal.
            emit step(2, "Building selection engine\u2026");
            output_.selector = build_engine(shown, input_.body);
        } else {
            emit step(2, "Ready to paint\u2026");
            logger().info("Colorize: selection engine deferred (the body has a paint table)");
        }
        output_.soup = colorize::build_soup_view(shown);
        if (output_.soup) {
            output_.face_rgb = initial_colours(shown, *output_.soup);
            output_.preview = preview_mesh(shown, output_.face_rgb);
        }
    } catch (const std::exception& e) {
        output_.error = e.what();
        // An empty error means success to the callers, so a failure without text gets one.
        if (output_.error.empty()) output_.error = "unknown error";
    }
}

ColorizeStartJob::Output ColorizeStartJob::run_beside(Input input, QObject* parent,
                                                      const std::function<void(int, const char*)>& step) {
    auto* job = new ColorizeStartJob(std::move(input), parent);
    QEventLoop loop;
    QObject::connect(job, &ColorizeStartJob::step, &loop, [&step](int value, const char* label) {
        if (step) step(value, label);
    }, Qt::QueuedConnection);
    // Queued to the loop, so a job that ends between the check below and exec() still stops the
    // loop once it turns.
    QObject::connect(job, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    job->start();
    if (!job->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    // finished is emitted while the thread is still winding down, and a running QThread must not
    // be deleted.
    job->wait();
    // The labels it sent before it ended.
    QCoreApplication::sendPostedEvents(&loop);
    Output out = std::move(job->output());
    delete job;
    return out;
}

}  // namespace morcela::colorize_ui
