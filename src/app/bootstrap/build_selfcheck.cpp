/*
 * Tests whether the libraries and data folders the program needs are present and usable, and
 * prints a report. required_components pairs each component with a small check that returns
 * quietly or throws; run_selfcheck calls them in turn, turns each exception into one line of text
 * and goes on, so a single run lists every failure. It then tests the folders and returns 0 when
 * nothing is missing, otherwise 1. The checks prefer a tiny calculation with a known answer, or a
 * real load, over a mere version number.
 */
#include "bootstrap/build_selfcheck.hpp"

#include "core/error.hpp"
#include "core/trash.hpp"
#include "core/utils.hpp"
#include "geom/components.hpp"
#include "geom/geos_context.hpp"
#include "geom/kdtree.hpp"
#include "geom/triangle_wrapper.hpp"
#include "support/i18n.hpp"

#include <QLibraryInfo>
#include <QVersionNumber>
#include <QtGlobal>

#include <vtkCellArray.h>
#include <vtkNew.h>
#include <vtkOpenGLPolyDataMapper.h>
#include <vtkOpenGLRenderer.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkRenderer.h>
#include <vtkSmartPointer.h>
#include <vtkTriangleFilter.h>
#include <vtkVersion.h>

#include <Eigen/Dense>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <CGAL/version.h>
#include <libxml/parser.h>
#include <libxml/xmlversion.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include <cxxabi.h>
#include <dlfcn.h>

namespace morcela::bootstrap {
namespace {

namespace fs = std::filesystem;

// A failed check; package, when set, replaces the component's own in the report.
struct CheckError : InternalError {
    // An empty package means that the component's own package is reported. A check names another
    // when the missing item comes from elsewhere, as check_qt does for the platform plugin.
    CheckError(const std::string& message, std::string pkg = {}) : InternalError(message), package(std::move(pkg)) {}
    std::string package;
};
// These types add no behaviour; their names are what kind_of prints in the report, so renaming one
// changes the output.
struct LoadError : CheckError { using CheckError::CheckError; };
struct NotFound : CheckError { using CheckError::CheckError; };
struct VersionError : CheckError { using CheckError::CheckError; };
struct CheckFailed : CheckError { using CheckError::CheckError; };

// The error's class name without its namespaces, as the kind of the missing-line.
std::string kind_of(const std::exception& e) {
    int status = 0;
    // The demangled text is allocated with malloc and belongs to the caller, so it is copied into
    // the string and then freed. When demangling fails, the raw name is used and free receives
    // null, which is allowed.
    char* raw = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && raw) ? raw : typeid(e).name();
    std::free(raw);
    // Cuts after the last "::", so that "morcela::bootstrap::(anonymous namespace)::LoadError"
    // becomes "LoadError".
    if (auto pos = name.rfind("::"); pos != std::string::npos) name.erase(0, pos + 2);
    return name;
}

// dlopen that throws LoadError with the loader's message. The handle is kept: the
// self-check process ends right after.
void* load_library(const std::string& name, const std::string& package = {}) {
    // Clears an older error, so the message read after a failure belongs to this call.
    dlerror();
    // Lazy binding puts off resolving functions, but a missing dependent library still fails here.
    // RTLD_LOCAL keeps the library's symbols out of the lookup of libraries loaded later.
    void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* err = dlerror();
        throw LoadError(err ? err : name, package);
    }
    return handle;
}

// Looks a name up in a handle from load_library and throws in the same manner. A null address
// counts as a failure, so callers may use the result without testing it.
void* load_symbol(void* handle, const char* symbol, const std::string& package) {
    dlerror();
    void* address = dlsym(handle, symbol);
    if (!address) {
        const char* err = dlerror();
        throw LoadError(err ? err : symbol, package);
    }
    return address;
}

// Compares the Qt found at run time with the headers used for the build. The built number leaves
// out the patch level: an older patch of the same minor release passes, while an older minor or a
// different major is refused.
void check_qt() {
    const QVersionNumber runtime = QVersionNumber::fromString(QString::fromLatin1(qVersion()));
    const QVersionNumber built(QT_VERSION_MAJOR, QT_VERSION_MINOR);
    if (runtime.majorVersion() != QT_VERSION_MAJOR || runtime < built)
        throw VersionError(std::string("Qt ") + qVersion() + " found, " + QT_VERSION_STR + " or later 6.x needed");
    // Qt loads its platform plugin by path at run time, so a program that links and starts may
    // still lack it. Opening the file also brings out libraries that the plugin itself needs.
    const fs::path plugin =
        fs::path(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString()) / "platforms" / "libqxcb.so";
    std::error_code ec;
    if (!fs::is_regular_file(plugin, ec)) throw NotFound(plugin.string(), "qt6-qpa-plugins");
    load_library(plugin.string(), "qt6-qpa-plugins");
}

void check_vtk() {
    if (vtkVersion::GetVTKMajorVersion() != 9)
        throw VersionError(std::string("VTK ") + vtkVersion::GetVTKVersion() + " found, 9.x needed");
    // New() asks VTK's object factories for the implementation, so the class that comes back shows
    // whether the OpenGL one was registered. No window or context is created.
    auto renderer = vtkSmartPointer<vtkRenderer>::New();
    if (!vtkOpenGLRenderer::SafeDownCast(renderer))
        throw CheckFailed(std::string("vtkRenderer::New() gives ") + renderer->GetClassName() +
                          ": OpenGL2 factory not registered");
    // Either library is enough. When both fail, the error from the second attempt is the one
    // reported.
    try {
        load_library("libGL.so.1", "libgl1");
    } catch (const LoadError&) {
        load_library("libOpenGL.so.0", "libopengl0");
    }
}

// Solves 4x + y = 1 and x + 3y = 2, whose answer is 1/11 and 7/11, and tests the residual rather
// than the digits. The negated comparison also fails on NaN, which a plain "greater than" would
// let through.
void check_eigen() {
    Eigen::Matrix2d a;
    a << 4, 1, 1, 3;
    const Eigen::Vector2d b(1, 2);
    const Eigen::Vector2d x = a.partialPivLu().solve(b);
    if (!((a * x - b).norm() < 1e-12)) throw CheckFailed("dense solve gives a wrong result");
}

// Same factory test as in check_vtk, here for the mapper that draws the meshes' polygon data.
void check_scene_layer() {
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    if (!vtkOpenGLPolyDataMapper::SafeDownCast(mapper))
        throw CheckFailed(std::string("vtkPolyDataMapper::New() gives ") + mapper->GetClassName() +
                          ": OpenGL2 factory not registered");
}

void check_geos() {
    const char* version = GEOSversion();
    // atoi stops at the first dot, so only the major number is compared; a null version fails
    // before it is parsed.
    if (!version || std::atoi(version) != GEOS_VERSION_MAJOR)
        throw VersionError(std::string("GEOS ") + (version ? version : "?") + " found, " + GEOS_VERSION + " needed");
    if (!geom::geos_context()) throw CheckFailed("no reentrant GEOS context");
}

// Passes a unit square, one cell with four corners, through the filter; a working one gives
// exactly two triangles.
void check_mesh_toolkit() {
    vtkNew<vtkPoints> points;
    points->InsertNextPoint(0, 0, 0);
    points->InsertNextPoint(1, 0, 0);
    points->InsertNextPoint(1, 1, 0);
    points->InsertNextPoint(0, 1, 0);
    vtkNew<vtkCellArray> polys;
    const vtkIdType quad[4] = {0, 1, 2, 3};
    polys->InsertNextCell(4, quad);
    vtkNew<vtkPolyData> input;
    input->SetPoints(points);
    input->SetPolys(polys);
    vtkNew<vtkTriangleFilter> filter;
    filter->SetInputData(input);
    filter->Update();
    if (filter->GetOutput()->GetNumberOfCells() != 2) throw CheckFailed("vtkTriangleFilter gives a wrong result");
}

// Two triangles over six points, 0-1-2 and 3-4-5, share no edge, so two components must be found.
void check_graph() {
    Eigen::MatrixX3i faces(2, 3);
    faces << 0, 1, 2, 3, 4, 5;
    if (geom::connected_components(faces, 6, geom::FaceLink::Edge).count != 2)
        throw CheckFailed("connected components give a wrong result");
}

void check_libxml2() {
    // This reports a mismatch through libxml2's own error output and returns nothing; the
    // comparison below decides the result.
    xmlCheckVersion(LIBXML_VERSION);
    const int runtime = xmlParserVersion ? std::atoi(xmlParserVersion) : 0;
    // The number is major times 10000 plus minor times 100 plus micro, so dividing by 10000 leaves
    // the major. The runtime must have the same major and be no older than the headers.
    if (runtime / 10000 != LIBXML_VERSION / 10000 || runtime < LIBXML_VERSION)
        throw VersionError(std::string("libxml2 ") + (xmlParserVersion ? xmlParserVersion : "?") + " found, " +
                           LIBXML_DOTTED_VERSION + " or later needed");
}

// Opens both libraries by their versioned names. For GMP the presence of a symbol is enough; for
// MPFR the version function is fetched, called, and its leading number must be at least 4.
void check_exact_numbers() {
    void* gmp = load_library("libgmp.so.10", "libgmp10");
    load_symbol(gmp, "__gmp_version", "libgmp10");
    void* mpfr = load_library("libmpfr.so.6", "libmpfr6");
    auto get_version = reinterpret_cast<const char* (*)()>(load_symbol(mpfr, "mpfr_get_version", "libmpfr6"));
    if (!get_version() || std::atoi(get_version()) < 4) throw VersionError("MPFR 4 or later needed", "libmpfr6");
}

void check_scientific() {
    Eigen::SparseMatrix<double> a(3, 3);
    a.insert(0, 0) = 4;
    a.insert(1, 1) = 5;
    a.insert(2, 2) = 6;
    // Both off-diagonal entries are set because the solver needs a symmetric matrix: by default it
    // reads the lower triangle alone, while the residual below multiplies by the full matrix.
    a.insert(0, 1) = a.insert(1, 0) = 1;
    a.makeCompressed();
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> solver(a);
    const Eigen::Vector3d b(1, 2, 3);
    const Eigen::VectorXd x = solver.solve(b);
    if (solver.info() != Eigen::Success || !((a * x - b).norm() < 1e-12))
        throw CheckFailed("sparse solve gives a wrong result");

    // From (9, 1, 0) the squared distances to the three points are 82, 2 and 162, so index 1 must
    // be the nearest.
    Eigen::MatrixX3d points(3, 3);
    points << 0, 0, 0, 10, 0, 0, 0, 10, 0;
    const geom::KdTree tree(points);
    if (tree.nearest(Eigen::Vector3d(9, 1, 0)).index != 1) throw CheckFailed("k-d tree gives a wrong result");
}

// The freedesktop trash folder, resolved only: nothing is created.
void check_trash() {
    const auto trash = core::home_trash_dir();
    if (!trash) throw NotFound("home folder unknown: the trash folder cannot be resolved");
    std::error_code ec;
    // A trash folder that does not exist yet passes; a file or other object in its place fails.
    // The error_code forms keep a file system error from throwing.
    if (fs::exists(*trash, ec) && !fs::is_directory(*trash, ec))
        throw CheckFailed(trash->string() + " exists but is not a folder");
}

void check_ca_bundle() {
    const char* candidates[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                "/etc/ssl/cert.pem"};
    std::string tried;
    for (const char* path : candidates) {
        std::ifstream file(path, std::ios::binary);
        // Peeking reads a first byte, so an empty file is passed over like a missing one. The
        // first candidate with content ends the check; the certificates in it are not parsed.
        if (file && file.peek() != std::ifstream::traits_type::eof()) return;
        tried += (tried.empty() ? "" : ", ") + std::string(path);
    }
    throw NotFound("no readable CA bundle among " + tried);
}

// The four corners of a unit square must give two triangles.
void check_triangle() {
    geom::TriangulateInput input;
    input.points.resize(4, 2);
    input.points << 0, 0, 1, 0, 1, 1, 0, 1;
    if (geom::triangulate(input, "").triangles.rows() != 2) throw CheckFailed("a square gives a wrong triangulation");
}

}  // namespace

// The order here is the order of the report. Entries with an empty lambda cannot fail, but they
// still count in the number of modules printed. The second field is the package to name when a
// check gives none of its own.
std::vector<Component> required_components() {
    return {
        {"Qt 6 (widgets, OpenGL widget)", "libqt6widgets6", check_qt},
        {"VTK 9", "libvtk9.1", check_vtk},
        {"Eigen (numeric arrays)", "libeigen3-dev", check_eigen},
        {"scene layer (VTK OpenGL2)", "libvtk9.1", check_scene_layer},
        {".env loader", "morcela", [] {}},
        {"GEOS", "libgeos-c1v5", check_geos},
        {"triangle-mesh toolkit (VTK filters)", "libvtk9.1", check_mesh_toolkit},
        {"graph library (connected components)", "morcela", check_graph},
        {"libxml2", "libxml2", check_libxml2},
        {"MeshFix (CGAL: gmp, mpfr)", "libgmp10", check_exact_numbers},
        {"scientific library (sparse solve, k-d tree)", "libeigen3-dev", check_scientific},
        {"recycle bin (freedesktop trash)", "morcela", check_trash},
        {"Fast Quadric Mesh Simplification (CGAL " CGAL_VERSION_STR ")", "libcgal-dev", [] {}},
        {"HTTPS client CA bundle", "ca-certificates", check_ca_bundle},
        {"Triangle", "libtriangle-1.6", check_triangle},
    };
}

// Folders under the data root that must exist and hold at least one entry.
std::vector<fs::path> resource_dirs() {
    const fs::path root = core::data_root();
    return {root / "themes", root / "locale", root / "resources"};
}

int run_selfcheck(std::ostream& out) { return run_selfcheck(out, required_components(), resource_dirs()); }

// Takes the lists as parameters, so it can run on any set of components and folders; the overload
// above supplies the program's own.
int run_selfcheck(std::ostream& out, const std::vector<Component>& components, const std::vector<fs::path>& dirs) {
    constexpr char CTX[] = "self-check";
    const auto say = [&](const char* text, const core::TextArgs& args = {}) {
        return support::translate_text(CTX, text, args);
    };
    std::vector<std::string> missing;
    for (const auto& component : components) {
        // Defined inside the loop because it takes the name from the current component; package,
        // kind and message come from the handler that caught the failure.
        auto report = [&](const std::string& package, const std::string& kind, const std::string& message) {
            missing.push_back(say("module {name} (package {package}): {kind}: {message}",
                                  {{"name", component.name}, {"package", package}, {"kind", kind}, {"message", message}}));
        };
        try {
            // A component whose function is unset is skipped and counts as present.
            if (component.load) component.load();
        } catch (const CheckError& e) {
            // CheckError has to be caught before std::exception, its base; in the other order the
            // package carried by the error would be lost.
            report(e.package.empty() ? component.package : e.package, kind_of(e), e.what());
        } catch (const std::exception& e) {
            report(component.package, kind_of(e), e.what());
        } catch (...) {
            report(component.package, "unknown", "unknown exception");
        }
    }
    for (const auto& dir : dirs) {
        std::error_code ec;
        bool ok = fs::is_directory(dir, ec) && !ec;
        if (ok) {
            // A folder that cannot be opened sets the error code, and an empty one gives an
            // iterator equal to the end; both are reported in the same line as a missing folder.
            fs::directory_iterator it(dir, ec);
            ok = !ec && it != fs::directory_iterator();
        }
        if (!ok) missing.push_back(say("folder {path} missing or empty", {{"path", dir.string()}}));
    }

    // These are the numbers of items checked, not of those that passed; the line is printed in
    // either case, ahead of the verdict.
    out << say("Morcela --check-modules ({mode}): {modules} modules, {folders} folders checked",
               {{"mode", core::is_source_build() ? say("sources") : say("built program")},
                {"modules", static_cast<long long>(components.size())},
                {"folders", static_cast<long long>(dirs.size())}})
        << '\n';
    if (!missing.empty()) {
        for (const auto& line : missing) out << say("  MISSING: ") << line << '\n';
        out << say("FAILED: {count} item(s) missing", {{"count", static_cast<long long>(missing.size())}}) << '\n';
        out.flush();
        return 1;
    }
    out << say("OK: everything is present") << '\n';
    out.flush();
    return 0;
}

}  // namespace morcela::bootstrap
