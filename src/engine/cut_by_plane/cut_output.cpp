/*
 * Carries the files of a cut from a temporary folder to numbered pieces in the workzone, with a
 * way back at each stage. CutOutputSession stages pieces, backs up the source, and finalize copies
 * the pieces out or rolls the cut back if a copy fails. build_operation then hands the paths and
 * the recorded tenon batches to a CutOperation, which undoes and redoes the cut by moving files.
 * Meshes travel with their sidecars throughout. Deletions and tenon updates that fail are logged
 * without stopping the rest.
 */
#include "cut_by_plane/cut_output.hpp"

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "io/sidecar.hpp"
#include "paint/workzone_backup.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <random>
#include <regex>
#include <sstream>

namespace morcela::cut_by_plane {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.cut_output"); }

const std::regex& piece_re() {
    // At least three digits are required: "vase-012" is a piece of "vase", but "vase-12" is a
    // plain name. Only the last number is split off, so "vase-001-002" has the base "vase-001".
    static const std::regex re(R"(^(.+?)-(\d{3,})$)");
    return re;
}

std::string lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for the negative values that bytes
    // of UTF-8 names can have as char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

double bbox_size(vtkPolyData* pd) {
    if (!pd || pd->GetNumberOfPoints() == 0) return 0.0;
    double b[6];
    pd->GetBounds(b);
    // The sum of the three sides, not a volume: it merely grows with the mesh, which is enough to
    // rank pieces by size.
    return (b[1] - b[0]) + (b[3] - b[2]) + (b[5] - b[4]);
}

// Copies a file with its times, through a temporary name.
void copy_with_times(const fs::path& from, const fs::path& to) { core::copy_file_atomically(from, to); }

std::string stamp_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::ostringstream out;
    out << std::put_time(&tm, "%Y%m%d_%H%M%S");
    return out.str();
}

bool is_original(const fs::path& source) {
    const std::string stem = source.stem().string();
    if (std::regex_match(stem, piece_re())) return false;
    return paint::base_stem(stem) == stem;
}

}  // namespace

std::string cut_base_stem(const std::string& stem) {
    std::smatch m;
    if (std::regex_match(stem, m, piece_re())) return m[1].str();
    return stem;
}

double mesh_volume(vtkPolyData* polydata) {
    try {
        const geom::IndexedMesh mesh = geom::from_polydata(polydata);
        if (mesh.num_faces() == 0) throw InternalError("no triangle");
        // The absolute value makes a mesh with inward faces count like any other.
        return std::abs(geom::signed_volume(mesh));
    } catch (const std::exception& e) {
        logger().warning("Volume of a mesh that is not made of triangles (",
                         polydata ? polydata->GetNumberOfCells() : 0, " cells): its box size is used");
        return bbox_size(polydata);
    }
}

void remove_mesh_file(const std::optional<fs::path>& path) {
    if (!path) return;
    std::error_code ec;
    // A file that is already gone is no error to fs::remove, so removing twice is harmless. A
    // failure on the sidecar below is ignored.
    fs::remove(*path, ec);
    if (ec) logger().warning("Could not delete ", path->string(), ": ", ec.message());
    fs::remove(io::sidecar_path(*path), ec);
}

bool move_mesh_file(const fs::path& src, const fs::path& dest) {
    std::error_code ec;
    if (!fs::exists(src, ec)) {
        logger().warning("Nothing to move at ", src.string());
        return false;
    }
    fs::create_directories(dest.parent_path(), ec);
    // Also reports a failed create_directories, whose own error is overwritten here. A rename
    // cannot cross file systems; such a move is logged and refused, with the source left in place.
    fs::rename(src, dest, ec);
    if (ec) {
        logger().warning("Could not move ", src.string(), " to ", dest.string(), ": ", ec.message());
        return false;
    }
    // Moved only after the mesh, so a refused move leaves the pair together.
    io::move_sidecar(src, dest);
    return true;
}

// ---- CutOperation ----

CutOperation::CutOperation(fs::path workzone, fs::path source_path, std::optional<fs::path> backup_path,
                           std::vector<fs::path> pieces, fs::path undo_dir, std::vector<TenonBatch> tenon_batches)
    : workzone_(std::move(workzone)), source_path_(std::move(source_path)), backup_path_(std::move(backup_path)),
      pieces_(std::move(pieces)), undo_dir_(std::move(undo_dir)), tenon_batches_(std::move(tenon_batches)) {}

void CutOperation::undo() {
    // The pieces are parked in the undo folder, not deleted, because redo brings them back from
    // there. A move that fails is logged and the others still run.
    for (const auto& piece : pieces_) move_mesh_file(piece, undo_dir_ / piece.filename());
    if (backup_path_) move_mesh_file(*backup_path_, source_path_);
    else logger().warning("No backup of the cut body: it is not restored");
    for (const auto& batch : tenon_batches_) {
        // Caught per batch, so that one failure does not keep the remaining batches from being
        // taken back.
        try {
            remove_tenons(workzone_, batch);
        } catch (const std::exception& e) {
            logger().warning("Tenon stock undo failed: ", e.what());
        }
    }
}

void CutOperation::redo() {
    // The mirror of undo in reverse order: the body returns to its backup path first, then the
    // pieces leave the undo folder.
    if (backup_path_) move_mesh_file(source_path_, *backup_path_);
    for (const auto& piece : pieces_) move_mesh_file(undo_dir_ / piece.filename(), piece);
    for (const auto& batch : tenon_batches_) {
        try {
            add_tenons(workzone_, batch.template_path, batch.base_mm, batch.count);
        } catch (const std::exception& e) {
            logger().warning("Tenon stock redo failed: ", e.what());
        }
    }
}

void CutOperation::purge() {
    std::error_code ec;
    if (!fs::exists(undo_dir_, ec)) return;
    // Deletes the pieces parked by undo, so a redo after this finds nothing to move.
    fs::remove_all(undo_dir_, ec);
    if (ec) {
        logger().warning("Could not purge ", undo_dir_.string(), ": ", ec.message());
        return;
    }
    const fs::path parent = undo_dir_.parent_path();
    // The shared folder goes only when it bears the expected name and no other cut has left
    // anything in it.
    if (parent.filename() == "_undo" && fs::is_empty(parent, ec) && !ec) fs::remove(parent, ec);
}

// ---- CutOutputSession ----

CutOutputSession::CutOutputSession(fs::path workzone, fs::path source_path)
    : workzone_(std::move(workzone)), source_path_(std::move(source_path)) {
    work_stem_ = source_path_.stem().string();
    base_ = cut_base_stem(work_stem_);
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << "mcl_cut_" << std::hex << rd() << rd();
        const fs::path dir = fs::temp_directory_path() / name.str();
        // True only when the folder was newly created, so a name already taken leads to another
        // try instead of a shared folder.
        if (fs::create_directory(dir)) {
            tmp_dir_ = dir;
            break;
        }
    }
    if (tmp_dir_.empty()) throw std::runtime_error("no temporary folder for the cut pieces");
}

CutOutputSession::~CutOutputSession() {
    // An exception leaving a destructor would end the program.
    try {
        close();
    } catch (...) {
    }
}

void CutOutputSession::note_tenons(const std::optional<fs::path>& template_path, double base_mm, long long count) {
    // Only notes the use; the stock itself changes in commit_tenons. Equal template and label add
    // up: 4 and then 2 of the same kind make one batch of 6, with the base_mm of the first.
    if (count <= 0) return;
    const std::string label = base_label(base_mm);
    for (auto& b : tenon_batches_)
        if (b.template_path == template_path && b.label == label) {
            b.count += count;
            return;
        }
    tenon_batches_.push_back({template_path, label, base_mm, count});
}

std::vector<TenonBatch> CutOutputSession::commit_tenons() {
    std::vector<TenonBatch> applied;
    for (const auto& b : tenon_batches_) {
        try {
            // Only batches that were really recorded are returned, so undo takes back no more than
            // was booked.
            if (auto batch = add_tenons(workzone_, b.template_path, b.base_mm, b.count)) applied.push_back(*batch);
        } catch (const std::exception& e) {
            logger().warning("Tenon stock: batch of ", b.count, " not recorded: ", e.what());
        }
    }
    // Cleared even after failures, so a second call cannot book the same tenons again.
    tenon_batches_.clear();
    return applied;
}

fs::path CutOutputSession::stage_path(const std::string& suffix) const {
    std::ostringstream name;
    // The number is the count of registered pieces, so the first path is piece_000. A second call
    // before register_piece returns the same path again.
    name << "piece_" << std::setw(3) << std::setfill('0') << pieces_.size() << suffix;
    return tmp_dir_ / name.str();
}

void CutOutputSession::register_piece(const fs::path& path, double volume, const std::optional<fs::path>& sidecar_from) {
    if (sidecar_from) io::copy_sidecar(*sidecar_from, path);
    pieces_.push_back({path, volume});
}

std::vector<fs::path> CutOutputSession::staged_pieces() const {
    std::vector<fs::path> out;
    for (const Staged& p : pieces_) out.push_back(p.path);
    return out;
}

bool CutOutputSession::restage_piece(const fs::path& path, const fs::path& src, double volume) {
    for (Staged& p : pieces_) {
        if (p.path != path) continue;
        // The staged file keeps its name, so a source of another format would end up under the
        // wrong extension. False also means that the path is not a staged piece.
        if (lower(src.extension().string()) != lower(p.path.extension().string())) return false;
        copy_with_times(src, p.path);
        io::copy_sidecar(src, p.path);
        p.volume = volume;
        return true;
    }
    return false;
}

void CutOutputSession::add_piece(const fs::path& src_path, double volume) {
    const fs::path dest = stage_path(src_path.extension().string());
    copy_with_times(src_path, dest);
    register_piece(dest, volume, src_path);
}

std::optional<fs::path> CutOutputSession::backup_source() {
    std::error_code ec;
    if (!fs::exists(source_path_, ec)) {
        logger().warning("Cut body missing: ", source_path_.string(), "; no backup");
        return std::nullopt;
    }
    const fs::path dest = paint::backup_destination(workzone_, source_path_, is_original(source_path_));
    copy_with_times(source_path_, dest);
    io::copy_sidecar(source_path_, dest);
    // Set only once mesh and sidecar are both copied: roll_back takes a set path as a complete
    // backup to restore from.
    backup_path_ = dest;
    return dest;
}

CutOperation CutOutputSession::build_operation(std::vector<fs::path> pieces, std::vector<TenonBatch> batches) {
    const fs::path root = workzone_ / paint::BACKUP_DIR / "_undo";
    const std::string stamp = stamp_now();
    fs::path dir = root / stamp;
    std::error_code ec;
    // Two cuts within the same second get different folders: the stamp, then the stamp with _1, _2
    // and so on. Nothing is created here; move_mesh_file makes the folder at the first undo.
    for (int k = 1; fs::exists(dir, ec); ++k) dir = root / (stamp + "_" + std::to_string(k));
    return CutOperation(workzone_, source_path_, backup_path_, std::move(pieces), dir, std::move(batches));
}

int CutOutputSession::next_index() const {
    int highest = 0;
    std::error_code ec;
    // Names are compared without case, so "Vase-003" also counts for "vase".
    const std::string base = lower(base_);
    fs::directory_iterator it(workzone_, ec), end;
    if (ec) {
        logger().warning("Workzone root unreadable: ", ec.message());
        return 1;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string ext = lower(it->path().extension().string());
        if (ext != ".ply" && ext != ".stl") continue;
        const std::string stem = it->path().stem().string();
        std::smatch m;
        static const std::regex re(R"(^(.+)-(\d{3,})$)");
        if (!std::regex_match(stem, m, re) || lower(m[1].str()) != base) continue;
        try {
            // Numbers too long for an int throw and are passed over.
            highest = std::max(highest, std::stoi(m[2].str()));
        } catch (const std::exception&) {
        }
    }
    // Gaps are not filled: with vase-001 and vase-004 present the next index is 5.
    return highest + 1;
}

std::vector<fs::path> CutOutputSession::finalize() {
    std::vector<Staged> order = pieces_;
    // The largest piece gets the lowest number; pieces of equal volume keep the order they were
    // staged in.
    std::stable_sort(order.begin(), order.end(), [](const Staged& a, const Staged& b) { return a.volume > b.volume; });
    const int start = next_index();
    std::vector<fs::path> written;
    try {
        for (std::size_t k = 0; k < order.size(); ++k) {
            std::ostringstream name;
            name << base_ << "-" << std::setw(3) << std::setfill('0') << start + int(k) << order[k].path.extension().string();
            const fs::path dest = workzone_ / name.str();
            copy_with_times(order[k].path, dest);
            // Listed before its sidecar is copied, so that a failure there takes this mesh back as
            // well.
            written.push_back(dest);
            written_as_.emplace_back(order[k].path, dest);
            io::copy_sidecar(order[k].path, dest);
        }
    } catch (const std::exception& e) {
        // All or nothing: the pieces written are taken back and the cut with them.
        for (const auto& p : written) remove_mesh_file(p);
        logger().error("Cut pieces could not be written (", e.what(), "); the cut is taken back");
        // May itself throw InternalError when the body cannot be restored, and that error then
        // replaces the FinalizeError below.
        roll_back();
        throw FinalizeError(std::string("the pieces could not be written: ") + e.what());
    }
    if (!written.empty()) logger().info("Cut output: ", written.size(), " piece(s) from ", written.front().filename().string());
    return written;
}

void CutOutputSession::note_piece_problem(const fs::path& staged, const std::string& what) {
    // Kept under the staged path, because the final name is not known before finalize;
    // written_problems translates it through written_as_.
    problems_.emplace_back(staged, what);
}

std::vector<std::string> CutOutputSession::written_problems() const {
    std::vector<std::string> out;
    for (const auto& [staged, dest] : written_as_)
        for (const auto& [path, what] : problems_)
            if (path == staged) out.push_back(dest.filename().string() + ": " + what);
    return out;
}

void CutOutputSession::discard_work_files() {
    remove_mesh_file(work_path);
    // Skipped when the work file is the source itself, which is already deleted by then. From here
    // on the body exists only in its backup.
    if (!work_path || lower(work_path->string()) != lower(source_path_.string())) remove_mesh_file(source_path_);
}

void CutOutputSession::roll_back() {
    if (backup_path_) {
        try {
            // The body is restored before abandon deletes the backup; the other order would lose
            // it.
            copy_with_times(*backup_path_, source_path_);
            io::copy_sidecar(*backup_path_, source_path_);
        } catch (const std::exception& e) {
            // The backup and the staged pieces are all there is: kept.
            keep_staging_ = true;
            logger().error("Cut body not restored from ", backup_path_->string(), ": ", e.what());
            throw InternalError("the cut body could not be restored; it is kept in " + backup_path_->string());
        }
    }
    // When the work file is the source, deleting it would undo the restore just made.
    if (work_path && lower(work_path->string()) != lower(source_path_.string())) remove_mesh_file(work_path);
    work_path.reset();
    abandon();
}

void CutOutputSession::abandon() {
    pieces_.clear();
    // Lets close below really delete the staged files, even if an earlier failure had asked to
    // keep them. As the backup goes too, the body must be back in its place before this runs.
    keep_staging_ = false;
    if (backup_path_) {
        remove_mesh_file(backup_path_);
        std::error_code ec;
        const fs::path folder = backup_path_->parent_path();
        if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);  // made for this backup
    }
    backup_path_.reset();
    close();
}

void CutOutputSession::close() {
    // Makes repeated calls harmless: the path is cleared after the first, so the destructor may
    // follow an explicit close. Staging kept after a failed restore survives the session.
    if (tmp_dir_.empty() || keep_staging_) return;
    std::error_code ec;
    fs::remove_all(tmp_dir_, ec);
    if (ec) logger().warning("Could not remove ", tmp_dir_.string(), ": ", ec.message());
    tmp_dir_.clear();
}

}  // namespace morcela::cut_by_plane
