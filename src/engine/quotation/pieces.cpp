/*
 * Turns the cut pieces of a work folder into measured records, print-ready copies, joins and
 * pictures, and writes those records as JSON. analyze_workzone sorts the piece files and passes
 * each to measure, which reads the mesh, finds its cut faces, splits it into bodies and writes the
 * copy turned for printing. What later steps need stays in a Measured, while the results go into
 * the PieceEntry that its entry index points to. Only when all pieces are measured are facing cut
 * faces paired into joins, then pictures drawn and totals summed. A piece that fails keeps its
 * entry with an error and takes no part in these later steps, and picture trouble is likewise
 * recorded without ending the analysis.
 */
#include "quotation/pieces.hpp"

#include "core/log.hpp"
#include "geom/components.hpp"
#include "quotation/job_files.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

namespace morcela::quotation {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.quotation.pieces"); }

// For reported values only. Poses, joins and totals are worked out from the exact numbers, so
// rounding errors do not add up.
Vec3 rounded(const Vec3& v, int decimals) {
    return {round_to(v[0], decimals), round_to(v[1], decimals), round_to(v[2], decimals)};
}

// The first "%s" takes a and any later one takes b. Inserted text is not scanned again, so a file
// name that itself contains "%s" comes out unchanged.
std::string printf_text(const char* pattern, const std::string& a, const std::string& b) {
    std::string out;
    int slot = 0;
    for (const char* p = pattern; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out += slot++ == 0 ? a : b;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// The box of a piece: its file stem cut at the last "_".
std::string box_name_of(const fs::path& piece) {
    const std::string stem = piece.stem().string();
    // "part_A_2.stl" gives "part_A"; a stem without "_" is used whole. The result must match a key
    // of request.boxes, or the cut faces are not measured.
    const auto cut = stem.rfind('_');
    return cut == std::string::npos ? stem : stem.substr(0, cut);
}

// Only faces with at least one neighbouring box can be cut faces, so the others are not searched.
// Without neighbour data the list is empty.
std::vector<BoxFace> allowed_faces(const std::optional<FaceNeighbours>& neighbours) {
    std::vector<BoxFace> out;
    if (!neighbours) return out;
    for (BoxFace face : planning::BOX_FACES)
        if (!(*neighbours)[face].empty()) out.push_back(face);
    return out;
}

// What the later steps need of an analysed piece.
struct Measured {
    // Index into analysis.pieces. It is not the position in the list of measured pieces, because
    // failed pieces are missing from that list.
    std::size_t entry = 0;
    fs::path path;
    PieceMesh mesh;
    // Empty when the box name is unknown; such a piece gets no joins.
    std::optional<CutBox> box;
    // Triangle numbers refer to mesh.faces, the same numbering that the bodies use.
    FaceTriangles classified;
    std::vector<std::pair<BoxFace, geom::GeosGeom>> geometry;  // measured faces with a geometry
    // Triangles that rest on the bed in the chosen position, painted as such in the pictures.
    std::vector<int> bed;
    Bounds bounds;

    // Null when the face was not measured or gave no outline. The pointer leads into the vector,
    // so geometry must not change while it is in use.
    const geom::GeosGeom* geometry_of(BoxFace face) const {
        for (const auto& [f, g] : geometry)
            if (f == face) return &g;
        return nullptr;
    }
    const std::vector<int>* triangles_of(BoxFace face) const {
        for (const auto& [f, t] : classified)
            if (f == face) return &t;
        return nullptr;
    }
};

// The bodies of a piece, small debris joined to the main body; the number of debris groups.
std::pair<std::vector<std::vector<int>>, int> real_bodies(const PieceMesh& mesh) {
    // The first group is taken as the main body and is never tested for debris itself. With one
    // group or none there is nothing to sort out.
    std::vector<std::vector<int>> groups = geom::split_bodies(mesh.points, mesh.faces);
    if (groups.size() <= 1) return {std::move(groups), 0};
    std::vector<std::vector<int>> bodies(1, groups.front());
    int debris = 0;
    for (std::size_t i = 1; i < groups.size(); ++i) {
        const geom::BodyMesh body = geom::body_mesh(mesh.points, mesh.faces, groups[i]);
        const Vec3 size = bounds(body.V).size();
        const double smallest = std::min({size[0], size[1], size[2]});
        // Either limit is enough: a wide but paper-thin flake counts as debris even if its volume
        // is above the volume limit.
        if (volume_mm3(body.V, body.F) < DEBRIS_MAX_VOLUME_MM3 || smallest < DEBRIS_MIN_SIZE_MM) {
            // Debris is added to the main body instead of being dropped, so its triangles still
            // reach the print copy.
            bodies.front().insert(bodies.front().end(), groups[i].begin(), groups[i].end());
            ++debris;
        } else {
            bodies.push_back(std::move(groups[i]));
        }
    }
    // The appended debris broke the ascending order of the triangle numbers.
    std::sort(bodies.front().begin(), bodies.front().end());
    return {std::move(bodies), debris};
}

// Cut faces of a part of the piece on its box planes: faces of positive area, and the male ones.
struct PartCuts {
    CapAreas areas;
    std::vector<BoxFace> male;
};

// Like the measuring of a whole piece, but on one body, with extent being the box around that
// body. Areas and protrusions therefore count only what this body contributes.
PartCuts part_cuts(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces, const CutBox& box,
                   const std::vector<BoxFace>& allowed, const Bounds& extent) {
    PartCuts cuts;
    const Eigen::VectorXd areas = triangle_areas(points, faces);
    for (const auto& [face, tris] : classify_caps(points, faces, box, allowed)) {
        double area = 0.0;
        for (int t : tris) area += areas(t);
        // Written as a negation so that a NaN area is dropped along with zero.
        if (!(area > 0.0)) continue;
        cuts.areas.emplace_back(face, area);
        if (face_protrusion_mm(extent, box, face) > PROTRUSION_MIN_MM) cuts.male.push_back(face);
    }
    return cuts;
}

// Three outcomes: one body known not to fit gives false, even beside unknown ones; otherwise one
// unknown makes the whole unknown. {true, unknown} is unknown, {unknown, false} is false.
std::optional<bool> all_fit(const std::vector<BodyPrint>& bodies) {
    bool all_true = true;
    for (const BodyPrint& b : bodies) {
        if (b.fits && !*b.fits) return false;
        all_true = all_true && b.fits.has_value();
    }
    if (all_true) return true;
    return std::nullopt;
}

// The bodies of a piece laid each on its own, and their row side by side.
PrintBlock multi_body_print(const fs::path& workzone, const Measured& m, const std::vector<std::vector<int>>& bodies,
                            const std::vector<BoxFace>& allowed, double tall_ratio,
                            const std::optional<Vec3>& cut_size, std::vector<std::string>& errors) {
    const fs::path print_dir = workzone / PRINT_DIRNAME;
    const fs::path bodies_dir = print_dir / BODIES_DIRNAME;
    fs::create_directories(bodies_dir);
    const std::string name = m.path.filename().string();
    const std::string stem = m.path.stem().string();
    const std::string suffix = m.path.extension().string();
    PrintBlock block;
    std::vector<Eigen::MatrixX3d> laid;
    std::vector<Eigen::MatrixX3i> laid_faces;
    std::vector<std::vector<geom::Rgb>> laid_rgb;
    // Bodies are handled in the order given, and block.bodies keeps it. measure relies on this
    // when it matches block.bodies[i] with bodies[i].
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const geom::BodyMesh body = geom::body_mesh(m.mesh.points, m.mesh.faces, bodies[i]);
        PieceMesh part;
        part.points = body.V;
        part.faces = body.F;
        // The body has its own point numbering; original_points leads from each of its points back
        // to the piece, where the colours are.
        if (m.mesh.has_rgb())
            for (int p : body.original_points) part.rgb.push_back(m.mesh.rgb[static_cast<std::size_t>(p)]);
        const Bounds extent = bounds(part.points);
        PartCuts cuts;
        // Without a box or allowed faces cuts stays empty, and the body is then laid by its
        // largest face.
        if (m.box && !allowed.empty()) cuts = part_cuts(part.points, part.faces, *m.box, allowed, extent);

        BodyPrint record;
        record.index = static_cast<int>(i) + 1;
        if (!cuts.areas.empty()) {
            const Pose pose = choose_orientation(extent.size(), cuts.areas, tall_ratio, cut_size, cuts.male,
                                                 flat_contact_areas(part.points, part.faces, extent));
            record.down_face = pose.down_face;
            record.rule = pose.rule;
            record.fallback = pose.fallback;
            record.fits = pose.fits;
            record.rotation = rotation_matrix(pose.down_face);
            record.size_mm = pose.size_mm;
        } else {
            // No box face is involved here, so down_face stays empty and no bed triangles are
            // marked for this body. The turn may be at any angle.
            const FaceDownTurn turn = largest_face_down(part.points, part.faces);
            record.rule = turn.rule + " (no cut face)";
            record.rotation = turn.rotation;
            const Vec3 size = bounds(rotate_points(part.points, turn.rotation)).size();
            // The test uses the exact size; only the stored one is rounded.
            record.fits = fits_in(size, cut_size);
            record.size_mm = rounded(size, 3);
        }
        const std::string file_name = stem + "_body_" + std::to_string(record.index) + suffix;
        // The points as laid are kept, because the row below is put together from them and not
        // from the original positions.
        laid.push_back(write_print_copy(part, m.path, bodies_dir / file_name, record.rotation));
        laid_faces.push_back(part.faces);
        laid_rgb.push_back(part.rgb);
        record.file = std::string(PRINT_DIRNAME) + "/" + std::string(BODIES_DIRNAME) + "/" + file_name;
        record.triangles = part.faces.rows();
        record.volume_mm3 = round_to(volume_mm3(part.points, part.faces), 2);
        for (const auto& [face, area] : cuts.areas) record.cut_face_areas_mm2.emplace_back(face, round_to(area, 2));
        record.male_faces = cuts.male;
        // Only a definite no is reported. An unknown fit is passed over, and the body is written
        // in either case.
        if (record.fits && !*record.fits)
            errors.push_back(name + " body " + std::to_string(record.index) +
                             ": no print position fits the cut sizes, " + record.rule + " kept");
        block.bodies.push_back(std::move(record));
    }

    // The row: bodies along X in order, BODY_GAP_MM apart, centred on X = 0, each centred on
    // Y = 0 and standing on Z = 0.
    double width = BODY_GAP_MM * double(laid.size() - 1);
    std::vector<Bounds> extents;
    for (const auto& points : laid) {
        extents.push_back(bounds(points));
        // Sum of the bodies' X sizes on top of the gaps between them: three bodies of 10, 20 and
        // 30 need 60 plus two gaps. The caller passes at least two bodies, so the gap count cannot
        // go below zero.
        width += extents.back().size()[0];
    }
    Eigen::Index total_points = 0, total_faces = 0;
    for (std::size_t i = 0; i < laid.size(); ++i) total_points += laid[i].rows(), total_faces += laid_faces[i].rows();
    Eigen::MatrixX3d points(total_points, 3);
    Eigen::MatrixX3i faces(total_faces, 3);
    // Colours belong to points one by one. If one body lacked them, the colours after it would
    // land on the wrong points, so it is all or none.
    const bool coloured = m.mesh.has_rgb() && std::all_of(laid_rgb.begin(), laid_rgb.end(), [](const auto& c) {
                              return !c.empty();
                          });
    PieceMesh row;
    double x = -width / 2.0;
    Eigen::Index p0 = 0, f0 = 0;
    for (std::size_t i = 0; i < laid.size(); ++i) {
        const Bounds& e = extents[i];
        // Puts the body's low X edge at x. With x = -35, a body reaching from -10 to 10 is shifted
        // by -25 and ends up between -35 and -15.
        const Eigen::RowVector3d shift(x - e.low[0], -(e.low[1] + e.high[1]) / 2.0, -e.low[2]);
        points.middleRows(p0, laid[i].rows()) = laid[i].rowwise() + shift;
        // Each body counts its points from 0, so its faces are raised by the points already
        // placed: after 100 points, face (0, 1, 2) becomes (100, 101, 102).
        faces.middleRows(f0, laid_faces[i].rows()) = laid_faces[i].array() + static_cast<int>(p0);
        if (coloured) row.rgb.insert(row.rgb.end(), laid_rgb[i].begin(), laid_rgb[i].end());
        p0 += laid[i].rows();
        f0 += laid_faces[i].rows();
        x += e.size()[0] + BODY_GAP_MM;
    }
    row.points = std::move(points);
    row.faces = std::move(faces);
    // The bodies are already turned, hence the identity. The row gets the same path a single-body
    // piece would have, so every measured piece has its print copy under its own name.
    write_print_copy(row, m.path, print_dir / name, Eigen::Matrix3d::Identity());
    block.file = std::string(PRINT_DIRNAME) + "/" + name;
    block.rule = std::to_string(bodies.size()) +
                 " separate bodies, each laid on its largest cut face; the slicer arranges them and adds plates if "
                 "needed";
    block.fallback = std::any_of(block.bodies.begin(), block.bodies.end(), [](const BodyPrint& b) { return b.fallback; });
    // Judged body by body and not by the row, which may well be wider than the allowed size
    // although each body fits by itself. size_mm below is that of the row.
    block.fits = all_fit(block.bodies);
    block.size_mm = rounded(bounds(row.points).size(), 3);
    return block;
}

// Measures one piece into its entry; throws on a piece that cannot be read or measured.
void measure(const AnalysisRequest& request, const std::map<std::string, FaceNeighbours>& neighbours, Measured& m,
             PieceEntry& entry, std::vector<std::string>& errors) {
    const std::string name = m.path.filename().string();
    const std::string box_name = box_name_of(m.path);
    entry.cube = box_name;
    // Results go into entry as they are found. If a later step throws, the fields filled so far
    // remain beside the error.
    m.mesh = read_piece(m.path);
    m.bounds = bounds(m.mesh.points);
    entry.size_mm = rounded(m.bounds.size(), 3);
    entry.volume_mm3 = round_to(volume_mm3(m.mesh.points, m.mesh.faces), 2);
    entry.triangles = m.mesh.faces.rows();

    std::vector<CutFaceRecord> records;
    CapAreas exact_areas;
    std::vector<BoxFace> male;
    int sockets = 0;
    std::vector<BoxFace> allowed;
    // An unknown box does not fail the piece: it is noted, the cut faces stay empty, and the piece
    // is still split, laid and written.
    const auto box = request.boxes.find(box_name);
    if (box != request.boxes.end()) {
        m.box = box->second;
        const auto n = neighbours.find(box_name);
        allowed = allowed_faces(n == neighbours.end() ? std::nullopt : std::optional<FaceNeighbours>(n->second));
        m.classified = classify_caps(m.mesh.points, m.mesh.faces, *m.box, allowed);
        const Eigen::VectorXd areas = triangle_areas(m.mesh.points, m.mesh.faces);
        for (const auto& [face, tris] : m.classified) {
            double area = 0.0;
            for (int t : tris) area += areas(t);
            if (!(area > 0.0)) continue;
            geom::GeosGeom outline = cap_polygon(m.mesh.points, m.mesh.faces, tris, planning::face_axis(face));
            CutFaceRecord r;
            r.face = face;
            r.area_mm2 = round_to(area, 2);
            r.plane_mm = round_to(face_plane(*m.box, face), 4);
            const std::vector<double> holes = polygon_holes(outline.get());
            r.holes = static_cast<int>(holes.size());
            // Sockets are counted among the holes of the outline with the help of
            // request.tenon_base_mm, and their sum over the faces becomes entry.tenons.
            r.tenon_sockets = count_tenon_sockets(holes, request.tenon_base_mm);
            const double protrusion = face_protrusion_mm(m.bounds, *m.box, face);
            r.protrudes_mm = round_to(protrusion, 3);
            if (protrusion > PROTRUSION_MIN_MM) male.push_back(face);
            sockets += r.tenon_sockets;
            records.push_back(r);
            // The unrounded area goes to the choice of the print position; the record only holds
            // the rounded one.
            exact_areas.emplace_back(face, area);
            // Moved last, since the holes are read from the outline above. A face without an
            // outline keeps its record but cannot form a join.
            if (outline) m.geometry.emplace_back(face, std::move(outline));
        }
    } else {
        errors.push_back(printf_text("%s: cut box %s unknown, cut faces not measured", name, box_name));
    }
    entry.cut_faces = records;
    entry.male_faces = male;
    entry.tenons = sockets;

    auto [bodies, debris] = real_bodies(m.mesh);
    entry.body_count = static_cast<int>(bodies.size());
    entry.debris_bodies = debris;
    const fs::path print_dir = request.workzone / PRINT_DIRNAME;
    if (bodies.size() > 1) {
        entry.print = multi_body_print(request.workzone, m, bodies, allowed, request.tall_ratio, request.cut_size, errors);
        // A cut face of the piece can be shared by several bodies that are laid on different
        // faces. Only the triangles of the down face that belong to this body are marked: with {4,
        // 9, 30} on the face and 0 to 10 in the body, 4 and 9 are taken.
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            const auto& down = entry.print->bodies[i].down_face;
            const std::vector<int>* on = down ? m.triangles_of(*down) : nullptr;
            if (!on) continue;
            std::vector<int> mine = bodies[i];
            // binary_search needs sorted input, and this does not count on the order in which the
            // bodies arrive.
            std::sort(mine.begin(), mine.end());
            for (int t : *on)
                if (std::binary_search(mine.begin(), mine.end(), t)) m.bed.push_back(t);
        }
    } else {
        const Pose pose = choose_orientation(m.bounds.size(), exact_areas, request.tall_ratio, request.cut_size, male,
                                             flat_contact_areas(m.mesh.points, m.mesh.faces, m.bounds));
        PrintBlock block;
        block.file = std::string(PRINT_DIRNAME) + "/" + name;
        block.down_face = pose.down_face;
        block.rule = pose.rule;
        block.fallback = pose.fallback;
        block.fits = pose.fits;
        block.rotation = rotation_matrix(pose.down_face);
        block.size_mm = pose.size_mm;
        write_print_copy(m.mesh, m.path, print_dir / name, *block.rotation);
        if (pose.fits && !*pose.fits)
            errors.push_back(printf_text("%s: no print position fits the cut sizes, %s kept", name, pose.rule));
        // With a single body the whole down face rests on the bed, so its triangles are taken over
        // without a filter.
        if (pose.down_face)
            if (const std::vector<int>* on = m.triangles_of(*pose.down_face)) m.bed = *on;
        entry.print = std::move(block);
    }
    // An empty list, as opposed to none, marks the piece as measured. The join steps in
    // analyze_workzone use it without checking, so it must be set for every piece that gets
    // through here.
    entry.joins = std::vector<Join>{};
}

void draw_pictures(const AnalysisRequest& request, std::vector<Measured>& measured, Analysis& analysis,
                   const PictureFactory& factory) {
    const fs::path dir = request.workzone / PICTURES_DIRNAME;
    // Colours are given before anything can fail, so entries have them even without pictures; the
    // drawing below also reads them unchecked.
    for (Measured& m : measured) {
        PieceEntry& entry = analysis.pieces[m.entry];
        entry.colour_rgb = palette_color(entry.id - 1);
    }
    try {
        // A factory that throws and one that returns null end up in the same outer handler, which
        // records one error for all pictures.
        std::unique_ptr<PictureMaker> maker = factory();
        if (!maker) throw std::runtime_error("no picture renderer");
        std::vector<PictureItem> items;
        for (Measured& m : measured) {
            PieceEntry& entry = analysis.pieces[m.entry];
            std::vector<int> caps;
            for (const auto& [face, tris] : m.classified) caps.insert(caps.end(), tris.begin(), tris.end());
            const vtkSmartPointer<vtkPolyData> polydata = m.mesh.polydata();
            const std::string stem = m.path.stem().string();
            const fs::path front = dir / (stem + ".png");
            const fs::path back = dir / (stem + std::string(BACK_SUFFIX) + ".png");
            // One piece that cannot be drawn does not hold up the rest. The paths are stored only
            // after both views are written, so an entry never names a picture whose drawing threw.
            try {
                maker->piece(polydata, caps, front, *entry.colour_rgb, m.bed, back);
                entry.picture = workzone_relative(request.workzone, front);
                entry.picture_back = workzone_relative(request.workzone, back);
            } catch (const std::exception& e) {
                logger().warning("Quotation: picture failed: ", m.path.string(), " (", e.what(), ")");
                analysis.errors.push_back(m.path.filename().string() + ": picture: " + e.what());
            }
            // Added even if the piece's own picture failed, so the overview still shows it. caps
            // is given away here and must not be used afterwards.
            items.push_back({polydata, std::move(caps), std::to_string(entry.id), m.bounds.centre(), *entry.colour_rgb});
        }
        if (!items.empty()) {
            const fs::path front = dir / OVERVIEW_NAME, back = dir / OVERVIEW_BACK_NAME;
            maker->overview(items, front, back);
            analysis.overview_picture = workzone_relative(request.workzone, front);
            analysis.overview_picture_back = workzone_relative(request.workzone, back);
        }
    } catch (const std::exception& e) {
        logger().warning("Quotation: pictures failed (", e.what(), ")");
        analysis.errors.push_back(std::string("pictures: ") + e.what());
    }
}

Json face_list(const std::vector<BoxFace>& faces) {
    Json out = Json::array();
    for (BoxFace f : faces) out.push_back(std::string(planning::face_name(f)));
    return out;
}

Json face_or_null(const std::optional<BoxFace>& face) {
    return face ? Json(std::string(planning::face_name(*face))) : Json();
}

// Keeps the three states apart: true, false, and null for unknown.
Json fit_json(const std::optional<bool>& fits) { return fits ? Json(*fits) : Json(); }

Json size_json(const Vec3& v) { return Json::array({v[0], v[1], v[2]}); }

// For turns that lay a box face down, whose entries should be whole numbers: 6e-17 becomes 0 and
// 0.9999999 becomes 1. A slanted turn would be destroyed by this and goes through float_rows.
Json integer_rows(const Eigen::Matrix3d& R) {
    Json rows = Json::array();
    for (int i = 0; i < 3; ++i)
        rows.push_back(Json::array({std::llround(R(i, 0)), std::llround(R(i, 1)), std::llround(R(i, 2))}));
    return rows;
}

Json float_rows(const Eigen::Matrix3d& R) {
    Json rows = Json::array();
    for (int i = 0; i < 3; ++i)
        rows.push_back(Json::array({round_to(R(i, 0), 6), round_to(R(i, 1), 6), round_to(R(i, 2), 6)}));
    return rows;
}

}  // namespace

std::unique_ptr<PictureMaker> offscreen_pictures() { return std::make_unique<OffscreenPictures>(); }

Analysis analyze_workzone(const AnalysisRequest& request, const PictureFactory& pictures) {
    Analysis analysis;
    // Both counters are optional values and are added to below, so they need a start at 0.
    analysis.join_count = 0;
    analysis.tenon_sockets = 0;
    analysis.print_folder = std::string(PRINT_DIRNAME);
    analysis.pictures_folder = std::string(PICTURES_DIRNAME);
    const fs::path& wz = request.workzone;
    for (std::string_view dir : {PRINT_DIRNAME, PICTURES_DIRNAME}) {
        std::string why;
        // Neither a folder that could not be removed nor one that could not be made ends the
        // analysis here; the first is logged, the second leaves its error in ec.
        if (!remove_inside(wz, wz / dir, &why)) logger().debug(why);
        std::error_code ec;
        fs::create_directories(wz / dir, ec);
    }
    const auto neighbours = cube_neighbors(request.boxes);

    std::vector<fs::path> paths = request.piece_files;
    // Ids follow the sorted order, so they do not depend on the order in which the request lists
    // the files.
    std::sort(paths.begin(), paths.end(), path_less);
    std::vector<Measured> measured;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        PieceEntry entry;
        entry.id = static_cast<int>(i) + 1;
        entry.file = workzone_relative(wz, paths[i]);
        Measured m;
        // Holds because each path adds exactly one entry, whether it succeeds or fails. The entry
        // at index i therefore has the id i + 1.
        m.entry = i;
        m.path = paths[i];
        try {
            measure(request, neighbours, m, entry, analysis.errors);
            measured.push_back(std::move(m));
        } catch (const std::exception& e) {
            logger().warning("Quotation: piece analysis failed: ", paths[i].string(), " (", e.what(), ")");
            entry.error = std::string("analysis failed: ") + e.what();
            analysis.errors.push_back(paths[i].filename().string() + ": " + e.what());
        }
        analysis.pieces.push_back(std::move(entry));
    }

    // Joins, counted once from the positive side of each pair of facing cut faces.
    for (const Measured& a : measured) {
        if (!a.box) continue;
        // Looking only from the positive side finds each touching pair once, as the partner is
        // then always on the negative side.
        for (BoxFace face : planning::POSITIVE_FACES) {
            const geom::GeosGeom* mine = a.geometry_of(face);
            if (!mine) continue;
            const int axis = planning::face_axis(face);
            const double plane = a.box->max[static_cast<std::size_t>(axis)];
            for (const Measured& b : measured) {
                if (&b == &a || !b.box) continue;
                // The box planes must meet first: a maximum of 100 here needs a minimum of about
                // 100 there. Boxes on the same plane may still lie apart sideways, which the
                // overlap of the outlines settles.
                if (!(std::abs(b.box->min[static_cast<std::size_t>(axis)] - plane) < PLANE_MATCH_TOL_MM)) continue;
                const geom::GeosGeom* theirs = b.geometry_of(planning::opposite(face));
                const double overlap = theirs ? overlap_area(mine->get(), theirs->get()) : 0.0;
                if (!(overlap > JOIN_MIN_AREA_MM2)) continue;
                PieceEntry& ea = analysis.pieces[a.entry];
                PieceEntry& eb = analysis.pieces[b.entry];
                // Both pieces get the join, each with its own face and the other's id, but it
                // counts as one in join_count.
                ea.joins->push_back({eb.id, face, round_to(overlap, 2)});
                eb.joins->push_back({ea.id, planning::opposite(face), round_to(overlap, 2)});
                ++*analysis.join_count;
            }
        }
    }
    for (const Measured& m : measured) {
        PieceEntry& entry = analysis.pieces[m.entry];
        // The set drops repeats and sorts: two pieces joined over two separate faces have two
        // joins but list each other once as neighbours.
        std::set<int> ids;
        for (const Join& j : *entry.joins) ids.insert(j.piece);
        entry.neighbours = std::vector<int>(ids.begin(), ids.end());
    }

    draw_pictures(request, measured, analysis, pictures);

    if (!measured.empty()) {
        // Grows one box around all measured pieces. Failed pieces are missing from size and
        // volume, and with none measured both values stay unset.
        Bounds all = measured.front().bounds;
        double volume = 0.0;
        for (const Measured& m : measured) {
            for (std::size_t k = 0; k < 3; ++k) {
                all.low[k] = std::min(all.low[k], m.bounds.low[k]);
                all.high[k] = std::max(all.high[k], m.bounds.high[k]);
            }
            volume += volume_mm3(m.mesh.points, m.mesh.faces);
        }
        analysis.model_size_mm = rounded(all.size(), 3);
        analysis.total_volume_mm3 = round_to(volume, 2);
    }
    // Runs over every entry, failed ones included, which is why missing tenons count as 0. A piece
    // with unknown fit is not listed as not fitting.
    for (const PieceEntry& entry : analysis.pieces) {
        *analysis.tenon_sockets += entry.tenons.value_or(0);
        if (entry.print && entry.print->fits && !*entry.print->fits) analysis.pieces_not_fitting.push_back(entry.id);
    }
    return analysis;
}

TenonPrint write_tenon_print_copy(const fs::path& workzone, const fs::path& tenon_file) {
    const fs::path source = workzone / tenon_file;
    const PieceMesh mesh = read_piece(source);
    // A tenon has no cut box to go by, so it is laid on its largest face. The copy lands in the
    // print folder that analyze_workzone clears at its start, so this call belongs after the
    // analysis.
    const FaceDownTurn turn = largest_face_down(mesh.points, mesh.faces);
    const fs::path dir = workzone / PRINT_DIRNAME;
    fs::create_directories(dir);
    const std::string name = tenon_file.filename().string();
    const Eigen::MatrixX3d turned = rotate_points(mesh.points, turn.rotation);
    write_stl(dir / name, turned, mesh.faces);
    TenonPrint print;
    print.file = std::string(PRINT_DIRNAME) + "/" + name;
    print.rule = turn.rule;
    print.face_area_mm2 = turn.face_area_mm2;
    print.rotation = turn.rotation;
    print.size_mm = rounded(bounds(turned).size(), 3);
    return print;
}

Json print_block_to_json(const PrintBlock& p) {
    Json d = Json::object();
    d["file"] = p.file;
    d["down_face"] = face_or_null(p.down_face);
    d["rule"] = p.rule;
    d["fallback"] = p.fallback;
    d["fits"] = fit_json(p.fits);
    // With several bodies there is no common turn, so this is null and each body carries its own
    // rotation below.
    d["rotation"] = p.rotation && !p.multi_body() ? integer_rows(*p.rotation) : Json();
    d["size_mm"] = size_json(p.size_mm);
    // A single-body piece ends here; the keys that follow exist only for pieces with several
    // bodies.
    if (!p.multi_body()) return d;
    d["body_count"] = p.bodies.size();
    d["body_gap_mm"] = BODY_GAP_MM;
    Json bodies = Json::array();
    for (const BodyPrint& b : p.bodies) {
        Json r = Json::object();
        r["index"] = b.index;
        r["file"] = b.file;
        r["triangles"] = b.triangles;
        r["volume_mm3"] = b.volume_mm3;
        Json areas = Json::object();
        for (const auto& [face, area] : b.cut_face_areas_mm2) areas[std::string(planning::face_name(face))] = area;
        r["cut_face_areas_mm2"] = areas;
        r["male_faces"] = face_list(b.male_faces);
        r["down_face"] = face_or_null(b.down_face);
        r["rule"] = b.rule;
        r["fallback"] = b.fallback;
        r["fits"] = fit_json(b.fits);
        r["rotation"] = float_rows(b.rotation);
        r["size_mm"] = size_json(b.size_mm);
        bodies.push_back(std::move(r));
    }
    d["bodies"] = std::move(bodies);
    return d;
}

// Unset values leave out their key instead of writing null. A piece that failed thus shows what
// was measured before the failure plus its error, while a measured piece without cut faces has an
// empty "cut_faces" and a count of 0.
Json piece_entry_to_json(const PieceEntry& e) {
    Json d = Json::object();
    d["id"] = e.id;
    d["file"] = e.file;
    if (e.cube) d["cube"] = *e.cube;
    if (e.size_mm) d["size_mm"] = size_json(*e.size_mm);
    if (e.volume_mm3) d["volume_mm3"] = *e.volume_mm3;
    if (e.triangles) d["triangles"] = *e.triangles;
    if (e.cut_faces) {
        Json faces = Json::object();
        for (const CutFaceRecord& r : *e.cut_faces) {
            Json f = Json::object();
            f["area_mm2"] = r.area_mm2;
            f["plane_mm"] = r.plane_mm;
            f["holes"] = r.holes;
            f["tenon_sockets"] = r.tenon_sockets;
            f["protrudes_mm"] = r.protrudes_mm;
            faces[std::string(planning::face_name(r.face))] = std::move(f);
        }
        d["cut_faces"] = std::move(faces);
        d["cut_face_count"] = e.cut_faces->size();
    }
    if (e.male_faces) d["male_faces"] = face_list(*e.male_faces);
    if (e.tenons) d["tenons"] = *e.tenons;
    if (e.body_count) d["body_count"] = *e.body_count;
    if (e.debris_bodies) d["debris_bodies"] = *e.debris_bodies;
    if (e.print) d["print"] = print_block_to_json(*e.print);
    if (e.joins) {
        Json joins = Json::array();
        for (const Join& j : *e.joins)
            joins.push_back(Json{{"piece", j.piece}, {"face", std::string(planning::face_name(j.face))}, {"area_mm2", j.area_mm2}});
        d["joins"] = std::move(joins);
    }
    // neighbours is set only after the joins are complete, so the count is written only when it is
    // final.
    if (e.neighbours) {
        d["join_count"] = e.joins ? e.joins->size() : 0;
        d["neighbours"] = *e.neighbours;
    }
    if (e.colour_rgb) d["colour_rgb"] = Json::array({(*e.colour_rgb)[0], (*e.colour_rgb)[1], (*e.colour_rgb)[2]});
    if (e.picture) d["picture"] = *e.picture;
    if (e.picture_back) d["picture_back"] = *e.picture_back;
    if (e.error) d["error"] = *e.error;
    if (!e.slicing.is_null()) d["slicing"] = e.slicing;
    return d;
}

Json tenon_print_to_json(const TenonPrint& p) {
    Json d = Json::object();
    d["file"] = p.file;
    d["rule"] = p.rule;
    d["face_area_mm2"] = p.face_area_mm2;
    // The turn comes from the largest face, which may be slanted, so it is written with decimals.
    d["rotation"] = float_rows(p.rotation);
    d["size_mm"] = size_json(p.size_mm);
    return d;
}

}  // namespace morcela::quotation
