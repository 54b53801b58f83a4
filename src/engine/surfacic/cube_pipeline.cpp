#include "surfacic/cube_pipeline.hpp"

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/parallel.hpp"
#include "core/utils.hpp"
#include "geom/components.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "io/sidecar.hpp"
#include "surfacic/box_clip.hpp"
#include "surfacic/caps.hpp"
#include "surfacic/engraving.hpp"
#include "surfacic/exact_contour.hpp"
#include "surfacic/face_contour.hpp"
#include "surfacic/piece_closing.hpp"
#include "surfacic/piece_io.hpp"
#include "surfacic/tenon_debug.hpp"
#include "surfacic/tenons.hpp"

#include <Eigen/Geometry>
#include <vtkAppendPolyData.h>
#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkIdList.h>
#include <vtkIntArray.h>
#include <vtkMath.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkSelectEnclosedPoints.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace morcela::surfacic {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using planning::CubeSpec;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic.cube_pipeline"); }

// Adds the time spent in its scope to one stage of the stats, when there are stats.
class StageTimer {
public:
    StageTimer(PipelineStats* stats, PipelineStats::Stage stage)
        : stats_(stats), stage_(stage), start_(std::chrono::steady_clock::now()) {}
    ~StageTimer() {
        if (stats_) stats_->add(stage_, std::chrono::steady_clock::now() - start_);
    }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    PipelineStats* stats_;
    PipelineStats::Stage stage_;
    std::chrono::steady_clock::time_point start_;
};

void report(const CubeOptions& options, int percent, const std::string& label) {
    if (!options.progress_callback) return;
    try {
        options.progress_callback(percent, label);
    } catch (...) {
    }
}

}  // namespace

bool has_rgb(vtkPolyData* pd) {
    return pd && ((pd->GetCellData() && pd->GetCellData()->GetArray(geom::kRgbArray)) ||
                  (pd->GetPointData() && pd->GetPointData()->GetArray(geom::kRgbArray)));
}

namespace {

bool has_faces(vtkPolyData* pd) { return pd && pd->GetNumberOfPoints() > 0 && pd->GetNumberOfCells() > 0; }

// Sign pattern of the inner-cap corners, per face in BOX_FACES order.
constexpr std::array<std::array<std::array<int, 3>, 4>, 6> INNER_CAP_CORNERS = {{
    {{{+1, -1, -1}, {+1, +1, -1}, {+1, +1, +1}, {+1, -1, +1}}},  // positiveX
    {{{-1, -1, -1}, {-1, -1, +1}, {-1, +1, +1}, {-1, +1, -1}}},  // negativeX
    {{{-1, +1, -1}, {-1, +1, +1}, {+1, +1, +1}, {+1, +1, -1}}},  // positiveY
    {{{-1, -1, -1}, {+1, -1, -1}, {+1, -1, +1}, {-1, -1, +1}}},  // negativeY
    {{{-1, -1, +1}, {+1, -1, +1}, {+1, +1, +1}, {-1, +1, +1}}},  // positiveZ
    {{{-1, -1, -1}, {-1, +1, -1}, {+1, +1, -1}, {+1, -1, -1}}},  // negativeZ
}};

json ring_json(const std::vector<Uv>& ring) {
    json out = json::array();
    for (const auto& p : ring) out.push_back(json::array({p[0], p[1]}));
    if (!ring.empty() && ring.front() != ring.back()) out.push_back(json::array({ring.front()[0], ring.front()[1]}));
    return out;
}

json ring_json(const std::vector<Xyz>& ring) {
    json out = json::array();
    for (const auto& p : ring) out.push_back(json::array({p[0], p[1], p[2]}));
    if (!ring.empty() && ring.front() != ring.back())
        out.push_back(json::array({ring.front()[0], ring.front()[1], ring.front()[2]}));
    return out;
}

// The part closed with its caps and joints; joint_count gets the joints placed and
// joint_volume what they added less what they took.
vtkSmartPointer<vtkPolyData> close_part(vtkPolyData* model, vtkPolyData* part, const CubeSpec& box,
                                        const CapResult& caps, const std::optional<geom::Rgb>& cap_color,
                                        const CubeOptions& options, int& joint_count, double& joint_volume,
                                        std::vector<cutkit::Zone>& zones) {
    TenonJoints flat_caps(core::JointMode::None, {}, nullptr);
    PartJoints& joints = options.joints ? *options.joints : flat_caps;
    JointedPart joined = joints.join_part(model, part, box, caps, cap_color);
    joint_count += joined.joint_count;
    if (joined.piece) {
        joint_volume = joined.volume_change;
        zones = std::move(joined.zones);
    }
    return joined.piece ? joined.piece : vtkSmartPointer<vtkPolyData>(part);
}

// The piece's name debossed into its largest cut face; the piece itself when that cannot be done.
vtkSmartPointer<vtkPolyData> engrave_piece(vtkPolyData* part, const std::string& label, const Xyz& center,
                                           const Xyz& size, const std::optional<geom::Rgb>& cap_color,
                                           const EngraveSettings& settings, EngraveReport* report = nullptr) {
    EngraveOptions o;
    o.char_height_mm = settings.height_mm;
    o.depth_ratio = settings.depth_ratio;
    o.min_height_mm = ENGRAVE_MIN_HEIGHT_MM;
    o.cap_color = cap_color;
    return engrave_part(part, label, center, size, settings.glyph_set, o, report);
}

}  // namespace

std::optional<cutkit::Zone> engraving_zone(const EngraveReport& report, const CubeSpec& box) {
    if (!report.engraved || !report.face || report.letter_polygons.empty()) return std::nullopt;
    const FaceFrame f = face_frame(*report.face);
    const double plane = face_plane_value(f, box.center, box.size);
    double umin = std::numeric_limits<double>::infinity(), umax = -umin, vmin = umin, vmax = -umin;
    for (const auto& letter : report.letter_polygons)
        for (Eigen::Index i = 0; i < letter.exterior.rows(); ++i) {
            umin = std::min(umin, letter.exterior(i, 0)), umax = std::max(umax, letter.exterior(i, 0));
            vmin = std::min(vmin, letter.exterior(i, 1)), vmax = std::max(vmax, letter.exterior(i, 1));
        }
    if (!(umin <= umax && vmin <= vmax)) return std::nullopt;
    const double margin = 0.01 * report.height_mm + 1e-3;
    cutkit::Zone zone;
    const auto u = static_cast<std::size_t>(f.u_idx), v = static_cast<std::size_t>(f.v_idx),
               w = static_cast<std::size_t>(f.fixed_idx);
    zone[0][u] = umin - margin, zone[1][u] = umax + margin;
    zone[0][v] = vmin - margin, zone[1][v] = vmax + margin;
    zone[0][w] = plane - report.depth_mm - margin, zone[1][w] = plane + report.depth_mm + margin;
    return zone;
}

// ---- Enclosed-point checker ----

namespace {
constexpr int RAY_SEED = 8775070;
}  // namespace

VtkEnclosedPointChecker::VtkEnclosedPointChecker(vtkPolyData* surface, double tolerance) {
    if (!has_faces(surface)) throw InternalError("enclosed-point checker: the surface has no faces");
    surface_ = surface;
    tester_ = vtkSmartPointer<vtkSelectEnclosedPoints>::New();
    tester_->SetTolerance(tolerance);
    tester_->Initialize(surface);
}

VtkEnclosedPointChecker::~VtkEnclosedPointChecker() {
    if (tester_) tester_->Complete();
}

bool VtkEnclosedPointChecker::is_inside(const Xyz& point) {
    std::lock_guard lock(mutex_);
    // The test casts rays in random directions: the same directions for every query, so that on
    // a surface with holes the answer does not depend on the queries made before it.
    vtkMath::RandomSeed(RAY_SEED);
    return tester_->IsInsideSurface(point[0], point[1], point[2]) != 0;
}

// ---- Small helpers ----

double polydata_diagonal(vtkPolyData* polydata) {
    if (!polydata || polydata->GetNumberOfPoints() == 0) return 0.0;
    double b[6];
    geom::point_bounds(polydata->GetPoints(), b);
    return std::sqrt((b[1] - b[0]) * (b[1] - b[0]) + (b[3] - b[2]) * (b[3] - b[2]) + (b[5] - b[4]) * (b[5] - b[4]));
}

geom::Rgb dominant_color(vtkPolyData* polydata) {
    if (!polydata || polydata->GetNumberOfCells() == 0) return DEFAULT_CAP_RGB;
    vtkDataArray* cell_rgb = polydata->GetCellData() ? polydata->GetCellData()->GetArray(geom::kRgbArray) : nullptr;
    vtkDataArray* point_rgb = polydata->GetPointData() ? polydata->GetPointData()->GetArray(geom::kRgbArray) : nullptr;
    if (cell_rgb && cell_rgb->GetNumberOfComponents() < 3) cell_rgb = nullptr;
    if (point_rgb && point_rgb->GetNumberOfComponents() < 3) point_rgb = nullptr;
    if (!cell_rgb && !point_rgb) return DEFAULT_CAP_RGB;

    std::unordered_map<std::uint32_t, double> area_by_color;
    vtkPoints* points = polydata->GetPoints();
    auto ids = vtkSmartPointer<vtkIdList>::New();
    const vtkIdType n = polydata->GetNumberOfCells();
    for (vtkIdType c = 0; c < n; ++c) {
        polydata->GetCellPoints(c, ids);
        if (ids->GetNumberOfIds() != 3) continue;
        std::array<int, 3> rgb{};
        if (cell_rgb) {
            for (int k = 0; k < 3; ++k) rgb[k] = static_cast<int>(std::lround(cell_rgb->GetComponent(c, k)));
        } else {
            for (int k = 0; k < 3; ++k) {
                double s = 0;
                for (int v = 0; v < 3; ++v) s += point_rgb->GetComponent(ids->GetId(v), k);
                rgb[k] = static_cast<int>(std::lround(s / 3.0));
            }
        }
        double p[3][3];
        for (int v = 0; v < 3; ++v) points->GetPoint(ids->GetId(v), p[v]);
        const double e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const double e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        const double cx = e1[1] * e2[2] - e1[2] * e2[1], cy = e1[2] * e2[0] - e1[0] * e2[2],
                     cz = e1[0] * e2[1] - e1[1] * e2[0];
        for (auto& ch : rgb) ch = std::clamp(ch, 0, 255);
        const auto key = static_cast<std::uint32_t>(rgb[0] * 65536 + rgb[1] * 256 + rgb[2]);
        area_by_color[key] += 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
    }
    if (area_by_color.empty()) return DEFAULT_CAP_RGB;
    std::uint32_t best = 0;
    double best_area = -1.0;
    for (const auto& [key, area] : area_by_color)
        if (area > best_area || (area == best_area && key < best)) best = key, best_area = area;
    return {static_cast<std::uint8_t>(best >> 16), static_cast<std::uint8_t>((best >> 8) & 0xff),
            static_cast<std::uint8_t>(best & 0xff)};
}

// ---- Merging and regrouping ----

vtkSmartPointer<vtkPolyData> merge_vtk_parts(const std::vector<vtkSmartPointer<vtkPolyData>>& parts) {
    auto append = vtkSmartPointer<vtkAppendPolyData>::New();
    int inputs = 0;
    for (const auto& p : parts)
        if (p && p->GetNumberOfPoints() > 0) append->AddInputData(p), ++inputs;
    if (inputs == 0) return vtkSmartPointer<vtkPolyData>::New();
    append->Update();
    auto merged = geom::merge_close_points(append->GetOutput(), 0.0, false);
    return merged ? merged : vtkSmartPointer<vtkPolyData>::New();
}

std::vector<vtkSmartPointer<vtkPolyData>> merge_all_parts(const std::vector<vtkSmartPointer<vtkPolyData>>& parts) {
    if (parts.size() <= 1) return parts;
    return {merge_vtk_parts(parts)};
}

int vote_body_id(vtkPolyData* part, const std::vector<std::int32_t>& vertex_body_ids, const geom::KdTree& mesh_kdtree) {
    if (!part || part->GetNumberOfPoints() == 0) return -1;
    const auto hits = mesh_kdtree.nearest_all(geom::point_matrix(part));
    std::vector<std::pair<int, int>> votes;  // body id, count; in order of first vote
    for (const auto& hit : hits) {
        if (hit.index < 0 || !(hit.distance < BODY_VOTE_RADIUS_MM)) continue;
        if (static_cast<std::size_t>(hit.index) >= vertex_body_ids.size()) continue;
        const int id = vertex_body_ids[static_cast<std::size_t>(hit.index)];
        auto it = std::find_if(votes.begin(), votes.end(), [id](const auto& v) { return v.first == id; });
        if (it == votes.end()) votes.emplace_back(id, 1);
        else ++it->second;
    }
    if (votes.empty()) {
        // No model point near: the bodies its cells were cut from.
        vtkDataArray* cell_bodies = part->GetCellData()->GetArray(BODY_ID_ARRAY);
        if (cell_bodies && cell_bodies->GetNumberOfComponents() == 1)
            for (vtkIdType c = 0; c < cell_bodies->GetNumberOfTuples(); ++c) {
                const int id = static_cast<int>(cell_bodies->GetComponent(c, 0));
                if (id < 0) continue;
                auto it = std::find_if(votes.begin(), votes.end(), [id](const auto& v) { return v.first == id; });
                if (it == votes.end()) votes.emplace_back(id, 1);
                else ++it->second;
            }
    }
    int best = -1, best_count = 0;
    for (const auto& [id, count] : votes)
        if (count > best_count) best = id, best_count = count;
    return best;
}

void set_cell_body_ids(vtkPolyData* mesh, const BodyLabels& labels) {
    if (!mesh || mesh->GetNumberOfCells() != static_cast<vtkIdType>(labels.cell_body_ids.size())) {
        set_cell_body_ids(mesh, labels.vertex_body_ids);
        return;
    }
    auto ids = vtkSmartPointer<vtkIntArray>::New();
    ids->SetName(BODY_ID_ARRAY);
    ids->SetNumberOfComponents(1);
    ids->SetNumberOfTuples(mesh->GetNumberOfCells());
    for (std::size_t c = 0; c < labels.cell_body_ids.size(); ++c)
        ids->SetValue(static_cast<vtkIdType>(c), labels.cell_body_ids[c]);
    mesh->GetCellData()->AddArray(ids);
}

void set_cell_body_ids(vtkPolyData* mesh, const std::vector<std::int32_t>& vertex_body_ids) {
    if (!mesh || !mesh->GetPolys() || mesh->GetNumberOfCells() != mesh->GetPolys()->GetNumberOfCells()) return;
    auto ids = vtkSmartPointer<vtkIntArray>::New();
    ids->SetName(BODY_ID_ARRAY);
    ids->SetNumberOfComponents(1);
    ids->SetNumberOfTuples(mesh->GetNumberOfCells());
    vtkIdType c = 0;
    geom::visit_cells(mesh->GetPolys(), [&](const auto* offsets, const auto* conn, vtkIdType nc) {
        for (; c < nc; ++c) {
            std::int32_t id = -1;
            if (offsets[c + 1] > offsets[c]) {
                const auto p = static_cast<std::size_t>(conn[offsets[c]]);
                if (p < vertex_body_ids.size()) id = vertex_body_ids[p];
            }
            ids->SetValue(c, id);
        }
    });
    mesh->GetCellData()->AddArray(ids);
}

std::vector<vtkSmartPointer<vtkPolyData>> reconnect_by_body_ids(const std::vector<vtkSmartPointer<vtkPolyData>>& parts,
                                                                const std::vector<std::int32_t>* vertex_body_ids,
                                                                const geom::KdTree* mesh_kdtree, std::vector<int>* bodies) {
    if (!vertex_body_ids || !mesh_kdtree) {
        auto merged = merge_all_parts(parts);
        if (bodies) bodies->assign(merged.size(), -1);
        return merged;
    }
    std::vector<int> group_body;                 // body id of each group, in order of first part
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const int body = vote_body_id(parts[i], *vertex_body_ids, *mesh_kdtree);
        auto it = std::find(group_body.begin(), group_body.end(), body);
        if (it == group_body.end()) {
            group_body.push_back(body);
            groups.push_back({i});
        } else {
            groups[static_cast<std::size_t>(it - group_body.begin())].push_back(i);
        }
    }
    if (bodies) *bodies = group_body;
    if (groups.size() == parts.size()) return parts;
    std::vector<vtkSmartPointer<vtkPolyData>> out;
    for (const auto& g : groups) {
        if (g.size() == 1) {
            out.push_back(parts[g.front()]);
            continue;
        }
        std::vector<vtkSmartPointer<vtkPolyData>> members;
        for (std::size_t i : g) members.push_back(parts[i]);
        out.push_back(merge_vtk_parts(members));
    }
    return out;
}

// Whether the ray from q along d crosses the triangle (a, b, c) ahead of q.
bool ray_crosses(const Eigen::Vector3d& q, const Eigen::Vector3d& d, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                 const Eigen::Vector3d& c) {
    const Eigen::Vector3d e1 = b - a, e2 = c - a, h = d.cross(e2);
    const double det = e1.dot(h);
    if (std::abs(det) < 1e-300) return false;
    const Eigen::Vector3d s = q - a;
    const double u = s.dot(h) / det;
    if (u < 0.0 || u > 1.0) return false;
    const Eigen::Vector3d r = s.cross(e1);
    const double v = d.dot(r) / det;
    if (v < 0.0 || u + v > 1.0) return false;
    return e2.dot(r) / det > 0.0;
}

// An inward-facing shell (a cavity) belongs to the body around it: its vertices take the
// label of the smallest outward shell that holds it; a shell inside nothing keeps its own.
// Labels are then renumbered in order of first vertex.
void join_cavities(vtkPolyData* mesh, BodyLabels& body_labels, std::int32_t count) {
    std::vector<std::int32_t>& labels = body_labels.vertex_body_ids;
    const geom::PointReader points(mesh->GetPoints());
    auto at = [&](vtkIdType id) {
        Eigen::Vector3d x;
        points.get(id, x.data());
        return x;
    };
    std::vector<double> volume(static_cast<std::size_t>(count), 0.0);
    geom::visit_cells(mesh->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType n) {
        const auto add = [&](vtkIdType c, double* to) {
            const auto a = static_cast<vtkIdType>(conn[off[c]]);
            to[std::size_t(body_labels.cell_body_ids[std::size_t(c)])] +=
                at(a).dot(at(static_cast<vtkIdType>(conn[off[c] + 1])).cross(at(static_cast<vtkIdType>(conn[off[c] + 2])))) / 6.0;
        };
        // Few shells: sums per block of fixed size on every core, added in block order, so the
        // volumes do not depend on the number of threads. Many: one pass.
        constexpr vtkIdType kBlock = 1 << 16;
        constexpr std::int32_t kMaxParallelShells = 64;
        const auto blocks = static_cast<std::size_t>((n + kBlock - 1) / kBlock);
        if (count > kMaxParallelShells || blocks < 2) {
            for (vtkIdType c = 0; c < n; ++c) add(c, volume.data());
            return;
        }
        std::vector<double> partial(blocks * static_cast<std::size_t>(count), 0.0);
        core::parallel_ranges(blocks, 1, [&](std::size_t begin, std::size_t end, unsigned) {
            for (std::size_t b = begin; b < end; ++b) {
                const vtkIdType last = std::min<vtkIdType>(n, vtkIdType(b + 1) * kBlock);
                for (vtkIdType c = vtkIdType(b) * kBlock; c < last; ++c) add(c, &partial[b * std::size_t(count)]);
            }
        });
        for (std::size_t b = 0; b < blocks; ++b)
            for (std::size_t l = 0; l < volume.size(); ++l) volume[l] += partial[b * std::size_t(count) + l];
    });
    std::vector<vtkIdType> sample(static_cast<std::size_t>(count), -1);  // a vertex of each inward shell
    bool any = false;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] < 0) continue;
        const auto l = std::size_t(labels[i]);
        if (l < sample.size() && volume[l] < 0.0 && sample[l] < 0) sample[l] = static_cast<vtkIdType>(i), any = true;
    }
    if (!any) return;
    // Crossings of rays from each sample with each outward shell: odd means inside. Three rays
    // vote, so that a ray grazing an edge or a vertex does not decide alone.
    const Eigen::Vector3d directions[3] = {Eigen::Vector3d(1.0, 0.000123, 0.000157).normalized(),
                                           Eigen::Vector3d(0.000131, 1.0, -0.000149).normalized(),
                                           Eigen::Vector3d(-0.000113, 0.000167, 1.0).normalized()};
    std::vector<std::vector<int>> votes(static_cast<std::size_t>(count));
    for (const Eigen::Vector3d& d : directions) {
        std::vector<std::vector<int>> crossings(static_cast<std::size_t>(count));
        geom::visit_cells(mesh->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType n) {
            for (vtkIdType c = 0; c < n; ++c) {
                const auto a = static_cast<vtkIdType>(conn[off[c]]);
                const auto shell = std::size_t(body_labels.cell_body_ids[std::size_t(c)]);
                if (!(volume[shell] > 0.0)) continue;
                const Eigen::Vector3d pa = at(a), pb = at(static_cast<vtkIdType>(conn[off[c] + 1])),
                                      pc = at(static_cast<vtkIdType>(conn[off[c] + 2]));
                for (std::size_t s = 0; s < sample.size(); ++s) {
                    if (sample[s] < 0 || !ray_crosses(at(sample[s]), d, pa, pb, pc)) continue;
                    auto& row = crossings[s];
                    if (row.empty()) row.assign(static_cast<std::size_t>(count), 0);
                    ++row[shell];
                }
            }
        });
        for (std::size_t s = 0; s < sample.size(); ++s) {
            if (crossings[s].empty()) continue;
            if (votes[s].empty()) votes[s].assign(static_cast<std::size_t>(count), 0);
            for (std::size_t shell = 0; shell < crossings[s].size(); ++shell) votes[s][shell] += crossings[s][shell] % 2;
        }
    }
    std::vector<std::int32_t> joins(static_cast<std::size_t>(count));
    for (std::int32_t l = 0; l < count; ++l) joins[std::size_t(l)] = l;
    for (std::size_t s = 0; s < sample.size(); ++s) {
        if (sample[s] < 0 || votes[s].empty()) continue;
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t shell = 0; shell < votes[s].size(); ++shell)
            if (votes[s][shell] >= 2 && volume[shell] < best) best = volume[shell], joins[s] = static_cast<std::int32_t>(shell);
    }
    std::vector<std::int32_t> renumbered(static_cast<std::size_t>(count), -1);
    std::int32_t next = 0;
    for (auto& l : labels) {
        if (l < 0) continue;
        std::int32_t& r = renumbered[std::size_t(joins[std::size_t(l)])];
        if (r < 0) r = next++;
        l = r;
    }
    for (auto& l : body_labels.cell_body_ids)
        if (l >= 0) l = renumbered[std::size_t(joins[std::size_t(l)])];
}

std::optional<BodyLabels> label_bodies(vtkPolyData* mesh, cutkit::ModelEdges* edges) {
    if (!mesh) return std::nullopt;
    const vtkIdType np = mesh->GetNumberOfPoints();
    vtkCellArray* polys = mesh->GetPolys();
    if (mesh->GetNumberOfCells() != (polys ? polys->GetNumberOfCells() : 0)) return std::nullopt;
    if (np > vtkIdType(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
    const vtkIdType nf = polys ? polys->GetNumberOfCells() : 0;
    if (3 * nf > vtkIdType(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
    constexpr std::size_t kGrain = 1 << 16;
    std::atomic<bool> triangles{true}, repeated{false};
    std::vector<std::uint32_t> filled(static_cast<std::size_t>(3 * nf));
    if (polys)
        geom::visit_cells(polys, [&](const auto* off, const auto* conn, vtkIdType n) {
            // Every cell a triangle on existing points before any is joined.
            core::parallel_ranges(std::size_t(n), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
                for (std::size_t c = begin; c < end; ++c) {
                    bool ok = off[c + 1] - off[c] == 3;
                    for (int k = 0; ok && k < 3; ++k) {
                        const auto id = static_cast<vtkIdType>(conn[off[c] + k]);
                        ok = id >= 0 && id < np;
                        if (ok) filled[3 * c + std::size_t(k)] = static_cast<std::uint32_t>(id);
                    }
                    if (!ok) {
                        triangles.store(false, std::memory_order_relaxed);
                        return;
                    }
                    const std::uint32_t* t = &filled[3 * c];
                    if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) repeated.store(true, std::memory_order_relaxed);
                }
            });
        });
    if (!triangles) return std::nullopt;
    // Bodies are the faces joined through their edges: two closed shells that only touch at a
    // point (boxes sharing a corner) stay two bodies. The corners around each point first.
    const cutkit::PointCorners pc = cutkit::point_corners(std::move(filled), static_cast<std::size_t>(np));
    const std::vector<std::uint32_t>& corners = pc.corners;
    const std::vector<std::uint32_t>& start = pc.start;
    const std::vector<std::uint32_t>& around = pc.around;
    geom::ConcurrentUnionFind uf(static_cast<std::size_t>(nf));
    cutkit::ModelEdges counted = cutkit::model_edges(pc, &uf);
    if (edges) *edges = std::move(counted);
    // A face with a corner repeated at a point joins the faces after it around that point.
    if (repeated)
        for (std::size_t f = 0; f < static_cast<std::size_t>(nf); ++f)
            for (std::size_t k = 0; k < 3; ++k) {
                const std::uint32_t a = corners[3 * f + k];
                if (a != corners[3 * f + (k + 1) % 3]) continue;
                for (std::uint32_t j = start[a]; j < start[a + 1]; ++j)
                    if (around[j] / 3 > f) uf.unite(static_cast<std::uint32_t>(f), around[j] / 3);
            }
    // Labels in order of each body's first point (its first face's body), the same whichever face
    // is a set's root; a point shared by two bodies takes its first face's.
    std::vector<std::uint32_t> root(static_cast<std::size_t>(nf));
    core::parallel_ranges(root.size(), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t f = begin; f < end; ++f) root[f] = uf.find(static_cast<std::uint32_t>(f));
    });
    BodyLabels out;
    out.vertex_body_ids.assign(static_cast<std::size_t>(np), -1);
    std::vector<std::int32_t> label_of_root(static_cast<std::size_t>(nf), -1);
    std::int32_t next = 0;
    for (std::size_t v = 0; v < static_cast<std::size_t>(np); ++v) {
        if (start[v] == start[v + 1]) continue;  // a point no face uses
        std::uint32_t first = around[start[v]];
        for (std::uint32_t j = start[v] + 1; j < start[v + 1]; ++j) first = std::min(first, around[j]);
        std::int32_t& label = label_of_root[root[first / 3]];
        if (label < 0) label = next++;
        out.vertex_body_ids[v] = label;
    }
    out.cell_body_ids.resize(static_cast<std::size_t>(nf));
    for (std::size_t f = 0; f < static_cast<std::size_t>(nf); ++f) out.cell_body_ids[f] = label_of_root[root[f]];
    // Labels that hold faces; a cavity needs two of them (its shell and one around it).
    const auto bodies_with_faces = [&] {
        std::vector<char> has_face(static_cast<std::size_t>(next), 0);
        int count = 0;
        for (const std::int32_t l : out.cell_body_ids)
            if (l >= 0 && !has_face[static_cast<std::size_t>(l)]) has_face[static_cast<std::size_t>(l)] = 1, ++count;
        return count;
    };
    out.body_count = bodies_with_faces();
    if (out.body_count >= 2) {
        join_cavities(mesh, out, next);
        out.body_count = bodies_with_faces();
    }
    return out;
}

// ---- Inner caps ----

// How far inside and beyond a box face, in float steps of the plane's value, the material must
// reach for a face without a contour to be capped: beyond the band in which the clip takes
// points as on the plane. The probes stay that close to the face: material beyond it may be
// thin (a plate whose bottom lies inside the box).
constexpr double kInnerCapProbeSteps = 16.0;

double inner_cap_probe_delta(double plane) {
    return kInnerCapProbeSteps * std::ldexp(1.0, -23) * std::max(1.0, std::abs(plane));
}

vtkSmartPointer<vtkPolyData> build_flat_cap_pd(BoxFace face, const Xyz& center, const Xyz& size,
                                               const std::optional<geom::Rgb>& cap_color) {
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetDataTypeToDouble();
    for (const auto& s : INNER_CAP_CORNERS[face_index(face)])
        points->InsertNextPoint(center[0] + s[0] * 0.5 * size[0], center[1] + s[1] * 0.5 * size[1],
                                center[2] + s[2] * 0.5 * size[2]);
    auto polys = vtkSmartPointer<vtkCellArray>::New();
    const vtkIdType t0[3] = {0, 1, 2}, t1[3] = {0, 2, 3};
    polys->InsertNextCell(3, t0);
    polys->InsertNextCell(3, t1);
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(points);
    pd->SetPolys(polys);
    if (cap_color) set_uniform_cell_rgb(pd, *cap_color);
    return pd;
}

std::vector<vtkSmartPointer<vtkPolyData>> apply_inner_absent_caps(
    const CubeSpec& box, const std::vector<vtkSmartPointer<vtkPolyData>>& parts,
    const std::optional<geom::Rgb>& cap_color, EnclosedPointChecker* enclosed_checker,
    const std::vector<PerFace<bool>>& capped, const std::vector<int>& bodies, const OnModelFace& on_model) {
    if (parts.empty() || !enclosed_checker) return parts;
    const std::string name = box.name.empty() ? "Cube" : box.name;
    const Xyz& center = box.center;
    const Xyz& size = box.size;
    std::vector<vtkSmartPointer<vtkPolyData>> out;
    out.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& part = parts[i];
        const int body = i < bodies.size() ? bodies[i] : -1;
        double b[6] = {0, -1, 0, -1, 0, -1};
        if (part && part->GetNumberOfPoints() > 0) geom::point_bounds(part->GetPoints(), b);
        std::vector<vtkSmartPointer<vtkPolyData>> caps;
        for (BoxFace face : BOX_FACES) {
            if (i < capped.size() && capped[i][face]) continue;
            const FaceFrame frame = face_frame(face);
            const auto axis = static_cast<std::size_t>(frame.fixed_idx);
            const double plane = face_plane_value(frame, center, size);
            // A part elsewhere in the box would only gain a loose sheet.
            if (!(plane >= b[2 * axis] - CAP_FACE_REACH_MM && plane <= b[2 * axis + 1] + CAP_FACE_REACH_MM)) continue;
            // No surface of the part's body crosses the face: its material just beyond the face
            // and just inside it, at its centre, buries the whole face. A body that stops short of
            // the plane, with another beyond it, gets no sheet.
            Xyz probe = center, inner = center;
            probe[axis] = plane + frame.sign * inner_cap_probe_delta(plane);
            inner[axis] = plane - frame.sign * inner_cap_probe_delta(plane);
            bool inside = false;
            try {
                const auto material = [&](const Xyz& p) {
                    return body >= 0 ? enclosed_checker->is_inside(p, body) : enclosed_checker->is_inside(p);
                };
                Xyz on_plane = center;
                on_plane[axis] = plane;
                inside = material(inner) &&
                         (material(probe) || (on_model && on_model(on_plane, frame.fixed_idx, body)));
            } catch (const std::exception& e) {
                logger().debug(name, ": inner-cap probe failed on ", face, ": ", e.what());
                continue;
            }
            if (!inside) continue;
            const auto& neighbour = box.neighbors ? (*box.neighbors)[face] : std::nullopt;
            logger().debug(name, ": inner cap on ", face, " (neighbour ",
                           neighbour && !neighbour->empty() ? *neighbour : std::string("absent"), ")");
            caps.push_back(build_flat_cap_pd(face, center, size, cap_color));
        }
        out.push_back(caps.empty() ? part : weld_to_piece(part, caps, cap_color));
    }
    return out;
}

bool model_face_on_plane(vtkPolyData* model, const cutkit::FaceGrid& grid, const Xyz& point, int axis, int body) {
    const auto a = static_cast<std::size_t>(axis);
    const std::size_t u = (a + 1) % 3, v = (a + 2) % 3;
    const double band = on_plane_band(point[a]);
    vtkDataArray* bodies = body >= 0 ? model->GetCellData()->GetArray(BODY_ID_ARRAY) : nullptr;
    vtkCellArray* cells = model->GetPolys();
    vtkPoints* points = model->GetPoints();
    // Read in place: the model is shared by every box and never built lazily here.
    const auto corners = [&](vtkIdType f, vtkIdType ids[3]) {
        const auto read = [&](const auto* off, const auto* conn) {
            if (off[f + 1] - off[f] != 3) return false;
            for (int k = 0; k < 3; ++k) ids[k] = static_cast<vtkIdType>(conn[off[f] + k]);
            return true;
        };
        return cells->IsStorage64Bit()
                   ? read(cells->GetOffsetsArray64()->GetPointer(0), cells->GetConnectivityArray64()->GetPointer(0))
                   : read(cells->GetOffsetsArray32()->GetPointer(0), cells->GetConnectivityArray32()->GetPointer(0));
    };
    for (const vtkIdType f : grid.faces_near(point, point)) {
        if (bodies && static_cast<int>(bodies->GetComponent(f, 0)) != body) continue;
        vtkIdType ids[3];
        if (!corners(f, ids)) continue;
        double q[3][3];
        bool flat = true;
        for (int k = 0; k < 3 && flat; ++k) {
            points->GetPoint(ids[k], q[k]);
            flat = std::abs(q[k][a] - point[a]) <= band;
        }
        if (!flat) continue;
        // The point inside the triangle, its edges included, seen along the axis.
        int sides = 0, zero = 0;
        for (int k = 0; k < 3; ++k) {
            const double* p0 = q[k];
            const double* p1 = q[(k + 1) % 3];
            const double turn = (p1[u] - p0[u]) * (point[v] - p0[v]) - (p1[v] - p0[v]) * (point[u] - p0[u]);
            sides += (turn > 0) - (turn < 0);
            zero += turn == 0;
        }
        if (std::abs(sides) + zero == 3 && zero < 3) return true;
    }
    return false;
}

// ---- Contour records ----

bool save_contour_json(const PerFace<std::optional<FaceContour>>& contours, const fs::path& filepath,
                       const CubeSpec& box, int part_index) {
    try {
        json record;
        record["cube_name"] = box.name;
        record["part_index"] = part_index;
        const Xyz& c = box.center;
        const Xyz& s = box.size;
        record["cube_center"] = json::array({c[0], c[1], c[2]});
        record["cube_size"] = json::array({s[0], s[1], s[2]});
        record["neighbors"] = box.neighbors ? planning::neighbors_to_json(*box.neighbors) : json::object();
        json faces = json::object();
        for (BoxFace face : BOX_FACES) {
            if (!contours[face]) continue;
            const FaceContour& fc = *contours[face];
            json entry;
            entry["exterior_2d"] = ring_json(fc.exterior_2d);
            json holes = json::array();
            for (const auto& h : fc.interiors_2d) holes.push_back(ring_json(h));
            entry["interiors_2d"] = std::move(holes);
            entry["exterior_3d"] = ring_json(fc.exterior_3d);
            entry["plane_value"] = fc.plane_value;
            entry["area"] = fc.area;
            faces[std::string(face_name(face))] = std::move(entry);
        }
        record["faces"] = std::move(faces);
        return core::dump_json(filepath, record, 1);
    } catch (const std::exception& e) {
        logger().warning("Contour record ", filepath.string(), " not written: ", e.what());
        return false;
    }
}

// ---- One box ----

namespace {

// Whether the faces of the part, projected along an axis, cover as much area facing one way as
// the other: the two sides of a sheet, not a face with material behind it up to the box.
bool two_sided_along(vtkPolyData* part, std::size_t axis) {
    const std::size_t u = (axis + 1) % 3, v = (axis + 2) % 3;
    double net = 0.0, total = 0.0;
    auto cells = vtk::TakeSmartPointer(part->GetPolys()->NewIterator());
    double a[3], b[3], c[3];
    for (cells->GoToFirstCell(); !cells->IsDoneWithTraversal(); cells->GoToNextCell()) {
        vtkIdType n = 0;
        const vtkIdType* ids = nullptr;
        cells->GetCurrentCell(n, ids);
        if (n < 3) continue;
        part->GetPoint(ids[0], a);
        for (vtkIdType i = 1; i + 1 < n; ++i) {
            part->GetPoint(ids[i], b);
            part->GetPoint(ids[i + 1], c);
            const double projected = (b[u] - a[u]) * (c[v] - a[v]) - (b[v] - a[v]) * (c[u] - a[u]);
            net += projected;
            total += std::abs(projected);
        }
    }
    return std::abs(net) <= 1e-3 * total;
}

// Whether the part is a sheet too thin to print, which no piece can hold once its points are
// rounded: every point within MIN_SHEET_MM, or the inner caps' probe distance, of one box plane
// (the clip leaves faces within its band of the plane to the caps), or the part that thin along
// an axis anywhere in the box with its two sides facing each other (a thin wedge whose sides
// round onto one plane).
bool flat_sheet(vtkPolyData* part, const CubeSpec& box) {
    if (!part || part->GetNumberOfPoints() == 0) return false;
    double b[6];
    geom::point_bounds(part->GetPoints(), b);
    for (std::size_t k = 0; k < 3; ++k) {
        for (const double plane : {box.center[k] - box.size[k] / 2.0, box.center[k] + box.size[k] / 2.0}) {
            const double band = std::max(inner_cap_probe_delta(plane), MIN_SHEET_MM);
            if (b[2 * k] >= plane - band && b[2 * k + 1] <= plane + band) return true;
        }
        const double reach = std::max(std::abs(b[2 * k]), std::abs(b[2 * k + 1]));
        if (b[2 * k + 1] - b[2 * k] <= std::max(inner_cap_probe_delta(reach), MIN_SHEET_MM) && two_sided_along(part, k))
            return true;
    }
    return false;
}

// Drops the parts (and their bodies) that are flat sheets.
void drop_flat_parts(std::vector<vtkSmartPointer<vtkPolyData>>& parts, std::vector<int>& bodies, const CubeSpec& box) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (flat_sheet(parts[i], box)) {
            logger().debug(box.name, ": a part that is a flat sheet is dropped");
            continue;
        }
        parts[kept] = parts[i];
        if (i < bodies.size()) bodies[kept] = bodies[i];
        ++kept;
    }
    parts.resize(kept);
    bodies.resize(std::min(bodies.size(), kept));
}

// The fragments of the clipped surface as the box's parts: one per body of the model.
std::vector<vtkSmartPointer<vtkPolyData>> box_parts(vtkSmartPointer<vtkPolyData> clipped, const std::string& name,
                                                    const CubeOptions& options, std::vector<int>& bodies) {
    StageTimer t(options.stats, PipelineStats::Bodies);
    // A model of one body makes one part of all its fragments: they are not taken apart.
    if (options.is_single_body) {
        if (part_count(clipped) >= 2) report(options, 35, name + ": reconnecting");
        bodies.assign(1, -1);
        return {std::move(clipped)};
    }
    // Each body's fragments make its part: the clip may have joined two bodies at a point where
    // their faces touch.
    if (options.vertex_body_ids) {
        std::vector<vtkSmartPointer<vtkPolyData>> by_body = separate_by_label(clipped, BODY_ID_ARRAY, bodies);
        if (!by_body.empty()) {
            if (by_body.size() >= 2) report(options, 35, name + ": reconnecting");
            return by_body;
        }
    }
    std::vector<vtkSmartPointer<vtkPolyData>> parts = separate_parts(clipped);
    clipped = nullptr;
    if (parts.size() >= 2) {
        report(options, 35, name + ": reconnecting");
        parts = reconnect_by_body_ids(parts, options.vertex_body_ids, options.mesh_kdtree, &bodies);
    } else {
        bodies.assign(parts.size(), -1);
        if (options.vertex_body_ids && options.mesh_kdtree)
            for (std::size_t i = 0; i < parts.size(); ++i)
                bodies[i] = vote_body_id(parts[i], *options.vertex_body_ids, *options.mesh_kdtree);
    }
    return parts;
}

// The six face rectangles of the box as the caps of a part that fills it (wholly inside a body).
// Each face's contour is its rectangle, clockwise in (u, v) as the traced contours run, at the
// float precision of the model's points (the corners of two faces then meet exactly).
CapResult whole_box_caps(const CubeSpec& box) {
    CapResult caps;
    for (BoxFace face : BOX_FACES) {
        const FaceFrame f = face_frame(face);
        const auto u = static_cast<std::size_t>(f.u_idx), v = static_cast<std::size_t>(f.v_idx);
        const auto w = static_cast<std::size_t>(f.fixed_idx);
        auto as_float = [](double x) { return static_cast<double>(static_cast<float>(x)); };
        const double u0 = as_float(box.center[u] - box.size[u] / 2.0), u1 = as_float(box.center[u] + box.size[u] / 2.0);
        const double v0 = as_float(box.center[v] - box.size[v] / 2.0), v1 = as_float(box.center[v] + box.size[v] / 2.0);
        ContourSet cs;
        cs.face = face;
        cs.u_idx = f.u_idx;
        cs.v_idx = f.v_idx;
        cs.fixed_idx = f.fixed_idx;
        cs.plane_value = face_plane_value(f, box.center, box.size);
        ExactLoop loop;
        loop.coords_2d = {{u0, v1}, {u1, v1}, {u1, v0}, {u0, v0}};
        loop.point_ids.assign(4, -1);
        for (const Uv& p : loop.coords_2d) {
            Xyz q{};
            q[u] = p[0];
            q[v] = p[1];
            q[w] = cs.plane_value;
            loop.coords_3d.push_back(q);
        }
        loop.signed_area = signed_area_2d(loop.coords_2d);
        cs.loops.push_back(std::move(loop));
        caps.polygons[face] = contourset_to_polygon(cs);
        caps.contours[face] = std::move(cs);
    }
    return caps;
}

}  // namespace

vtkSmartPointer<vtkPolyData> empty_part() {
    auto empty = vtkSmartPointer<vtkPolyData>::New();
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetDataTypeToFloat();
    empty->SetPoints(points);
    empty->SetPolys(vtkSmartPointer<vtkCellArray>::New());
    return empty;
}

namespace {

// The bodies that hold the whole box without any surface of theirs in it (none of them among
// present): each is a part filling the box. For a model of one body, whether it holds the box.
std::vector<int> bodies_around(const CubeSpec& box, const CubeOptions& options, const std::vector<int>& present,
                               bool has_surface) {
    EnclosedPointChecker* material = options.enclosed_checker;
    if (!material) return {};
    if (options.is_single_body || !options.body_bounds) {
        if (has_surface) return {};
        return material->is_inside(box.center) ? std::vector<int>{-1} : std::vector<int>{};
    }
    std::vector<int> out;
    const auto& bounds = *options.body_bounds;
    for (std::size_t body = 0; body < bounds.size(); ++body) {
        // Within a sheet's thickness of a face counts as reaching it: a part that thin was dropped.
        const auto& b = bounds[body];
        bool holds = true;
        for (std::size_t k = 0; k < 3 && holds; ++k) {
            const double lo = box.center[k] - box.size[k] / 2.0, hi = box.center[k] + box.size[k] / 2.0;
            const double reach_lo = std::max(inner_cap_probe_delta(lo), MIN_SHEET_MM);
            const double reach_hi = std::max(inner_cap_probe_delta(hi), MIN_SHEET_MM);
            holds = b[2 * k] <= lo + reach_lo && b[2 * k + 1] >= hi - reach_hi;
        }
        if (!holds || std::find(present.begin(), present.end(), static_cast<int>(body)) != present.end()) continue;
        if (material->is_inside(box.center, static_cast<int>(body))) out.push_back(static_cast<int>(body));
    }
    return out;
}

// Every part's caps, then the joints begun on all of them (they learn how many parts meet each
// face before any joins).
void cap_parts(vtkPolyData* model, const CubeSpec& box, const std::string& name, const CubeOptions& options,
               CubeStart& start, const std::vector<int>& whole_bodies) {
    std::vector<vtkSmartPointer<vtkPolyData>>& parts = start.parts;
    std::vector<CapResult>& caps = start.caps;
    caps.resize(parts.size());
    {
        StageTimer t(options.stats, PipelineStats::Caps);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            try {
                caps[i] = build_all_caps(model, parts[i], box.center, box.size, nullptr, name);
            } catch (const std::exception& e) {
                logger().warning("Cube ", name, ": capping failed for part, continuing without caps (", e.what(), ")");
                caps[i] = CapResult{};
            }
            for (BoxFace face : BOX_FACES) {
                tenon_debug::record_cap_polygons(name, face, caps[i].polygons[face].get(), box.center, box.size);
            }
        }
    }
    // A body holding the whole box: a part of its own, closed by the box's six faces.
    for (const int body : whole_bodies) {
        parts.push_back(empty_part());
        caps.push_back(whole_box_caps(box));
        start.bodies.push_back(body);
    }
    if (options.joints) {
        std::vector<vtkPolyData*> joined;
        std::vector<const CapResult*> joined_caps;
        for (std::size_t i = 0; i < parts.size(); ++i)
            if (!caps[i].empty()) joined.push_back(parts[i]), joined_caps.push_back(&caps[i]);
        StageTimer t(options.stats, PipelineStats::Joints);
        try {
            options.joints->begin_box(model, box, joined, joined_caps);
        } catch (const std::exception& e) {
            logger().warning(name, ": joints could not start (", e.what(), ")");
        }
    }
}

// Caps and joints of every part welded to it, in place.
void close_parts(vtkPolyData* model, const CubeSpec& box, const std::string& name, const CubeOptions& options,
                 CubeStart& start) {
    std::vector<vtkSmartPointer<vtkPolyData>>& parts = start.parts;
    const std::vector<CapResult>& caps = start.caps;
    const std::optional<geom::Rgb>& cap_color = start.cap_color;
    CubeResult& result = start.result;
    start.joint_volume.assign(parts.size(), 0.0);
    start.joint_zones.assign(parts.size(), {});
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (caps[i].empty()) continue;
        StageTimer t(options.stats, PipelineStats::Joints);
        try {
            int count = 0;
            parts[i] = close_part(model, parts[i], box, caps[i], cap_color, options, count, start.joint_volume[i],
                                  start.joint_zones[i]);
            result.tenon_count += count;
        } catch (const std::exception& e) {
            logger().warning(name, ": cap/tenon application failed, using open part (", e.what(), ")");
        }
    }
}

// Pinholes: open loops of at most this many edges, no wider than this many float roundings.
constexpr std::size_t kPinholeEdges = 24;
constexpr double kPinholeSteps = 64.0;

// The name of piece i of the box debossed into it, and the volume that took (mm³, negative).
PieceAccount engraved_piece(vtkSmartPointer<vtkPolyData> piece, std::size_t i, const std::string& name,
                            double joint_volume, std::vector<cutkit::Zone> zones, const CubeSpec& box,
                            const std::optional<geom::Rgb>& cap_color, const CubeOptions& options) {
    PieceAccount account;
    account.label = name + "_" + std::to_string(i + 1);
    account.joint_volume = joint_volume;
    account.zones = std::move(zones);
    account.piece = piece;
    if (!options.engrave.active()) return account;
    StageTimer t(options.stats, PipelineStats::Engrave);
    try {
        const double before = enclosed_volume(piece);
        EngraveReport report;
        account.piece = engrave_piece(piece, account.label, box.center, box.size, cap_color, options.engrave, &report);
        if (account.piece != piece) account.engraving_volume = enclosed_volume(account.piece) - before;
        if (const auto zone = engraving_zone(report, box)) account.zones.push_back(*zone);
    } catch (const std::exception& e) {
        logger().warning(account.label, ": engraving failed (non-critical): ", e.what());
    }
    return account;
}

// Whether the box's pieces are held to the model: not where a body that is not closed lies.
bool held(const CubeSpec& box, const CubeOptions& options) {
    return options.model_account.holds(box, options.joints ? options.joints->reach_mm() : 0.0);
}

// The pieces of the box judged as they will be written.
BoxVerdict judge_box(const CubeSpec& box, const std::vector<PieceAccount>& pieces, const CubeOptions& options,
                     const std::shared_future<std::optional<double>>& model_volume) {
    StageTimer t(options.stats, PipelineStats::Check);
    CutReach reach;
    if (options.joints) reach.joints_mm = options.joints->reach_mm();
    if (options.engrave.active()) reach.engraving_mm = options.engrave.height_mm * options.engrave.depth_ratio;
    const std::optional<double> expected = model_volume.valid() ? model_volume.get() : std::nullopt;
    return check_box(box, pieces, options.model_account, reach, expected);
}

// Pieces left with pinholes where their caps meet (float rounding) mended in place: the indexes
// of those that changed.
std::vector<std::size_t> mend_pinholes(std::vector<PieceAccount>& pieces, const BoxVerdict& verdict,
                                       const std::optional<geom::Rgb>& cap_color) {
    std::vector<std::size_t> mended;
    for (std::size_t i = 0; i < pieces.size() && i < verdict.reports.size(); ++i) {
        const cutkit::PieceReport& r = verdict.reports[i];
        if (r.open_edges == 0 || r.open_edges > kPinholeEdges) continue;
        auto closed = close_pinholes(pieces[i].piece, kPinholeSteps * cutkit::float_rounding(r.max_coordinate), cap_color);
        if (closed != pieces[i].piece) pieces[i].piece = closed, mended.push_back(i);
    }
    return mended;
}

// What the check found wrong, said; true when nothing was.
bool tell_verdict(const BoxVerdict& verdict, CubeResult& result) {
    for (const std::string& problem : verdict.problems) {
        logger().warning("Check failed: ", problem);
        result.check_failures.push_back(problem);
    }
    return verdict.sound();
}

// The box's pieces judged before the Split calls them done; a piece left with pinholes is
// mended and judged again; what still fails is said. For a box without pieces.
bool box_is_sound(const CubeSpec& box, std::vector<PieceAccount>& pieces, const std::optional<geom::Rgb>& cap_color,
                  const CubeOptions& options, const std::shared_future<std::optional<double>>& model_volume,
                  CubeResult& result) {
    if (!held(box, options)) return true;  // a body that is not closed: nothing to hold them to
    report(options, 50, box.name + ": checking");
    BoxVerdict verdict = judge_box(box, pieces, options, model_volume);
    if (!mend_pinholes(pieces, verdict, cap_color).empty()) verdict = judge_box(box, pieces, options, model_volume);
    return tell_verdict(verdict, result);
}

// Writes piece k (from 1) of n and records its contours; a piece of a box that failed its
// check, or too small to print, goes to to-check/. The file written, empty when none was.
fs::path write_piece(const PieceAccount& account, std::size_t i, std::size_t n, bool sound, const CubeSpec& box,
                     const fs::path& output_dir, const CubeOptions& options, CubeResult& result) {
    PipelineStats* stats = options.stats;
    const int k = static_cast<int>(i) + 1;
    const std::string& label = account.label;
    const vtkSmartPointer<vtkPolyData>& piece = account.piece;
    const int base = 50 + static_cast<int>((40 * i) / n);
    std::error_code ec;

    const double diagonal = polydata_diagonal(piece);
    fs::path folder = output_dir;
    if (!sound || diagonal < options.small_part_max_diagonal_mm) {
        folder = output_dir / TO_CHECK_SUBDIR;
        fs::create_directories(folder, ec);
    }

    report(options, base + 5, label + ": exporting");
    fs::path written;
    try {
        written = export_piece(piece, folder / (label + ".stl"), options.paint_xform);
    } catch (const std::exception& e) {
        logger().error(label, ": export failed: ", e.what());
        result.errors.push_back(label + ": export: " + e.what());
        return {};
    }
    result.exported_files.push_back(written);
    if (stats) ++stats->pieces;
    logger().info(label, ": wrote ", written.string(), " (diagonal ", diagonal, " mm)");

    report(options, base + 8, label + ": contours");
    try {
        const auto contours = build_face_contour_set(piece, box.center, box.size);
        if (std::any_of(contours.begin(), contours.end(), [](const auto& c) { return c.has_value(); })) {
            const fs::path record = output_dir / CONTOURS_SUBDIR / (label + ".json");
            if (save_contour_json(contours, record, box, k)) result.contour_files.push_back(record);
        }
    } catch (const std::exception& e) {
        logger().warning(label, ": contours failed (non-critical): ", e.what());
    }
    return written;
}

// The written pieces of a box that failed its check moved to to-check/.
void move_to_check(const std::vector<fs::path>& written, const fs::path& output_dir, CubeResult& result) {
    const fs::path folder = output_dir / TO_CHECK_SUBDIR;
    std::error_code ec;
    fs::create_directories(folder, ec);
    for (const fs::path& file : written) {
        if (file.empty() || file.parent_path() == folder) continue;
        const fs::path moved = folder / file.filename();
        fs::rename(file, moved, ec);
        if (ec) {
            logger().error(file.filename().string(), ": failed its check but could not be moved to ", TO_CHECK_SUBDIR, ": ",
                           ec.message());
            result.errors.push_back(file.filename().string() + ": failed its check, left beside the others: " + ec.message());
            continue;
        }
        io::move_sidecar(file, moved);
        std::replace(result.exported_files.begin(), result.exported_files.end(), file, moved);
        logger().info(file.filename().string(), ": moved to ", moved.string());
    }
}

// Engraves, checks and writes every piece of the box. The pieces are judged on a thread of their
// own while they are written; those of a box that fails go to to-check/ once it is told (the
// Split writes into a folder that takes the results' name only when the run ends).
void write_pieces(const std::vector<vtkSmartPointer<vtkPolyData>>& parts, const std::vector<double>& joint_volume,
                  const std::vector<std::vector<cutkit::Zone>>& joint_zones, const CubeSpec& box, const std::string& name, const std::optional<geom::Rgb>& cap_color,
                  const fs::path& output_dir, const CubeOptions& options,
                  const std::shared_future<std::optional<double>>& model_volume, CubeResult& result) {
    std::vector<PieceAccount> pieces;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!parts[i] || parts[i]->GetNumberOfCells() == 0) continue;  // a part nothing could close
        pieces.push_back(engraved_piece(parts[i], pieces.size(), name, i < joint_volume.size() ? joint_volume[i] : 0.0,
                                        i < joint_zones.size() ? joint_zones[i] : std::vector<cutkit::Zone>{}, box,
                                        cap_color, options));
    }
    const bool checked = held(box, options);
    std::future<BoxVerdict> judged;
    if (checked) {
        report(options, 50, box.name + ": checking");
        judged = std::async(std::launch::async, [&] { return judge_box(box, pieces, options, model_volume); });
    }
    std::vector<fs::path> written(pieces.size());
    {
        StageTimer write_timer(options.stats, PipelineStats::Write);
        for (std::size_t i = 0; i < pieces.size(); ++i)
            written[i] = write_piece(pieces[i], i, pieces.size(), true, box, output_dir, options, result);
    }
    if (!checked) return;
    BoxVerdict verdict = judged.get();
    const std::vector<std::size_t> mended = mend_pinholes(pieces, verdict, cap_color);
    if (!mended.empty()) {
        verdict = judge_box(box, pieces, options, model_volume);
        StageTimer write_timer(options.stats, PipelineStats::Write);
        for (const std::size_t i : mended) {
            if (written[i].empty()) continue;
            try {
                const fs::path again = export_piece(pieces[i].piece, written[i], options.paint_xform);
                if (again != written[i]) {  // of another type now
                    std::error_code ec;
                    fs::remove(written[i], ec);
                    io::delete_sidecar(written[i], /*use_trash=*/false);
                    std::replace(result.exported_files.begin(), result.exported_files.end(), written[i], again);
                    written[i] = again;
                }
                logger().info(pieces[i].label, ": mended, wrote ", written[i].string());
            } catch (const std::exception& e) {
                logger().error(pieces[i].label, ": export failed: ", e.what());
                result.errors.push_back(pieces[i].label + ": export: " + e.what());
            }
        }
    }
    if (!tell_verdict(verdict, result)) move_to_check(written, output_dir, result);
}

}  // namespace

CubeStart start_cube(vtkPolyData* mesh_polydata, const CubeSpec& box, const CubeOptions& options) {
    CubeStart start;
    CubeResult& result = start.result;
    const std::string name = box.name.empty() ? "Cube" : box.name;
    result.cube_name = name;
    start.ended = true;
    if (!core::is_plain_file_name(name)) {
        // Box records come from project files: a name is a file name, never a path.
        std::string shown = name;
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        logger().error("box \"", shown, "\": the name is not a plain file name, box skipped");
        result.errors.push_back(shown + ": the box name is not a plain file name");
        return start;
    }
    const bool coloured = has_rgb(mesh_polydata);
    PipelineStats* stats = options.stats;
    report(options, 10, name + ": clipping");
    vtkSmartPointer<vtkPolyData> clipped;
    {
        StageTimer t(stats, PipelineStats::Clip);
        if (options.face_grid) {
            // What the clip sees of the model's faces on the way also gives the model's own volume
            // in the box: those wholly inside summed, those crossing its faces listed.
            ClipFaces seen;
            clipped = clip_by_box(mesh_polydata, box.center, box.size,
                                  clip_candidates(box.center, box.size, *options.face_grid), &seen);
            if (options.model_account.surface && seen.known && options.model_account.grid == options.face_grid)
                start.model_volume = std::async(std::launch::deferred, [box, account = options.model_account,
                                                                        seen = std::move(seen)] {
                                         return model_volume_in_box(box, account, &seen.crossing, seen.inside_flux6);
                                     }).share();
        } else {
            clipped = clip_by_box(mesh_polydata, box.center, box.size, nullptr);
        }
        if (options.model_account.surface && !start.model_volume.valid())
            start.model_volume = std::async(std::launch::async, [box, account = options.model_account] {
                                     return model_volume_in_box(box, account);
                                 }).share();
    }
    const bool has_surface = has_faces(clipped);
    if (coloured) {
        if (has_surface) start.cap_color = dominant_color(clipped);
        else start.cap_color = options.model_color ? *options.model_color : dominant_color(mesh_polydata);
    }
    if (has_surface) {
        start.weight = static_cast<std::size_t>(clipped->GetNumberOfCells());
        report(options, 30, name + ": separating");
        start.parts = box_parts(std::move(clipped), name, options, start.bodies);
        drop_flat_parts(start.parts, start.bodies, box);
    }
    // No surface of a body in the box: empty space, or the box lies wholly in that body and is a
    // piece of its own.
    std::vector<int> whole;
    try {
        whole = bodies_around(box, options, start.bodies, !start.parts.empty());
    } catch (const std::exception& e) {
        logger().warning(name, ": the bodies around the box could not be found: ", e.what());
    }
    if (start.parts.empty() && whole.empty()) {
        // No piece: the model must have no material here either.
        if (options.model_account.surface) {
            std::vector<PieceAccount> none;
            box_is_sound(box, none, std::nullopt, options, start.model_volume, result);
        }
        result.errors.push_back(NO_INTERSECTION);
        return start;
    }
    result.n_parts = static_cast<int>(start.parts.size() + whole.size());

    report(options, 50, name + (has_surface ? ": capping + tenons" : ": inside the material, capping + tenons"));
    cap_parts(mesh_polydata, box, name, options, start, whole);
    start.ended = false;
    return start;
}

CubeResult finish_cube(vtkPolyData* mesh_polydata, const CubeSpec& box, const fs::path& output_dir,
                       const CubeOptions& options, CubeStart start) {
    if (start.ended) return std::move(start.result);
    CubeResult& result = start.result;
    const std::string& name = result.cube_name;
    PipelineStats* stats = options.stats;
    close_parts(mesh_polydata, box, name, options, start);
    std::vector<vtkSmartPointer<vtkPolyData>>& parts = start.parts;
    if (options.enclosed_checker) {
        StageTimer t(stats, PipelineStats::Joints);
        try {
            std::vector<PerFace<bool>> capped(parts.size());
            for (std::size_t i = 0; i < parts.size() && i < start.caps.size(); ++i)
                for (BoxFace face : BOX_FACES) capped[i][face] = static_cast<bool>(start.caps[i].polygons[face]);
            OnModelFace on_model;
            if (options.face_grid)
                on_model = [&](const Xyz& p, int axis, int body) {
                    return model_face_on_plane(mesh_polydata, *options.face_grid, p, axis, body);
                };
            parts = apply_inner_absent_caps(box, parts, start.cap_color, options.enclosed_checker, capped, start.bodies,
                                            on_model);
        } catch (const std::exception& e) {
            logger().warning(name, ": inner caps failed (non-critical): ", e.what());
        }
    }

    tenon_debug::show_for_box(name);

    std::error_code ec;
    fs::create_directories(output_dir / CONTOURS_SUBDIR, ec);
    write_pieces(parts, start.joint_volume, start.joint_zones, box, name, start.cap_color, output_dir, options,
                 start.model_volume, result);

    report(options, 100, name + ": done (" + std::to_string(result.n_parts) + " part(s))");
    return std::move(result);
}

CubeResult process_cube_surfacic(vtkPolyData* mesh_polydata, const CubeSpec& box, const fs::path& output_dir,
                                 const CubeOptions& options) {
    return finish_cube(mesh_polydata, box, output_dir, options, start_cube(mesh_polydata, box, options));
}

}  // namespace morcela::surfacic
