/*
 * Turns triangle polydata into a binary PLY stream in two stages. layout_of first checks the whole
 * input and records the counts and the colour array; the writers then trust that Layout and check
 * no index again. Header, vertex records and face records go out in that order, and the header's
 * property list has to match the bytes packed by write_vertices and write_faces. Records are
 * packed into a buffer of up to 65536 at a time, and both loops stop once the stream fails,
 * leaving it to the caller to notice.
 */
#include "io/working_ply.hpp"

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "geom/polydata.hpp"

#include <vtkCellArray.h>
#include <vtkDataArray.h>
#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace morcela::io {

namespace fs = std::filesystem;

namespace {

static_assert(std::endian::native == std::endian::little, "the PLY records are copied as native little-endian values");

// Records packed per write.
constexpr vtkIdType kChunk = 1 << 16;

// What is written, checked before the first byte.
struct Layout {
    vtkIdType points = 0;
    vtkIdType faces = 0;
    vtkDataArray* rgb = nullptr;  // the point array "RGB", when present
};

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument("write_ply_from_polydata: " + why); }

// Runs to the end before any output exists, so a refused input leaves no partial file. The rgb
// pointer in the result is borrowed from polydata, which must outlive it.
Layout layout_of(vtkPolyData* polydata) {
    if (!polydata) refuse("no polydata");
    // The format declares indices as int, so the highest count allowed is 2147483647 and every id
    // below it fits.
    constexpr vtkIdType most = std::numeric_limits<std::int32_t>::max();
    Layout layout;
    layout.points = polydata->GetNumberOfPoints();
    if (layout.points > most) refuse("too many points for int indices");
    vtkCellArray* polys = polydata->GetPolys();
    layout.faces = polys ? polys->GetNumberOfCells() : 0;
    if (layout.faces > most) refuse("too many polygons for the format");
    // Polygon c owns the connectivity entries from offsets[c] up to offsets[c + 1]. Offsets 0, 3,
    // 7 mean a triangle and then a polygon of 4 points, which is refused as polygon 1.
    geom::visit_cells(polys, [&](const auto* offsets, const auto* connectivity, vtkIdType n) {
        for (vtkIdType c = 0; c < n; ++c) {
            const auto count = offsets[c + 1] - offsets[c];
            if (count != 3)
                refuse("polygon " + std::to_string(c) + " has " + std::to_string(count) + " points; triangles only");
            for (int k = 0; k < 3; ++k) {
                const auto id = static_cast<vtkIdType>(connectivity[offsets[c] + k]);
                if (id < 0 || id >= layout.points)
                    refuse("polygon " + std::to_string(c) + " refers to missing point " + std::to_string(id));
            }
        }
    });
    // The lookup takes arrays of every kind, so an array named RGB that is not numeric is found,
    // fails the cast and is refused instead of being passed over as absent.
    if (vtkAbstractArray* array = polydata->GetPointData()->GetAbstractArray(geom::kRgbArray)) {
        layout.rgb = vtkDataArray::SafeDownCast(array);
        if (!layout.rgb || layout.rgb->GetNumberOfComponents() < 3 || layout.rgb->GetNumberOfTuples() < layout.points)
            refuse("the point array RGB must hold at least 3 numbers per point");
    }
    return layout;
}

std::string header_of(const Layout& layout) {
    std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(layout.points) +
                         "\nproperty float x\nproperty float y\nproperty float z\n";
    if (layout.rgb) header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    header += "element face " + std::to_string(layout.faces) +
              "\nproperty list uchar int vertex_indices\nend_header\n";
    return header;
}

// Fractions are cut off, not rounded: 127.9 gives 127, -3 gives 0 and 300 gives 255. The range
// tests must come before the cast, which is undefined for values a byte cannot hold.
unsigned char to_byte(double v) {
    if (!(v > 0.0)) return 0;  // NaN too
    if (v >= 255.0) return 255;
    return static_cast<unsigned char>(v);
}

void write_vertices(vtkPolyData* polydata, const Layout& layout, std::ostream& out) {
    const geom::PointReader points(polydata->GetPoints());
    // Null when there are no colours or they are of another type; the slower path below then
    // converts number by number.
    auto* bytes = vtkUnsignedCharArray::SafeDownCast(layout.rgb);
    const int rgb_components = layout.rgb ? layout.rgb->GetNumberOfComponents() : 0;
    // Three floats take 12 bytes and the three colour bytes bring it to 15, with no padding
    // between records.
    const std::size_t record = layout.rgb ? 15 : 12;
    std::vector<char> buffer(static_cast<std::size_t>(std::min(layout.points, kChunk)) * record);
    // 70000 points go out as one chunk of 65536 and one of 4464.
    for (vtkIdType start = 0; start < layout.points && out; start += kChunk) {
        const vtkIdType end = std::min(layout.points, start + kChunk);
        char* p = buffer.data();
        for (vtkIdType i = start; i < end; ++i) {
            double x[3];
            points.get(i, x);
            for (int k = 0; k < 3; ++k) {
                const float v = static_cast<float>(x[k]);
                std::memcpy(p, &v, 4);
                p += 4;
            }
            if (bytes) {
                // Stepping by the component count skips extras: with 4 components per point, point
                // 2 starts at value 8 and its fourth value is not copied.
                std::memcpy(p, bytes->GetPointer(i * rgb_components), 3);
                p += 3;
            } else if (layout.rgb) {
                for (int k = 0; k < 3; ++k) *p++ = static_cast<char>(to_byte(layout.rgb->GetComponent(i, k)));
            }
        }
        out.write(buffer.data(), p - buffer.data());
    }
}

void write_faces(vtkPolyData* polydata, const Layout& layout, std::ostream& out) {
    // One count byte, then three 4-byte indices.
    constexpr std::size_t record = 13;
    std::vector<char> buffer(static_cast<std::size_t>(std::min(layout.faces, kChunk)) * record);
    geom::visit_cells(polydata->GetPolys(), [&](const auto* offsets, const auto* connectivity, vtkIdType n) {
        for (vtkIdType start = 0; start < n && out; start += kChunk) {
            const vtkIdType end = std::min(n, start + kChunk);
            char* p = buffer.data();
            for (vtkIdType c = start; c < end; ++c) {
                *p++ = 3;
                for (int k = 0; k < 3; ++k) {
                    // Narrowing loses nothing, since layout_of has checked that each id lies below
                    // a point count that fits 32 bits.
                    const auto id = static_cast<std::int32_t>(connectivity[offsets[c] + k]);
                    std::memcpy(p, &id, 4);
                    p += 4;
                }
            }
            out.write(buffer.data(), p - buffer.data());
        }
    });
}

void write_checked(vtkPolyData* polydata, const Layout& layout, std::ostream& out) {
    out << header_of(layout);
    write_vertices(polydata, layout, out);
    write_faces(polydata, layout, out);
}

}  // namespace

void write_ply_from_polydata(vtkPolyData* polydata, const fs::path& path) {
    const Layout layout = layout_of(polydata);
    // The layout is already made here, so a refusal is thrown before the file writer is called.
    core::write_file_atomically(path, [&](std::ostream& out) { write_checked(polydata, layout, out); });
}

void write_ply_from_polydata(vtkPolyData* polydata, std::ostream& out) {
    const Layout layout = layout_of(polydata);
    write_checked(polydata, layout, out);
    // The packing loops end quietly on a failed stream, so this test is what turns a short write
    // into an error.
    if (!out) throw InternalError("writing the PLY data failed");
}

}  // namespace morcela::io
