#include "selection_fixtures.hpp"
#include "smart_select/auto_tune.hpp"
#include "smart_select/undo_stacks.hpp"

#include <gtest/gtest.h>

using namespace morcela;
using namespace morcela::smart_select;

namespace {

struct Window {
    std::unique_ptr<SmartSelector> engine = test::engine_of(test::flat_grid(10, 10));
    FaceSet frozen;
    FaceId frozen_seed = -1;
    int extract_redo_drops = 0;
    SelectionUndoStacks stacks;

    SelectionTarget target() {
        return {engine.get(), &frozen, &frozen_seed, [this] { ++extract_redo_drops; }};
    }
};

}  // namespace

TEST(SmartSelectUndo, PushUndoRedo) {
    Window w;
    w.engine->_sel = FaceSet{1};
    w.stacks.push_undo(w.target());
    w.stacks.push_undo(w.target());  // no change since: still one entry
    EXPECT_EQ(w.stacks.undo_stack().size(), 1u);
    w.engine->_seed = 4;
    w.engine->_sel = FaceSet{1, 2};
    w.frozen = FaceSet{9};
    w.engine->flat_tol_deg = 3.0;
    EXPECT_TRUE(w.stacks.undo(w.target()));
    EXPECT_EQ(w.engine->_sel, FaceSet{1});
    EXPECT_EQ(w.engine->_seed, -1);
    EXPECT_EQ(w.frozen_seed, -1);
    EXPECT_TRUE(w.frozen.empty());
    EXPECT_EQ(w.engine->flat_tol_deg, 3.0);  // the tolerance is not part of an entry
    EXPECT_TRUE(w.stacks.redo(w.target()));
    EXPECT_EQ(w.engine->_sel, (FaceSet{1, 2}));
    EXPECT_EQ(w.frozen, FaceSet{9});
    EXPECT_EQ(w.frozen_seed, 4);
    EXPECT_FALSE(w.stacks.redo(w.target()));

    // An undo followed by a new gesture empties the redo stack and purges undone extractions.
    EXPECT_TRUE(w.stacks.undo(w.target()));
    const int drops = w.extract_redo_drops;
    w.engine->_sel = FaceSet{7};
    w.stacks.push_undo(w.target());
    EXPECT_TRUE(w.stacks.redo_stack().empty());
    EXPECT_EQ(w.extract_redo_drops, drops + 1);
    EXPECT_FALSE(SelectionUndoStacks().undo(w.target()));
}

TEST(SmartSelectUndo, CleanTagCapAndNoSelector) {
    Window w;
    w.engine->_sel = FaceSet{1};
    w.stacks.push_undo(w.target());
    w.stacks.redo_stack().push_back(SelectionState{-1, FaceSet{5}, {}, StateTag::none});
    // A "clean" push with no change since the last push re-tags the top entry and keeps the redo stack.
    w.stacks.push_undo(w.target(), StateTag::clean);
    EXPECT_EQ(w.stacks.undo_stack().size(), 1u);
    EXPECT_EQ(w.stacks.undo_stack().back().tag, StateTag::clean);
    EXPECT_EQ(w.stacks.redo_stack().size(), 1u);
    w.engine->_sel = FaceSet{3};
    ASSERT_TRUE(w.stacks.undo(w.target()));
    EXPECT_EQ(w.stacks.last_undone_tag(), StateTag::clean);
    ASSERT_TRUE(w.stacks.redo(w.target()));
    EXPECT_EQ(w.stacks.last_undone_tag(), StateTag::none);

    w.stacks.clear_stacks();
    for (FaceId f = 0; f < 51; ++f) {
        w.engine->_sel = FaceSet{f};
        w.stacks.push_undo(w.target());
    }
    ASSERT_EQ(w.stacks.undo_stack().size(), UNDO_MAX);
    EXPECT_EQ(w.stacks.undo_stack().front().selected, FaceSet{1});  // the first one dropped

    SelectionUndoStacks none;
    none.push_undo(SelectionTarget{});
    EXPECT_TRUE(none.undo_stack().empty());
}

// The automatic tolerance on a clock the test drives: each growth "takes" the time it is given.
TEST(SmartSelectAutoTune, SearchStopsAtTheFirstTooSlowStep) {
    const auto engine = test::engine_of(test::valley_plates(4, 3, 3.2));
    engine->_seed = 0;
    // 10 ms at 0.5, 12 at 1.0 (kept), 17 at 1.5 (kept), 30 at 2.0 (more than 1.5 x 17): 1.5 wins.
    const std::vector<double> took{0.010, 0.012, 0.017, 0.030, 0.001};
    std::size_t step = 0;
    double t = 0;
    bool started = false;
    std::vector<double> reported;
    AutoTuneCallbacks cb;
    cb.clock = [&] {
        if (started) t += took[std::min(step++, took.size() - 1)];
        started = !started;
        return t;
    };
    cb.angle_done = [&](double angle, const FaceSet&) { reported.push_back(angle); };
    const AutoTuneResult r = run_auto_tune(*engine, 10.0, nullptr, cb);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(reported, (std::vector<double>{0.5, 1.0, 1.5}));
    EXPECT_EQ(r.best_angle, 1.5);
    EXPECT_EQ(engine->flat_tol_deg, 1.5);
    EXPECT_EQ(r.best_region.size(), engine->face_count() / 2);  // the 3.2 degree valley is not crossed yet
}

TEST(SmartSelectAutoTune, BoundsInterruptionAndSign) {
    const auto engine = test::engine_of(test::valley_plates(4, 3, 3.2));
    engine->_seed = 0;
    AutoTuneCallbacks steady;
    steady.clock = [t = 0.0]() mutable { return t += 0.001; };  // every growth takes 1 ms
    std::vector<double> reported;
    steady.angle_done = [&](double angle, const FaceSet&) { reported.push_back(angle); };
    // Below 0.5 the bound is 0.5: only the first growth.
    AutoTuneResult r = run_auto_tune(*engine, 0.2, nullptr, steady);
    EXPECT_EQ(reported, std::vector<double>{0.5});
    EXPECT_EQ(r.best_angle, 0.5);
    // Steps all within the slack: up to the bound; the valley is crossed from 3.5 degrees on.
    reported.clear();
    r = run_auto_tune(*engine, 4.0, nullptr, steady);
    EXPECT_EQ(reported.size(), 8u);
    EXPECT_EQ(r.best_angle, 4.0);
    EXPECT_EQ(r.best_region.size(), engine->face_count());
    // An interruption asked during the first growth: that growth is still reported.
    reported.clear();
    steady.interrupted = [] { return true; };
    r = run_auto_tune(*engine, 10.0, nullptr, steady);
    EXPECT_EQ(reported, std::vector<double>{0.5});
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(engine->flat_tol_deg, 0.5);
    // The sign is chosen at the tolerance the engine has when the search starts: at 5 degrees the
    // seed's edges are flat (+1), and +1 never crosses the valley even where 0.5 would call it concave.
    steady.interrupted = {};
    engine->_seed = 18;  // on the valley's edge
    engine->flat_tol_deg = 5.0;
    r = run_auto_tune(*engine, 2.0, nullptr, steady);
    EXPECT_EQ(r.best_region.size(), engine->face_count() / 2);
}
