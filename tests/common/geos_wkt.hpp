/*
 * Converts between WKT text and GEOS geometries through the shared context, raising a GEOS error
 * when a reader, writer or result comes back null.
 */
#pragma once

#include "geom/geos_context.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace morcela::test {

// WKT in and out, for tests only.
inline geom::GeosGeom from_wkt(std::string_view wkt) {
    GEOSContextHandle_t ctx = geom::geos_context();
    auto destroy = [ctx](GEOSWKTReader* r) { GEOSWKTReader_destroy_r(ctx, r); };
    std::unique_ptr<GEOSWKTReader, decltype(destroy)> reader(GEOSWKTReader_create_r(ctx), destroy);
    if (!reader) geom::throw_geos_error("WKT reader");
    // The view need not end in a null character, so a string copy supplies one; it lives until the
    // read returns.
    return geom::geos_checked(GEOSWKTReader_read_r(ctx, reader.get(), std::string(wkt).c_str()), "WKT");
}

inline std::string to_wkt(const GEOSGeometry* g) {
    GEOSContextHandle_t ctx = geom::geos_context();
    auto destroy = [ctx](GEOSWKTWriter* w) { GEOSWKTWriter_destroy_r(ctx, w); };
    std::unique_ptr<GEOSWKTWriter, decltype(destroy)> writer(GEOSWKTWriter_create_r(ctx), destroy);
    if (!writer) geom::throw_geos_error("WKT writer");
    // Trimming drops trailing zeros, so a coordinate of 1 prints as 1 and expected texts stay
    // short.
    GEOSWKTWriter_setTrim_r(ctx, writer.get(), 1);
    char* text = GEOSWKTWriter_write_r(ctx, writer.get(), g);
    if (!text) geom::throw_geos_error("WKT");
    std::string out(text);
    // The text belongs to GEOS and is released with its own free, after the copy is made.
    GEOSFree_r(ctx, text);
    return out;
}

}  // namespace morcela::test
