// The engraving glyph set from the bundled font, and labels engraved with it.

#include "workers/engraving_glyphs.hpp"

#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_polydata.hpp"
#include "surfacic/engraving.hpp"

#include "surfacic/cube_pipeline.hpp"
#include "surfacic/piece_io.hpp"

#include "mesh_fixtures.hpp"
#include "test_paths.hpp"

#include <QTest>

#include <algorithm>
#include <filesystem>

using namespace morcela;

namespace {

// Looks at the outer rings only, since holes lie inside them. A glyph without polygons leaves
// 1e300, which fails the baseline check below.
double min_y(const std::vector<geom::PolygonRings>& g) {
    double v = 1e300;
    for (const auto& p : g) v = std::min(v, p.exterior.col(1).minCoeff());
    return v;
}
double max_y(const std::vector<geom::PolygonRings>& g) {
    double v = -1e300;
    for (const auto& p : g) v = std::max(v, p.exterior.col(1).maxCoeff());
    return v;
}
// Sums over all polygons of a glyph, because one character may be made of several separate
// outlines.
std::size_t hole_count(const std::vector<geom::PolygonRings>& g) {
    std::size_t n = 0;
    for (const auto& p : g) n += p.holes.size();
    return n;
}

}  // namespace

// QTest runs the private slots in declaration order. They share no state: a test that needs glyphs
// builds its own set, so the order does not matter.
class TestEngravingGlyphs : public QObject {
    Q_OBJECT

private slots:
    void bundled_font_is_shipped() {
        QVERIFY(std::filesystem::exists(workers::engraving_font_path()));
        // The licence text has to lie in the same folder as the font, so it is looked up next to
        // the font path.
        QVERIFY(std::filesystem::exists(workers::engraving_font_path().parent_path() / "OFL-LICENSE.txt"));
    }

    void every_character_has_an_upright_glyph_at_the_height() {
        const auto set = workers::build_glyph_set(14.0);
        QVERIFY(set);
        QCOMPARE(set->height, 14.0);
        QVERIFY(set->advance > 0.0);
        // One glyph per character of the charset; a character the font could not supply would make
        // the sizes differ.
        QCOMPARE(set->glyphs.size(), surfacic::CHARSET.size());
        const auto& eight = set->glyphs.at('8');
        // The requested height is measured on "8", from its lowest to its highest outline point,
        // to within 0.1.
        QVERIFY(std::abs((max_y(eight) - min_y(eight)) - 14.0) < 0.1);
        // Digits stand on the baseline; "_" hangs below "8"'s top, "." sits low.
        for (char d : std::string("0123456789")) {
            // Round digits usually dip a little under the baseline, hence the slack of 0.6. The
            // digit is the failure message, so a failure names it.
            QVERIFY2(std::abs(min_y(set->glyphs.at(d))) < 0.6, std::string(1, d).c_str());
            for (const auto& p : set->glyphs.at(d)) {
                // The set has a single advance for all characters, so each digit must fit between
                // 0 and that advance, give or take 0.5, or neighbours in a label would run into
                // each other.
                QVERIFY(p.exterior.col(0).minCoeff() > -0.5);
                QVERIFY(p.exterior.col(0).maxCoeff() < set->advance + 0.5);
            }
        }
        QVERIFY(max_y(set->glyphs.at('.')) < 5.0);
        QVERIFY(max_y(set->glyphs.at('_')) < 2.0);
    }

    void counters_are_holes() {
        const auto set = workers::build_glyph_set(14.0);
        QVERIFY(set);
        QCOMPARE(hole_count(set->glyphs.at('8')), std::size_t{2});
        // Only a lower bound: a plain zero has one counter, but one drawn with a slash across it
        // has more.
        QVERIFY(hole_count(set->glyphs.at('0')) >= 1);
        QCOMPARE(hole_count(set->glyphs.at('9')), std::size_t{1});
        QCOMPARE(hole_count(set->glyphs.at('1')), std::size_t{0});
    }

    void no_set_for_a_height_of_zero_or_less() {
        QVERIFY(!workers::build_glyph_set(0.0));
        QVERIFY(!workers::build_glyph_set(-3.0));
    }

    void a_missing_font_falls_back_to_the_default_font() {
        // The path does not exist, yet a set must come back, and its "8" must still measure the
        // requested 10.
        const auto set = workers::build_glyph_set(10.0, std::filesystem::path("/nonexistent/font.ttf"));
        QVERIFY(set);
        const auto& eight = set->glyphs.at('8');
        QVERIFY(std::abs((max_y(eight) - min_y(eight)) - 10.0) < 0.1);
    }

    void labels_compose_and_engrave_closed_pieces() {
        const auto set = workers::build_glyph_set(14.0);
        QVERIFY(set);
        auto label = surfacic::compose_label("1.2.1_1", &*set);
        QVERIFY(label);
        // An unknown character leaves a blank of one advance.
        auto spaced = surfacic::compose_label("1 1", &*set);
        QVERIFY(spaced);
        // The blank adds no area and the two digits do not overlap, so "1 1" has exactly twice the
        // area of "1".
        QVERIFY(std::abs(geom::area(spaced.get()) - 2 * geom::area(surfacic::compose_label("1", &*set).get())) < 1e-6);

        // Engraved at full height on a roomy face: letters are the label's glyph polygons.
        auto mesh = test::extrude(test::rect_ring(0, 0, 160, 60), {}, {0, 30});
        auto piece = geom::to_polydata(mesh);
        surfacic::EngraveReport rep;
        // The box spans x -20 to 180, y -20 to 80 and z -30 to 30. Of the block's faces only the
        // top, at z = 30, lies on a face of the box, which is why PositiveZ is expected.
        auto out = surfacic::engrave_part(piece, "1.2.1_1", {80, 30, 0}, {200, 100, 60}, &*set, {}, &rep);
        QVERIFY(rep.engraved);
        QVERIFY(rep.face == surfacic::BoxFace::PositiveZ);
        QCOMPARE(rep.height_mm, 14.0);
        QVERIFY(std::abs(rep.depth_mm - 2.8) < 1e-12);
        double letters = 0;
        for (const auto& p : rep.letter_polygons) letters += geom::area(geom::make_polygon(p.exterior, p.holes).get());
        // Area does not change when the label is moved or turned onto the face, so it can be
        // compared with the unplaced label.
        QVERIFY(std::abs(letters - geom::area(label.get())) < 1e-6 * letters);
        // Coincident points are merged first, because triangles that keep their own copies of a
        // corner do not share an edge by index.
        const auto er = geom::edge_report(geom::merge_identical_points(geom::from_polydata(out)));
        QVERIFY(er.closed_manifold());
        const double v0 = geom::signed_volume(mesh);
        const double v1 = geom::signed_volume(geom::merge_identical_points(geom::from_polydata(out)));
        // The volume lost is the letter area times the depth. The tolerance amounts to 0.001 mm of
        // mean depth, so the cut must average between 2.799 and 2.801 mm.
        QVERIFY(std::abs((v0 - v1) - letters * 2.8) < 1e-3 * letters);
    }

    // Pieces of real meshes cut by a grid of boxes, engraved with the font's glyphs: every piece
    // that was closed stays closed, and no letter goes deeper than the full depth.
    void real_mesh_pieces_stay_closed() {
        const auto set = workers::build_glyph_set(14.0);
        QVERIFY(set);
        int engraved = 0, closed_before = 0;
        for (const char* name : {"armadillo_52k.stl", "cheese_18k.stl", "fandisk_13k.stl"}) {
            const auto path = test::shared_mesh(name);
            // QSKIP leaves the whole test at the first absent mesh, so the counts at the end are
            // not checked then.
            if (!path) QSKIP("shared meshes absent");
            auto model = morcela::io::read_piece_polydata(*path);
            double b[6];
            model->GetBounds(b);
            // Two boxes each in x and y, one in z. For a model from 0 to 100 in x the size is 51,
            // the centres are 25 and 76, and the boxes meet at 50.5 and end at 101.5, so they
            // cover the model with a margin.
            const surfacic::Xyz size{(b[1] - b[0]) / 2 + 1, (b[3] - b[2]) / 2 + 1, b[5] - b[4] + 2};
            for (int ix = 0; ix < 2; ++ix) {
                for (int iy = 0; iy < 2; ++iy) {
                    const surfacic::Xyz center{b[0] - 0.5 + size[0] * (ix + 0.5), b[2] - 0.5 + size[1] * (iy + 0.5),
                                               (b[4] + b[5]) / 2};
                    const std::string box_name = std::to_string(ix) + "." + std::to_string(iy) + ".0";
                    const auto out = test::scratch_dir(std::string("engraving_glyphs_") + name + box_name);
                    const auto box = planning::CubeSpec::from_center(box_name, center, size);
                    const auto r = surfacic::process_cube_surfacic(model, box, out);
                    int k = 0;
                    for (const auto& f : r.exported_files) {
                        auto piece = morcela::io::read_piece_polydata(f);
                        // Recorded before engraving, so that a piece which was already open is not
                        // blamed on the engraving.
                        const bool closed =
                            geom::edge_report(geom::merge_identical_points(geom::from_polydata(piece))).closed_manifold();
                        surfacic::EngraveReport rep;
                        // The number goes up for each exported file, engraved or not, giving
                        // labels such as "0.1.0_2".
                        auto res = surfacic::engrave_part(piece, box_name + "_" + std::to_string(++k), center, size,
                                                          &*set, {}, &rep);
                        if (!rep.engraved) continue;
                        ++engraved;
                        for (double d : rep.letter_depths) QVERIFY(d <= rep.depth_mm + 1e-12);
                        if (!closed) continue;
                        ++closed_before;
                        const auto er = geom::edge_report(geom::merge_identical_points(geom::from_polydata(res)));
                        QVERIFY2(er.closed_manifold(), f.string().c_str());
                    }
                }
            }
        }
        // Without these counts the test would pass even if no piece had been engraved or none had
        // been closed.
        QVERIFY(engraved > 0);
        QVERIFY(closed_before > 0);
    }
};

// The class with Q_OBJECT is defined in this source file, so its moc output must be included here,
// after the class.
QTEST_MAIN(TestEngravingGlyphs)
#include "test_engraving_glyphs.moc"
