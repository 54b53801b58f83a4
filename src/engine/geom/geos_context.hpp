#pragma once

#ifndef GEOS_USE_ONLY_R_API
#define GEOS_USE_ONLY_R_API
#endif
#include "core/error.hpp"

#include <geos_c.h>

#include <Eigen/Core>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morcela::geom {

// This thread's GEOS context: made on first use, finished when the thread exits.
// GEOS notices are logged at DEBUG, errors at WARNING and kept as the thread's last error.
GEOSContextHandle_t geos_context();

// The last error GEOS reported on this thread ("" if none); take_ also clears it.
std::string geos_last_error();
std::string take_geos_error();

class GeosError : public InternalError {
public:
    using InternalError::InternalError;
};

// Throws GeosError("<what>: <last GEOS error>").
[[noreturn]] void throw_geos_error(std::string_view what);

// Owns one geometry. It is destroyed with the context of the thread that destroys it,
// so it may move between threads (one thread at a time).
class GeosGeom {
public:
    GeosGeom() noexcept = default;
    explicit GeosGeom(GEOSGeometry* g) noexcept : g_(g) {}
    ~GeosGeom() { reset(); }
    GeosGeom(GeosGeom&& other) noexcept : g_(std::exchange(other.g_, nullptr)) {}
    GeosGeom& operator=(GeosGeom&& other) noexcept {
        if (this != &other) reset(std::exchange(other.g_, nullptr));
        return *this;
    }
    GeosGeom(const GeosGeom&) = delete;
    GeosGeom& operator=(const GeosGeom&) = delete;

    GEOSGeometry* get() const noexcept { return g_; }
    explicit operator bool() const noexcept { return g_ != nullptr; }
    GEOSGeometry* release() noexcept { return std::exchange(g_, nullptr); }
    void reset(GEOSGeometry* g = nullptr) noexcept;
    GeosGeom clone() const;

private:
    GEOSGeometry* g_ = nullptr;
};

// Takes ownership of a GEOS result; a null result throws GeosError with what and GEOS's message.
GeosGeom geos_checked(GEOSGeometry* result, std::string_view what);

// A prepared geometry for repeated predicates. The geometry it was made from must outlive it;
// its lazy indexes make it usable by one thread at a time.
class GeosPrepared {
public:
    explicit GeosPrepared(const GEOSGeometry* g);
    ~GeosPrepared();
    GeosPrepared(GeosPrepared&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    GeosPrepared& operator=(GeosPrepared&& other) noexcept;
    GeosPrepared(const GeosPrepared&) = delete;
    GeosPrepared& operator=(const GeosPrepared&) = delete;

    const GEOSPreparedGeometry* get() const noexcept { return p_; }
    bool contains(const GEOSGeometry* other) const;
    bool covers(const GEOSGeometry* other) const;
    bool intersects(const GEOSGeometry* other) const;

private:
    void reset() noexcept;
    const GEOSPreparedGeometry* p_ = nullptr;
};

// A ring as n x 2 points, open: the closing point is not repeated.
using Ring = Eigen::MatrixX2d;

struct PolygonRings {
    Ring exterior;
    std::vector<Ring> holes;
};

// Polygon from an exterior ring and hole rings, each open or closed (at least 3 distinct
// points, finite). Orientation is kept as given; validity is not checked.
GeosGeom make_polygon(const Ring& exterior, const std::vector<Ring>& holes = {});

// The polygons of g: a Polygon, each part of a MultiPolygon, and polygons inside collections.
// Points, lines and empty polygons are skipped. Rings come back open.
std::vector<PolygonRings> polygon_rings(const GEOSGeometry* g);

double area(const GEOSGeometry* g);
bool is_valid(const GEOSGeometry* g);
// Why g is invalid ("Valid Geometry" when it is).
std::string invalid_reason(const GEOSGeometry* g);
// A valid geometry covering the same area, by GEOS's "structure" method: areas are kept,
// parts that collapse to lines or points are dropped.
GeosGeom make_valid(const GEOSGeometry* g);

}  // namespace morcela::geom
