/*
 * Puts the GEOS C API behind owning objects and GeosError. Calls use the handle of a per-thread
 * context whose error handler stores the message; a null or error result then leads to
 * throw_geos_error, which moves that message into the exception. Destruction goes through
 * with_any_context instead, so that an owner can still free its object after the thread's context
 * is gone. Polygons enter through make_ring and make_polygon and leave through collect_polygons
 * and read_ring; the closing point is added on the way in and dropped on the way out.
 */
#include "geom/geos_context.hpp"

#include "core/log.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <new>

namespace morcela::geom {
namespace {

const core::Logger& logger() { return core::get_logger("morcela.geom.geos_context"); }

// Set once the thread's context is finished (thread exit); trivially destructible on purpose.
thread_local bool t_finished = false;

// The handlers run inside GEOS: nothing may escape them.
void on_notice(const char* message, void*) noexcept {
    try {
        logger().debug("GEOS notice: ", message ? message : "");
    } catch (...) {
    }
}

// Declared ahead because the ThreadContext constructor registers it, while its body needs the
// complete ThreadContext to reach last_error.
void on_error(const char* message, void* userdata) noexcept;

struct ThreadContext {
    GEOSContextHandle_t handle = nullptr;
    std::string last_error;

    ThreadContext() {
        handle = GEOS_init_r();
        // A throw here leaves the thread_local uninitialised and skips the destructor, so the next
        // call to thread_context() tries again.
        if (!handle) throw std::bad_alloc();
        GEOSContext_setNoticeMessageHandler_r(handle, on_notice, this);
        GEOSContext_setErrorMessageHandler_r(handle, on_error, this);
    }
    ~ThreadContext() {
        GEOS_finish_r(handle);
        // From here on thread_context() throws instead of returning the destroyed object, and
        // with_any_context makes temporary contexts.
        t_finished = true;
    }
    // GEOS holds this object's address as the handlers' userdata and the handle has one owner, so
    // a copy would break both.
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;
};

void on_error(const char* message, void* userdata) noexcept {
    try {
        std::string text = message ? message : "unknown GEOS error";
        logger().warning("GEOS error: ", text);
        // Each error replaces the one before, so a call that reports two leaves the second.
        if (userdata) static_cast<ThreadContext*>(userdata)->last_error = std::move(text);
    } catch (...) {
    }
}

ThreadContext& thread_context() {
    // Tested before the thread_local is reached, since using that object after its destructor has
    // run is undefined.
    if (t_finished) throw GeosError("GEOS used while its thread is finishing");
    thread_local ThreadContext context;
    return context;
}

// Runs f with this thread's context, or with a short-lived one while the thread is finishing.
template <typename F>
void with_any_context(F&& f) noexcept {
    // A thread that has not used GEOS yet gets its context here, for instance when it destroys a
    // geometry moved over from another thread.
    if (!t_finished) {
        f(thread_context().handle);
        return;
    }
    if (GEOSContextHandle_t temporary = GEOS_init_r()) {
        f(temporary);
        GEOS_finish_r(temporary);
    }
}

// Stops a null before GEOS sees it, with a message naming the operation, and returns g so that the
// check can wrap an argument in place.
const GEOSGeometry* require(const GEOSGeometry* g, std::string_view what) {
    if (!g) throw GeosError(std::string(what) + ": null geometry");
    return g;
}

// A coordinate sequence not yet handed to a geometry.
struct CoordSeq {
    GEOSCoordSequence* s = nullptr;
    explicit CoordSeq(GEOSCoordSequence* seq) : s(seq) {}
    ~CoordSeq() {
        if (GEOSCoordSequence* seq = s)
            with_any_context([seq](GEOSContextHandle_t ctx) { GEOSCoordSeq_destroy_r(ctx, seq); });
    }
    CoordSeq(const CoordSeq&) = delete;
    CoordSeq& operator=(const CoordSeq&) = delete;
    // Empties the holder, so that its destructor does not free a sequence a ring has taken over.
    GEOSCoordSequence* release() { return std::exchange(s, nullptr); }
};

GeosGeom make_ring(const Ring& ring, std::string_view name) {
    Eigen::Index n = ring.rows();
    // The count drops the repeated end before it is checked: a closed triangle of 4 rows passes
    // with n = 3, a closed ring of 3 rows is refused with n = 2.
    if (n >= 2 && ring.row(0) == ring.row(n - 1)) --n;  // already closed
    if (n < 3) throw GeosError(std::string(name) + " needs at least 3 points, got " + std::to_string(n));
    if (!ring.topRows(n).allFinite()) throw GeosError(std::string(name) + " has a coordinate that is not finite");
    if (n + 1 > static_cast<Eigen::Index>(std::numeric_limits<int>::max()))
        throw GeosError(std::string(name) + " has too many points");
    std::vector<double> xy(static_cast<std::size_t>(2 * (n + 1)));
    // Runs one step past the last point, where i % n is 0, to write the first point again: GEOS
    // wants linear rings closed. With n = 4 that makes 5 pairs, 10 doubles.
    for (Eigen::Index i = 0; i <= n; ++i) {
        xy[2 * i] = ring(i % n, 0);
        xy[2 * i + 1] = ring(i % n, 1);
    }
    GEOSContextHandle_t ctx = geos_context();
    // The two zeros mean no Z and no M, so the buffer is read as plain x, y pairs.
    CoordSeq seq(GEOSCoordSeq_copyFromBuffer_r(ctx, xy.data(), static_cast<unsigned>(n + 1), 0, 0));
    if (!seq.s) throw_geos_error(std::string(name) + ": coordinates");
    // The ring owns the sequence from here on, even when it fails.
    return geos_checked(GEOSGeom_createLinearRing_r(ctx, seq.release()), name);
}

Ring read_ring(GEOSContextHandle_t ctx, const GEOSGeometry* ring) {
    // A null comes from a getter that failed in the caller's argument, so the message of that
    // failure is still there to be taken.
    if (!ring) throw_geos_error("ring");
    // The sequence still belongs to the ring, so it must not go into a CoordSeq, which would free
    // it.
    const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(ctx, ring);
    if (!seq) throw_geos_error("ring coordinates");
    unsigned size = 0;
    if (!GEOSCoordSeq_getSize_r(ctx, seq, &size)) throw_geos_error("ring size");
    std::vector<double> xy(2 * static_cast<std::size_t>(size));
    if (size > 0 && !GEOSCoordSeq_copyToBuffer_r(ctx, seq, xy.data(), 0, 0)) throw_geos_error("ring coordinates");
    Eigen::Index n = size;
    // Undoes the closing: 5 points with equal ends come back as 4 rows. An empty ring gives 0
    // rows.
    if (n >= 2 && xy[0] == xy[2 * (n - 1)] && xy[1] == xy[2 * (n - 1) + 1]) --n;
    Ring out(n, 2);
    for (Eigen::Index i = 0; i < n; ++i) out.row(i) << xy[2 * i], xy[2 * i + 1];
    return out;
}

// Walks nested collections depth first, so polygons are appended in the order of the parts. Parts
// are borrowed from g and not freed here.
void collect_polygons(GEOSContextHandle_t ctx, const GEOSGeometry* g, std::vector<PolygonRings>& out) {
    const int type = GEOSGeomTypeId_r(ctx, g);
    if (type == -1) throw_geos_error("geometry type");
    if (type == GEOS_MULTIPOLYGON || type == GEOS_GEOMETRYCOLLECTION) {
        const int parts = GEOSGetNumGeometries_r(ctx, g);
        if (parts < 0) throw_geos_error("number of parts");
        for (int i = 0; i < parts; ++i) {
            const GEOSGeometry* part = GEOSGetGeometryN_r(ctx, g, i);
            if (!part) throw_geos_error("part");
            collect_polygons(ctx, part, out);
        }
        return;
    }
    if (type != GEOS_POLYGON) return;
    const char empty = GEOSisEmpty_r(ctx, g);
    // GEOS answers 0, 1 or 2, with 2 for an exception. This test has to precede the next one,
    // which would take 2 for an empty polygon and skip it silently.
    if (empty == 2) throw_geos_error("emptiness");
    if (empty) return;
    PolygonRings rings;
    rings.exterior = read_ring(ctx, GEOSGetExteriorRing_r(ctx, g));
    const int holes = GEOSGetNumInteriorRings_r(ctx, g);
    if (holes < 0) throw_geos_error("number of holes");
    rings.holes.reserve(static_cast<std::size_t>(holes));
    for (int i = 0; i < holes; ++i) rings.holes.push_back(read_ring(ctx, GEOSGetInteriorRingN_r(ctx, g, i)));
    out.push_back(std::move(rings));
}

// Turns the same three-way answer into a bool, so that a failed test throws instead of passing for
// true or false.
bool predicate(char result, std::string_view what) {
    if (result == 2) throw_geos_error(what);
    return result == 1;
}

}  // namespace

GEOSContextHandle_t geos_context() { return thread_context().handle; }

std::string geos_last_error() { return t_finished ? std::string() : thread_context().last_error; }

// Leaves the stored text empty, so that a message already thrown is not reported again with a
// later failure. On a finishing thread it returns an empty string, which lets throw_geos_error
// still build its exception.
std::string take_geos_error() { return t_finished ? std::string() : std::exchange(thread_context().last_error, {}); }

void throw_geos_error(std::string_view what) {
    std::string message = take_geos_error();
    throw GeosError(std::string(what) + ": " + (message.empty() ? "GEOS failed without a message" : message));
}

void GeosGeom::reset(GEOSGeometry* g) noexcept {
    GEOSGeometry* old = std::exchange(g_, g);
    // Resetting to the pointer already held destroys nothing, as it would otherwise leave g_
    // dangling.
    if (old && old != g) with_any_context([old](GEOSContextHandle_t ctx) { GEOSGeom_destroy_r(ctx, old); });
}

GeosGeom GeosGeom::clone() const {
    // An empty holder clones to an empty one and is not an error.
    if (!g_) return {};
    return geos_checked(GEOSGeom_clone_r(geos_context(), g_), "clone");
}

GeosGeom geos_checked(GEOSGeometry* result, std::string_view what) {
    if (!result) throw_geos_error(what);
    return GeosGeom(result);
}

GeosPrepared::GeosPrepared(const GEOSGeometry* g) {
    p_ = GEOSPrepare_r(geos_context(), require(g, "prepare"));
    if (!p_) throw_geos_error("prepare");
}

GeosPrepared::~GeosPrepared() { reset(); }

void GeosPrepared::reset() noexcept {
    if (const GEOSPreparedGeometry* p = std::exchange(p_, nullptr))
        with_any_context([p](GEOSContextHandle_t ctx) { GEOSPreparedGeom_destroy_r(ctx, p); });
}

GeosPrepared& GeosPrepared::operator=(GeosPrepared&& other) noexcept {
    if (this != &other) {
        // The prepared geometry held so far must go before p_ is overwritten. The self check above
        // keeps this from destroying the very one to be taken.
        reset();
        p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
}

bool GeosPrepared::contains(const GEOSGeometry* other) const {
    return predicate(GEOSPreparedContains_r(geos_context(), p_, require(other, "prepared contains")),
                     "prepared contains");
}

// Unlike contains, this is also true for a geometry lying wholly on the boundary, such as a point
// on a polygon's edge.
bool GeosPrepared::covers(const GEOSGeometry* other) const {
    return predicate(GEOSPreparedCovers_r(geos_context(), p_, require(other, "prepared covers")), "prepared covers");
}

bool GeosPrepared::intersects(const GEOSGeometry* other) const {
    return predicate(GEOSPreparedIntersects_r(geos_context(), p_, require(other, "prepared intersects")),
                     "prepared intersects");
}

GeosGeom make_polygon(const Ring& exterior, const std::vector<Ring>& holes) {
    // Each ring has an owner while the others are built, so a bad hole that throws frees the rings
    // made before it.
    GeosGeom shell = make_ring(exterior, "exterior ring");
    std::vector<GeosGeom> hole_rings;
    hole_rings.reserve(holes.size());
    for (std::size_t i = 0; i < holes.size(); ++i)
        hole_rings.push_back(make_ring(holes[i], "hole " + std::to_string(i)));
    std::vector<GEOSGeometry*> raw;
    // Reserved before the first release, so that push_back cannot throw while a released ring has
    // no owner.
    raw.reserve(hole_rings.size());
    // The polygon takes the rings; should it fail, leaking them beats freeing them twice.
    for (GeosGeom& h : hole_rings) raw.push_back(h.release());
    // GEOS takes the rings but not the array of pointers, which raw still frees.
    return geos_checked(GEOSGeom_createPolygon_r(geos_context(), shell.release(), raw.empty() ? nullptr : raw.data(),
                                                 static_cast<unsigned>(raw.size())),
                        "polygon");
}

std::vector<PolygonRings> polygon_rings(const GEOSGeometry* g) {
    std::vector<PolygonRings> out;
    collect_polygons(geos_context(), require(g, "polygon rings"), out);
    return out;
}

double area(const GEOSGeometry* g) {
    double a = 0.0;
    // The return value is only a status, 0 on failure; the area itself comes back through a.
    if (!GEOSArea_r(geos_context(), require(g, "area"), &a)) throw_geos_error("area");
    return a;
}

bool is_valid(const GEOSGeometry* g) {
    return predicate(GEOSisValid_r(geos_context(), require(g, "is_valid")), "is_valid");
}

std::string invalid_reason(const GEOSGeometry* g) {
    GEOSContextHandle_t ctx = geos_context();
    char* reason = GEOSisValidReason_r(ctx, require(g, "invalid_reason"));
    if (!reason) throw_geos_error("invalid_reason");
    // Copied first, because the buffer was allocated by GEOS and goes back to it on the next line.
    std::string text(reason);
    GEOSFree_r(ctx, reason);
    return text;
}

GeosGeom make_valid(const GEOSGeometry* g) {
    GEOSContextHandle_t ctx = geos_context();
    require(g, "make_valid");
    // Bound to this context so that the unique_ptr frees the parameters on every way out, throws
    // included.
    auto destroy = [ctx](GEOSMakeValidParams* p) { GEOSMakeValidParams_destroy_r(ctx, p); };
    std::unique_ptr<GEOSMakeValidParams, decltype(destroy)> params(GEOSMakeValidParams_create_r(ctx), destroy);
    if (!params) throw_geos_error("make_valid parameters");
    // Both setters return 0 on failure. The 0 passed to the second one drops collapsed parts.
    if (!GEOSMakeValidParams_setMethod_r(ctx, params.get(), GEOS_MAKE_VALID_STRUCTURE) ||
        !GEOSMakeValidParams_setKeepCollapsed_r(ctx, params.get(), 0))
        throw_geos_error("make_valid parameters");
    return geos_checked(GEOSMakeValidWithParams_r(ctx, g, params.get()), "make_valid");
}

}  // namespace morcela::geom
