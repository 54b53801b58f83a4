// The Save with smooth triangles, mode by mode, on a painted tetrahedron: the written body is
// read back through the mesh reader and checked closed, with every face's area kept and the
// colours where they were painted; the sidecar and the paint table read back agree with it.
#include "colorize/colorize_save.hpp"
#include "colorize/smooth_save.hpp"
#include "colorize/table_payload.hpp"
#include "geom/geos_ops.hpp"
#include "io/mesh_file.hpp"
#include "io/sidecar.hpp"
#include "paint/paint_archive.hpp"
#include "paint/paint_codec.hpp"
#include "paint/fine_store.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"
#include "test_paths.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

using namespace morcela;
using namespace morcela::colorize;
namespace fs = std::filesystem;

namespace {

const Rgb RED{255, 0, 0}, BLUE{0, 0, 255}, GREY{128, 128, 128}, GREEN{0, 200, 0}, YELLOW{250, 220, 0};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A closed tetrahedron as a soup (no shared point indices), outward faces, 10 mm edges.
struct Tetra {
    Eigen::MatrixX3d pts;
    Eigen::MatrixX3i faces;
    std::array<Eigen::Vector3d, 4> normal;
    std::array<double, 4> area;
};

Tetra tetra() {
    Tetra t;
    const Eigen::Vector3d a(0, 0, 0), b(10, 0, 0), c(0, 10, 0), d(0, 0, 10);
    const std::array<std::array<Eigen::Vector3d, 3>, 4> f{{{a, c, b}, {a, b, d}, {b, c, d}, {a, d, c}}};
    t.pts.resize(12, 3);
    t.faces.resize(4, 3);
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 3; ++k) {
            t.pts.row(3 * i + k) = f[i][k].transpose();
            t.faces(i, k) = 3 * i + k;
        }
        const Eigen::Vector3d n = (f[i][1] - f[i][0]).cross(f[i][2] - f[i][0]);
        t.normal[i] = n.normalized();
        t.area[i] = 0.5 * n.norm();
    }
    return t;
}

Region poly(std::initializer_list<std::array<double, 2>> ring) {
    geom::Ring r(static_cast<Eigen::Index>(ring.size()), 2);
    Eigen::Index i = 0;
    for (const auto& p : ring) r.row(i++) << p[0], p[1];
    return make_region(geom::make_polygon(r));
}

// Red from a domain edge of face 0 into its middle (the neighbour across that edge is split), a
// blue square inside face 1. Their areas in mm².
BrushRegions strokes() {
    return {{0, {{poly({{0.2, 0.0}, {0.6, 0.0}, {0.4, 0.3}}), RED}}},
            {1, {{poly({{0.1, 0.1}, {0.4, 0.1}, {0.4, 0.3}, {0.1, 0.3}}), BLUE}}}};
}
constexpr double RED_UV = 0.06, BLUE_UV = 0.06;  // areas in the (u, v) frames (the face is 0.5)

SaveRequest request(const Tetra& t, const fs::path& body, const std::optional<fs::path>& workzone) {
    SaveRequest r;
    r.source_path = body;
    r.pts = t.pts;
    r.faces = t.faces;
    r.face_rgb.assign(4, GREY);
    r.face_rgb0.assign(4, GREY);
    r.smooth = true;
    r.regions = strokes();
    r.project_dir = workzone;
    return r;
}

// The tetrahedron as a table: distinct points, faces onto them; row i is face i.
void tetra_table(const Tetra& t, Eigen::MatrixX3d& verts, Eigen::MatrixX3i& tri) { index_soup(t.pts, t.faces, verts, tri); }

// A triangle of another body appended to a table, far from the tetrahedron.
void add_other_row(Eigen::MatrixX3d& v, Eigen::MatrixX3i& f) {
    v.conservativeResize(v.rows() + 3, 3);
    v.bottomRows(3) << 50, 0, 0, 51, 0, 0, 50, 1, 0;
    f.conservativeResize(f.rows() + 1, 3);
    f.row(f.rows() - 1) << int(v.rows()) - 3, int(v.rows()) - 2, int(v.rows()) - 1;
}

struct Written {
    geom::IndexedMesh mesh;
    std::map<Rgb, double> area_of_colour;
    std::array<double, 4> area_of_face{};
    int open_edges = 0;
};

double tri_area(const geom::IndexedMesh& m, Eigen::Index f) {
    const Eigen::Vector3d a = m.V.row(m.F(f, 0)), b = m.V.row(m.F(f, 1)), c = m.V.row(m.F(f, 2));
    return 0.5 * (b - a).cross(c - a).norm();
}

// The body as the mesh reader gives it back: its colour areas, its area on each tetrahedron
// face (found by the normal) and its open edges (a directed edge not matched once by its reverse).
Written read_back(const fs::path& ply, const Tetra& t) {
    Written w;
    w.mesh = io::read_mesh(ply);
    using P = std::array<double, 3>;
    std::map<std::pair<P, P>, int> count;
    auto pt = [&](Eigen::Index f, int k) {
        const auto r = w.mesh.V.row(w.mesh.F(f, k % 3));
        return P{r(0), r(1), r(2)};
    };
    for (Eigen::Index f = 0; f < w.mesh.F.rows(); ++f) {
        const double a = tri_area(w.mesh, f);
        w.area_of_colour[w.mesh.face_rgb.at(static_cast<std::size_t>(f))] += a;
        const Eigen::Vector3d p0 = w.mesh.V.row(w.mesh.F(f, 0)), p1 = w.mesh.V.row(w.mesh.F(f, 1)),
                              p2 = w.mesh.V.row(w.mesh.F(f, 2));
        const Eigen::Vector3d n = (p1 - p0).cross(p2 - p0);
        if (n.norm() > 1e-12) {
            int best = 0;
            for (int i = 1; i < 4; ++i)
                if (n.normalized().dot(t.normal[i]) > n.normalized().dot(t.normal[best])) best = i;
            w.area_of_face[best] += a;
        }
        for (int k = 0; k < 3; ++k) ++count[{pt(f, k), pt(f, k + 1)}];
    }
    for (const auto& [e, c] : count) {
        const auto it = count.find({e.second, e.first});
        if (c != 1 || it == count.end() || it->second != 1) ++w.open_edges;
    }
    return w;
}

// Closed, every tetrahedron face keeps its area, the strokes (and the colours given) where painted.
void expect_body(const Written& w, const Tetra& t, const std::map<Rgb, double>& colours) {
    EXPECT_EQ(w.open_edges, 0);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(w.area_of_face[i], t.area[i], 1e-3) << "face " << i;
    for (const auto& [rgb, area] : colours) {
        const auto it = w.area_of_colour.find(rgb);
        ASSERT_NE(it, w.area_of_colour.end()) << int(rgb[0]) << "," << int(rgb[1]) << "," << int(rgb[2]);
        EXPECT_NEAR(it->second, area, 1e-3) << int(rgb[0]) << "," << int(rgb[1]) << "," << int(rgb[2]);
    }
}

// The output's faces (from the file) as points and faces for the link check.
void soup_of(const geom::IndexedMesh& m, Eigen::MatrixX3d& pts, Eigen::MatrixX3i& faces) {
    pts = m.V;
    faces = m.F;
}

}  // namespace

// One case per mode; each writes the body, its sidecar and the table the mode calls for.
TEST(ColorizeSmoothSave, ModesWriteConsistentFiles) {
    const Tetra t = tetra();
    const double red = RED_UV * 2 * t.area[0], blue = BLUE_UV * 2 * t.area[1];
    Eigen::MatrixX3d tv;
    Eigen::MatrixX3i tf;
    tetra_table(t, tv, tf);

    enum class Setup { Stl, NoWorkzone, SharedTable, OwnTable, TableOfOthers, CutPiece };
    struct Case {
        const char* name;
        Setup setup;
        SaveMode mode;
    };
    const std::vector<Case> cases{
        {"STL at the Workzone root: a table on the pieces", Setup::Stl, SaveMode::C1},
        {"no Workzone: the PLY alone", Setup::NoWorkzone, SaveMode::C1},
        {"STL beside another body's table: the pieces join it", Setup::SharedTable, SaveMode::C1},
        {"body of whole triangles of its own table: regenerated", Setup::OwnTable, SaveMode::C2},
        {"table holding another body's row: kept", Setup::TableOfOthers, SaveMode::C3},
        {"cut piece, a face inside a larger triangle: kept", Setup::CutPiece, SaveMode::C3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path wz = test::scratch_dir("colorize_smooth_save_" + std::to_string(int(c.setup)));
        const bool stl = c.setup == Setup::Stl || c.setup == Setup::SharedTable;
        const fs::path body = wz / (stl ? "body.stl" : "body.ply");
        SaveRequest r = request(t, body, c.setup == Setup::NoWorkzone ? std::nullopt : std::optional(wz));
        std::map<Rgb, double> colours{{RED, red}, {BLUE, blue}};
        // Painted table row 2 (yellow, state 2) and face 3 recoloured green with OK where a table exists.
        const std::vector<std::string> strs{"", "", "8", ""};
        const std::vector<paint::Rgb8> base(4, GREY);
        const std::vector<paint::Rgb8> palette{GREEN, YELLOW};
        const bool with_table =
            c.setup == Setup::OwnTable || c.setup == Setup::TableOfOthers || c.setup == Setup::CutPiece;
        if (with_table) r.face_rgb[2] = r.face_rgb0[2] = YELLOW;  // a painted face shows its paint
        if (stl) {
            std::ofstream(body) << "solid body\nendsolid body\n";
        } else {
            write_colorized_ply(t.pts, t.faces, r.face_rgb, body);
        }
        if (c.setup == Setup::SharedTable) {
            Eigen::MatrixX3d v(3, 3);
            v << 50, 0, 0, 51, 0, 0, 50, 1, 0;
            Eigen::MatrixX3i f(1, 3);
            f << 0, 1, 2;
            paint::write_paint_table(wz, v, f, {"4"}, {GREY}, {YELLOW}, 1);
        }
        if (with_table) {
            Eigen::MatrixX3d v = tv;
            Eigen::MatrixX3i f = tf;
            std::vector<std::string> s = strs;
            std::vector<paint::Rgb8> b = base;
            if (c.setup == Setup::TableOfOthers) {
                add_other_row(v, f);
                s.push_back("4");
                b.push_back(GREY);
            }
            if (c.setup == Setup::CutPiece) {
                // Row 0 is twice face 0 in its own plane: face 0 is a part of it.
                v.conservativeResize(v.rows() + 2, 3);
                v.row(v.rows() - 2) = 2.0 * t.pts.row(1);
                v.row(v.rows() - 1) = 2.0 * t.pts.row(2);
                f(0, 1) = int(v.rows()) - 2;
                f(0, 2) = int(v.rows()) - 1;
            }
            paint::write_paint_table(wz, v, f, s, b, palette);
            io::write_sidecar(body, std::nullopt, 4);
            r.face_rgb[3] = GREEN;  // an OK colour of the palette
            colours[GREEN] = t.area[3];
            colours[YELLOW] = t.area[2];
        }
        const std::string table_before =
            fs::exists(paint::table_path(wz)) ? read_all(paint::table_path(wz)) : std::string();
        // The fine render of the table as it was: the Save brings it up to date instead of dropping it.
        if (with_table) {
            ASSERT_TRUE(paint::get_table_fine(paint::table_path(wz)));
        }

        std::vector<std::string> labels;
        SaveHooks hooks;
        hooks.progress = [&](const std::string& label, double) { labels.push_back(label); };
        const SaveResult res = run_colorize_save(r, hooks);
        ASSERT_EQ(res.outcome, SaveOutcome::Saved) << save_message_text(res) << res.smooth_fallback;
        EXPECT_EQ(res.mode, c.mode) << save_mode_name(res.mode);
        EXPECT_TRUE(res.smooth_fallback.empty()) << res.smooth_fallback;
        EXPECT_NE(std::find(labels.begin(), labels.end(), "Re-triangulating painted faces…"), labels.end());
        ASSERT_EQ(res.output, wz / "body.ply");

        if (with_table) {
            const auto fine = paint::peek_table_fine(paint::table_path(wz));
            ASSERT_TRUE(fine);
            EXPECT_EQ(fine->table->rows(), paint::load_paint_table(paint::table_path(wz)).rows());
        }
        const Written w = read_back(res.output, t);
        ASSERT_EQ(static_cast<std::size_t>(w.mesh.F.rows()), res.pieces);
        EXPECT_GT(res.pieces, 4u);
        expect_body(w, t, colours);
        Eigen::MatrixX3d out_pts;
        Eigen::MatrixX3i out_faces;
        soup_of(w.mesh, out_pts, out_faces);
        const auto sidecar = io::load_sidecar(res.output);

        switch (c.setup) {
            case Setup::NoWorkzone:
                EXPECT_FALSE(sidecar);
                EXPECT_FALSE(fs::exists(paint::table_path(wz)));
                break;
            case Setup::Stl:
            case Setup::OwnTable: {
                // One table row per piece, in the written order, each the written triangle itself.
                const paint::PaintTable table = paint::load_paint_table(paint::table_path(wz));
                ASSERT_EQ(table.rows(), res.pieces);
                ASSERT_TRUE(sidecar);
                EXPECT_TRUE(paint::is_identity_src(sidecar, static_cast<std::int64_t>(res.pieces)));
                EXPECT_TRUE(faces_match_whole(out_pts, out_faces, *sidecar, table, std::nullopt, 1 << 20, 1e-4, false));
                EXPECT_EQ(table.n_import, static_cast<std::int64_t>(res.pieces));
                // The palette holds the strokes' colours; a painted row's paint survives on its pieces.
                for (const Rgb& col : {RED, BLUE})
                    EXPECT_NE(std::find(table.palette.begin(), table.palette.end(), col), table.palette.end());
                double painted = 0;
                for (std::size_t k = 0; k < table.rows(); ++k) {
                    const std::string s = paint::paint_string(table, k).value_or("");
                    if (s.empty()) {
                        EXPECT_EQ(table.base_rgb[k], w.mesh.face_rgb[k]) << "row " << k;
                    } else {
                        painted += tri_area(w.mesh, static_cast<Eigen::Index>(k));
                        EXPECT_EQ(table.base_rgb[k], GREY);
                        EXPECT_EQ(w.mesh.face_rgb[k], YELLOW);
                    }
                }
                EXPECT_NEAR(painted, c.setup == Setup::OwnTable ? t.area[2] : 0.0, 1e-3);
                if (c.setup == Setup::OwnTable) {
                    EXPECT_EQ(std::vector<paint::Rgb8>(table.palette.begin(), table.palette.begin() + 2), palette);
                }
                break;
            }
            case Setup::SharedTable: {
                // The other body's row stays first and unchanged; the pieces follow it.
                EXPECT_TRUE(res.table_adopted);
                EXPECT_TRUE(res.table_archived);
                EXPECT_EQ(read_all(paint::archived_table_path(res.backup)), table_before);
                const paint::PaintTable table = paint::load_paint_table(paint::table_path(wz));
                ASSERT_EQ(table.rows(), res.pieces + 1);
                EXPECT_EQ(paint::paint_string(table, 0).value_or(""), "4");
                EXPECT_EQ(table.n_import, 1);
                EXPECT_EQ(table.palette, (std::vector<paint::Rgb8>{YELLOW, RED, BLUE}));
                ASSERT_TRUE(sidecar);
                ASSERT_EQ(sidecar->size(), res.pieces);
                for (std::size_t j = 0; j < res.pieces; ++j) EXPECT_EQ((*sidecar)[j], static_cast<std::int32_t>(j + 1));
                EXPECT_TRUE(faces_match_whole(out_pts, out_faces, *sidecar, table, std::nullopt, 1 << 20, 1e-4, false));
                break;
            }
            case Setup::TableOfOthers:
            case Setup::CutPiece: {
                // Rows never move; the stroke pieces point nowhere, the others into their triangle.
                const paint::PaintTable before = paint::load_paint_table(paint::archived_table_path(res.backup));
                const paint::PaintTable table = paint::load_paint_table(paint::table_path(wz));
                ASSERT_EQ(table.rows(), before.rows());
                EXPECT_EQ(table.verts, before.verts);
                EXPECT_EQ(table.faces, before.faces);
                ASSERT_TRUE(sidecar);
                ASSERT_EQ(sidecar->size(), res.pieces);
                EXPECT_TRUE(faces_match_whole(out_pts, out_faces, *sidecar, table, std::nullopt, 1 << 20, 1e-4, true));
                double unlinked = 0;
                for (std::size_t j = 0; j < res.pieces; ++j)
                    if ((*sidecar)[j] < 0) {
                        unlinked += tri_area(w.mesh, static_cast<Eigen::Index>(j));
                        EXPECT_TRUE(w.mesh.face_rgb[j] == RED || w.mesh.face_rgb[j] == BLUE);
                    }
                EXPECT_NEAR(unlinked, red + blue, 1e-3);
                // The stroke colours join the palette; face 3's row takes its OK colour, green (state 1).
                EXPECT_EQ(table.palette, (std::vector<paint::Rgb8>{GREEN, YELLOW, RED, BLUE}));
                EXPECT_EQ(paint::paint_string(table, 3).value_or(""), paint::encode_paint_state(1));
                for (std::size_t k : {1u, 2u}) EXPECT_EQ(paint::paint_string(table, k), paint::paint_string(before, k));
                break;
            }
        }
    }
}

// Refusals before anything is written, and the fall back to paint strings when no smooth mode applies.
TEST(ColorizeSmoothSave, RefusalsAndFallbacksLoseNothing) {
    const Tetra t = tetra();
    Eigen::MatrixX3d tv;
    Eigen::MatrixX3i tf;
    tetra_table(t, tv, tf);
    std::vector<paint::Rgb8> full;
    for (int i = 0; i < MAX_FILAMENTS; ++i) full.push_back({static_cast<std::uint8_t>(i), 7, 7});

    struct Case {
        const char* name;
        std::vector<paint::Rgb8> palette;
        bool ok_colour;       // face 3 given a colour the palette lacks
        bool short_sidecar;   // the sidecar does not describe this body
        SaveRefusal refusal;
    };
    const std::vector<Case> cases{
        {"stroke colours overflow the table's palette", full, false, false, SaveRefusal::TableColours},
        {"an OK colour overflows the table's palette", full, true, false, SaveRefusal::TableColoursOk},
        {"body not described by its sidecar: the question", {}, false, true, SaveRefusal::StrokesKept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path wz = test::scratch_dir("colorize_smooth_save_refused");
        const fs::path body = wz / "body.ply";
        SaveRequest r = request(t, body, wz);
        write_colorized_ply(t.pts, t.faces, r.face_rgb, body);
        // Cut-piece table (another body's row at the end), so the strokes would only grow its palette.
        Eigen::MatrixX3d v = tv;
        Eigen::MatrixX3i f = tf;
        add_other_row(v, f);
        paint::write_paint_table(wz, v, f, std::vector<std::string>(5), std::vector<paint::Rgb8>(5, GREY), c.palette);
        if (c.short_sidecar)
            io::write_sidecar(body, std::vector<std::int32_t>{0, 1, 2});
        else
            io::write_sidecar(body, std::nullopt, 4);
        if (c.ok_colour) {
            r.face_rgb[3] = {1, 2, 3};
            r.regions = {{0, {{poly({{0.2, 0.0}, {0.6, 0.0}, {0.4, 0.3}}), full[0]}}}};
        }
        const std::string table_before = read_all(paint::table_path(wz));
        const std::string body_before = read_all(body);
        bool asked = false;
        SaveHooks hooks;
        hooks.save_without_strokes = [&] {
            asked = true;
            return false;
        };
        const SaveResult res = run_colorize_save(r, hooks);
        EXPECT_EQ(res.outcome, SaveOutcome::Refused);
        EXPECT_EQ(res.refusal, c.refusal);
        EXPECT_EQ(asked, c.short_sidecar);
        if (c.refusal != SaveRefusal::StrokesKept) {
            EXPECT_EQ(res.count, MAX_FILAMENTS + (c.ok_colour ? 1 : 2));
            EXPECT_EQ(res.max, MAX_FILAMENTS);
        } else {
            EXPECT_FALSE(res.smooth_fallback.empty());
        }
        EXPECT_EQ(read_all(body), body_before);
        EXPECT_EQ(read_all(paint::table_path(wz)), table_before);
        EXPECT_FALSE(fs::exists(wz / "_backup_body"));
    }

    // The fine paint still computing: the guard's refusal, nothing written.
    const fs::path wz = test::scratch_dir("colorize_smooth_save_guard");
    SaveRequest r = request(t, wz / "body.stl", wz);
    std::ofstream(r.source_path) << "solid body\nendsolid body\n";
    SaveHooks busy;
    busy.fine_ready = [] { return false; };
    const SaveResult guarded = run_colorize_save(r, busy);
    EXPECT_EQ(guarded.refusal, SaveRefusal::GuardRefused);
    EXPECT_FALSE(fs::exists(wz / "body.ply"));
}

TEST(ColorizeSmoothSave, PaletteFilledByFaceCount) {
    const std::vector<Rgb> colours{GREY, BLUE, GREY, RED, GREY, BLUE};
    EXPECT_EQ(fill_palette({RED}, colours), (std::vector<Rgb>{RED, GREY, BLUE}));
    std::vector<Rgb> many;
    for (int i = 0; i < 20; ++i) many.push_back({static_cast<std::uint8_t>(i), 0, 0});
    EXPECT_EQ(fill_palette({}, many).size(), static_cast<std::size_t>(MAX_FILAMENTS));
    EXPECT_EQ(ok_changed_faces({GREY, RED}, {GREY, GREY}), (std::vector<bool>{false, true}));
    EXPECT_EQ(ok_changed_faces({GREY, RED}, {GREY}), (std::vector<bool>{false, false}));
}

// A body of whole table triangles that was split earlier: its pieces point at the table's rows,
// so the Save keeps every row (the pieces keep their paint) instead of regenerating the table.
// Copies in the backup folder keep a table of their own and do not hold the rows.
TEST(ColorizeSmoothSave, SplitPiecesKeepTheirRows) {
    const Tetra t = tetra();
    Eigen::MatrixX3d tv;
    Eigen::MatrixX3i tf;
    tetra_table(t, tv, tf);
    struct Case {
        const char* name;
        const char* piece;  // relative to the Workzone; none: no piece
        SaveMode mode;
    };
    const std::vector<Case> cases{
        {"no piece: regenerated", nullptr, SaveMode::C2},
        {"copy in the backup folder: regenerated", "_backup_body/body_step001.ply", SaveMode::C2},
        {"piece in a results folder: kept", "split_body/body_1.ply", SaveMode::C3},
        {"piece at the Workzone root: kept", "body_1.ply", SaveMode::C3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path wz = test::scratch_dir("colorize_smooth_save_split");
        const fs::path body = wz / "body.ply";
        SaveRequest r = request(t, body, wz);
        r.face_rgb[2] = r.face_rgb0[2] = YELLOW;
        write_colorized_ply(t.pts, t.faces, r.face_rgb, body);
        paint::write_paint_table(wz, tv, tf, {"", "", "8", ""}, std::vector<paint::Rgb8>(4, GREY), {GREEN, YELLOW});
        io::write_sidecar(body, std::nullopt, 4);

        // The piece: faces 2 (painted) and 3 of the body, rows 2 and 3 of the table.
        Eigen::MatrixX3d piece_pts = t.pts.bottomRows(6);
        Eigen::MatrixX3i piece_faces(2, 3);
        piece_faces << 0, 1, 2, 3, 4, 5;
        const std::vector<std::int32_t> piece_rows{2, 3};
        std::optional<fs::path> piece;
        if (c.piece) {
            piece = wz / c.piece;
            fs::create_directories(piece->parent_path());
            write_colorized_ply(piece_pts, piece_faces, {YELLOW, GREY}, *piece);
            io::write_sidecar(*piece, piece_rows);
        }
        auto piece_paint = [&](const paint::PaintTable& table) {
            std::vector<std::pair<std::string, paint::Rgb8>> out;
            for (std::int32_t row : piece_rows)
                out.emplace_back(paint::paint_string(table, static_cast<std::size_t>(row)).value_or(""),
                                 table.base_rgb.at(static_cast<std::size_t>(row)));
            return out;
        };
        const paint::PaintTable before = paint::load_paint_table(paint::table_path(wz));

        const SaveResult res = run_colorize_save(r, {});
        ASSERT_EQ(res.outcome, SaveOutcome::Saved) << save_message_text(res) << res.smooth_fallback;
        EXPECT_EQ(res.mode, c.mode) << save_mode_name(res.mode);
        if (!piece || c.mode != SaveMode::C3) continue;

        const paint::PaintTable after = paint::load_paint_table(paint::table_path(wz));
        EXPECT_EQ(after.rows(), before.rows());
        EXPECT_EQ(piece_paint(after), piece_paint(before));
        ASSERT_GE(after.palette.size(), before.palette.size());
        EXPECT_TRUE(std::equal(before.palette.begin(), before.palette.end(), after.palette.begin()));
        // The piece and its sidecar are untouched and still lie on their rows.
        EXPECT_EQ(io::load_sidecar(*piece), std::optional(piece_rows));
        EXPECT_TRUE(faces_match_whole(piece_pts, piece_faces, piece_rows, after, std::nullopt, 64, 1e-4, false));
        // The saved body points into the same table: its unpainted pieces keep their rows.
        const auto sidecar = io::load_sidecar(res.output);
        ASSERT_TRUE(sidecar);
        EXPECT_EQ(sidecar->size(), res.pieces);
    }
}
