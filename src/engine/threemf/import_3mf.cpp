/*
 * Turns a 3MF package into one binary PLY with colours, and on request a paint table beside it.
 * The model parts are parsed into a map, a depth-first walk of the root part's build lists each
 * placed mesh with its transform and base colour, and a conversion loop appends those meshes one
 * by one to shared output arrays, which are then centred, scaled and written. One of three shapes
 * is built: indexed vertices coloured from a colour group, table rows that keep their paint
 * strings, or a soup of decoded paint leaves. The walk and the placed meshes only borrow from the
 * parsed parts, so the parts must outlive the conversion. Memory need is checked before the walk,
 * and files are committed only at the very end.
 */
#include "threemf/import_3mf.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/parallel.hpp"
#include "io/sidecar.hpp"
#include "io/three_mf_model.hpp"
#include "io/three_mf_package.hpp"
#include "io/three_mf_placements.hpp"
#include "paint/compute_color.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"
#include "threemf/import_memory.hpp"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <string_view>

namespace morcela::threemf {

namespace fs = std::filesystem;
using io::BuildItem;
using io::colour_for_extruder;
using io::Component;
using io::Entry;
using io::Extruders;
using io::IMPORT_LIMITS;
using io::MeshData;
using io::ModelPart;
using io::Object;
using io::ObjectOutline;
using io::Package;
using io::PackageOutline;
using io::PartOutline;
using io::Placements;
using io::SkippedRange;
using io::ThreeMfError;
using io::Transform;
using paint::Point3;
using paint::Rgb8;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.threemf.import_3mf"); }

// Upper bound of the write buffer in write_ply: 64 MiB, or 4473924 whole vertex records of 15
// bytes.
constexpr std::size_t kPlySlice = std::size_t{64} << 20;

// ---------- the build ----------

struct Pending {
    // Borrowed from the parsed parts. A mesh placed twice gives two entries that point at the same
    // data.
    const MeshData* mesh = nullptr;
    // Maps local vertices to their place in the build; without a value the mesh stands where its
    // own coordinates put it.
    std::optional<Transform> transform;
    Rgb8 base{};
    // Each entry is first triangle, last triangle (inclusive) and extruder number, as
    // kept_triangles reads them.
    std::vector<std::array<std::int64_t, 3>> volumes;
    std::vector<SkippedRange> skipped;  // triangle ranges that are no material
};

// What the import leaves out of the body, by kind: volumes and triangles.
using LeftOut = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

// The triangles an object places, its components' included.
std::uint64_t placed_triangles(const std::map<std::string, ModelPart>& parts, const std::string& part_name,
                               const std::string& object_id, int depth) {
    // Has to use the same depth limit and the same lookups as Walk::emit, so that the count of a
    // left out subtree matches what the walk would have placed. The limit also ends a chain of
    // components that refers back to itself.
    if (depth > IMPORT_LIMITS.max_depth) return 0;
    const auto part = parts.find(part_name);
    if (part == parts.end()) return 0;
    const auto obj = part->second.objects.find(object_id);
    if (obj == part->second.objects.end()) return 0;
    // An object may have a mesh and components at once; both are counted. A component without a
    // path is looked up in the part of the object that holds it.
    std::uint64_t n = obj->second.has_mesh ? obj->second.mesh.triangle_count() : 0;
    for (const Component& c : obj->second.components)
        n += placed_triangles(parts, c.path.empty() ? part_name : c.path, c.object_id, depth + 1);
    return n;
}

// Collects the placed meshes by recursion from one build item at a time. The package, parts,
// palette and extruders are held by reference and must outlive the walk, while the triangle total
// and the left out counts add up over all items.
struct Walk {
    const Package& pkg;
    const std::map<std::string, ModelPart>& parts;
    const std::vector<Rgb8>& palette;
    const Extruders& extruders;
    std::vector<Pending> out;
    std::uint64_t triangles = 0;
    LeftOut left_out;

    // The assembly is the object id of the build item and is handed down unchanged, because the
    // per-part settings are keyed by it together with the component's id, however deep the
    // component lies. The base colour is inherited from the parent until a component has an
    // extruder of its own.
    void emit(const std::string& part_name, const std::string& object_id, const std::optional<Transform>& t,
              const Rgb8& base, const std::string& assembly, int depth) {
        if (depth > IMPORT_LIMITS.max_depth) return;
        const auto part = parts.find(part_name);
        if (part == parts.end()) return;
        const auto obj = part->second.objects.find(object_id);
        if (obj == part->second.objects.end()) return;
        if (obj->second.has_mesh) {
            // Tested before the entry is added, so the list never grows past the limit. Meshes and
            // triangles are counted per placement: an object of 1000 triangles placed three times
            // counts 3000.
            if (out.size() >= IMPORT_LIMITS.max_meshes) pkg.fail("the package places too many meshes");
            triangles += obj->second.mesh.triangle_count();
            if (triangles > IMPORT_LIMITS.max_triangles) pkg.fail("the package places too many triangles");
            Pending p{&obj->second.mesh, t, base, {}, {}};
            // Volumes and skipped ranges are found by object id alone, without the part name, and
            // copied so that each placement carries its own lists.
            if (const auto v = extruders.volumes.find(object_id); v != extruders.volumes.end()) p.volumes = v->second;
            if (const auto v = extruders.skipped_ranges.find(object_id); v != extruders.skipped_ranges.end())
                p.skipped = v->second;
            out.push_back(std::move(p));
        }
        for (const Component& c : obj->second.components) {
            const std::string child_part = c.path.empty() ? part_name : c.path;
            // A component marked as no material is counted by its kind and not entered, so its
            // whole subtree adds one volume and all of its triangles to the left out counts.
            if (const auto kind = extruders.skipped_parts.find({assembly, c.object_id}); kind != extruders.skipped_parts.end()) {
                auto& [volumes, tris] = left_out[kind->second];
                ++volumes;
                tris += placed_triangles(parts, child_part, c.object_id, depth + 1);
                continue;
            }
            Rgb8 child_base = base;
            if (const auto e = extruders.part.find({assembly, c.object_id}); e != extruders.part.end())
                child_base = colour_for_extruder(palette, e->second);
            // The transform gathered so far is combined with the component's own, so a mesh
            // several levels down still needs only one transform per vertex later.
            emit(child_part, c.object_id, io::compose_transform(t, c.transform), child_base, assembly, depth + 1);
        }
    }
};

// What the build walk of the parsed parts would place, before anything is built.
PackageOutline outline_of(const std::map<std::string, ModelPart>& parts) {
    // Copies only counts, flags, ids and transforms, no geometry, which keeps the estimate cheap
    // next to the meshes it describes.
    PackageOutline out;
    for (const auto& [name, part] : parts) {
        PartOutline& p = out[name];
        p.object_order = part.object_order;
        for (const auto& [id, object] : part.objects) {
            ObjectOutline& o = p.objects[id];
            o.has_mesh = object.has_mesh;
            o.triangles = object.mesh.triangle_count();
            o.vertices = object.mesh.vertex_count();
            o.paint_bytes = object.mesh.paint.size();
            for (const Component& c : object.components) o.components.push_back({c.path, c.object_id, c.transform});
        }
        for (const BuildItem& item : part.build) p.build.push_back({item.object_id, item.transform});
    }
    return out;
}

// Refuses a build that needs more memory than the budget (by default what the process may
// still take without crowding the machine).
void check_memory(const fs::path& input, const PackageOutline& outline, const Placements& placed, bool table_mode,
                  const ImportOptions& o) {
    // Pairs what the package stores with how often the build places it, since the outputs grow
    // with placements while the parsed meshes are held once.
    const io::PackageCensus census{io::stored_meshes(outline), placed};
    const ImportNeed need =
        import_need(census, table_mode ? ImportOutput::PaintTable : ImportOutput::Soup, o.opened_after);
    check_import_memory(input, census, need, o.memory_budget_bytes);
}

// ---------- output ----------

void check_cancel(const paint::CancelProbe& cancel) {
    // An empty probe means the import cannot be cancelled. The exception unwinds through the
    // conversion, so a step that calls this must leave nothing that needs finishing by hand.
    if (cancel && cancel()) throw Cancelled();
}

// Values outside 0 to 1 are clamped before the callback sees them. Because its exceptions are
// swallowed, a callback cannot stop the import by throwing; that is the job of the cancel probe.
void report(const paint::ProgressCallback& cb, double f) {
    if (!cb) return;
    try {
        cb(std::clamp(f, 0.0, 1.0));
    } catch (...) {  // a failing progress report never stops the import
    }
}

// Fixes the record layout both writers must follow: 15 bytes a vertex (three 4 byte floats and
// three colour bytes) and 13 bytes a face (a count byte and three 4 byte indices). The writers
// copy numbers in the host's byte order, so they rely on a little endian host.
std::string ply_header(std::size_t nv, std::size_t nf) {
    return "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(nv) +
           "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\nproperty uchar green\n"
           "property uchar blue\nelement face " +
           std::to_string(nf) + "\nproperty list uchar int vertex_indices\nend_header\n";
}

// points: 3 doubles per vertex; faces: 3 indices per face (empty: a soup 0, 1, 2, ...).
void write_ply(core::TemporaryFile& file, const std::vector<double>& points, const std::vector<Rgb8>& colours,
               const std::vector<std::uint32_t>& faces, const paint::CancelProbe* cancel) {
    const std::size_t nv = colours.size();
    // Without faces every three points in a row form a triangle: 12 points give 4 faces.
    const std::size_t nf = faces.empty() ? nv / 3 : faces.size() / 3;
    file.write(ply_header(nv, nf));
    // Large enough for the bigger of the two sections, up to the slice limit, plus one vertex
    // record. For a soup of 12 points that is max(180, 52) + 15 = 195 bytes. The extra record
    // means that even an empty model has a buffer that takes one record.
    std::vector<char> block(std::min<std::size_t>(kPlySlice, std::max<std::size_t>(nv * 15, nf * 13) + 15));
    std::size_t used = 0;
    for (std::size_t i = 0; i < nv; ++i) {
        char* rec = block.data() + used;
        for (int k = 0; k < 3; ++k) {
            // Coordinates stay double until here; only the stored value is rounded to float.
            const float f = static_cast<float>(points[3 * i + static_cast<std::size_t>(k)]);
            std::memcpy(rec + 4 * k, &f, 4);
        }
        std::memcpy(rec + 12, colours[i].data(), 3);
        used += 15;
        // Flushes as soon as the next vertex would not fit, so the top of the loop can write
        // without a test.
        if (used + 15 > block.size()) {
            if (cancel) check_cancel(*cancel);
            file.write(block.data(), used);
            used = 0;
        }
    }
    if (cancel) check_cancel(*cancel);
    for (std::size_t f = 0; f < nf; ++f) {
        // The first faces share the buffer with the last vertices, so here the room is tested
        // before the record is written and not after.
        if (used + 13 > block.size()) {
            file.write(block.data(), used);
            used = 0;
        }
        char* rec = block.data() + used;
        rec[0] = 3;
        for (int k = 0; k < 3; ++k) {
            // The soup index is just the corner's position: face 2 names corners 6, 7 and 8.
            const std::uint32_t idx = faces.empty() ? static_cast<std::uint32_t>(3 * f + static_cast<std::size_t>(k))
                                                    : faces[3 * f + static_cast<std::size_t>(k)];
            std::memcpy(rec + 1 + 4 * k, &idx, 4);
        }
        used += 13;
    }
    // Writes what is left, which for a small model is the entire body, vertices and faces
    // together.
    file.write(block.data(), used);
}

// A soup of one coloured corner per face corner, in face order, from an indexed mesh.
void write_soup_ply(core::TemporaryFile& file, const std::vector<double>& verts, const std::vector<std::int32_t>& faces,
                    const std::vector<Rgb8>& face_colours, const paint::CancelProbe& cancel) {
    // The colours set the number of faces, so the index list must hold exactly three entries for
    // each of them.
    const std::size_t nf = face_colours.size();
    file.write(ply_header(3 * nf, nf));
    constexpr std::size_t kFacesPerBlock = 1 << 16;
    // 65536 faces of three 15 byte corners take 2949120 bytes. The second pass reuses the buffer,
    // as its 13 byte face records need less for the same number of faces.
    std::vector<char> block(kFacesPerBlock * 45);
    for (std::size_t first = 0; first < nf; first += kFacesPerBlock) {
        check_cancel(cancel);
        const std::size_t last = std::min(nf, first + kFacesPerBlock);
        char* rec = block.data();
        for (std::size_t f = first; f < last; ++f)
            for (std::size_t k = 0; k < 3; ++k, rec += 15) {
                // The index is used unchecked; kept_triangles has already dropped every triangle
                // with a corner outside its mesh.
                const double* q = verts.data() + 3 * static_cast<std::size_t>(faces[3 * f + k]);
                const float xyz[3] = {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2])};
                std::memcpy(rec, xyz, 12);
                std::memcpy(rec + 12, face_colours[f].data(), 3);
            }
        file.write(block.data(), static_cast<std::size_t>(rec - block.data()));
    }
    // PLY wants all vertices before the first face, hence a second pass over the same blocks.
    for (std::size_t first = 0; first < nf; first += kFacesPerBlock) {
        const std::size_t last = std::min(nf, first + kFacesPerBlock);
        char* rec = block.data();
        for (std::size_t f = first; f < last; ++f, rec += 13) {
            rec[0] = 3;
            // Corners were written in face order, so face 5 names 15, 16 and 17.
            const auto c = static_cast<std::uint32_t>(3 * f);
            const std::uint32_t idx[3] = {c, c + 1, c + 2};
            std::memcpy(rec + 1, idx, 12);
        }
        file.write(block.data(), static_cast<std::size_t>(rec - block.data()));
    }
}

// ---------- the conversion ----------

// Every model part of the package; a part that cannot be read is skipped with a warning, and
// none left is refused with the first reason.
std::map<std::string, ModelPart> read_model_parts(const Package& pkg, const paint::CancelProbe& cancel) {
    std::map<std::string, ModelPart> parts;
    std::string first_failure;
    for (const Entry& e : pkg.entries()) {
        // The test is on the exact lower case ending; other entries are passed over without a
        // warning.
        if (!e.name.ends_with(".model")) continue;
        check_cancel(cancel);
        try {
            // Parts are keyed by normalised name, the form components use to refer to each other.
            // If two entries normalise to the same name, the first one stays, as emplace does not
            // overwrite.
            parts.emplace(io::norm_path(e.name), io::parse_model(pkg, e, cancel));
        } catch (const ThreeMfError& error) {
            logger().warning("model part skipped: ", error.what());
            // Only the first reason is remembered, for the case that no part can be read at all.
            if (first_failure.empty()) first_failure = error.reason();
        }
    }
    if (parts.empty()) pkg.fail("No .model file in 3MF ZIP" + (first_failure.empty() ? "" : ": " + first_failure));
    return parts;
}

// Hands the declared size of each parsed part to the root search. The name it returns is then
// looked up with at(), so it has to be one of these keys.
std::string root_part_name(const Package& pkg, const std::map<std::string, ModelPart>& parts) {
    std::map<std::string, std::uint64_t> part_sizes;
    for (const auto& [name, part] : parts) part_sizes[name] = part.declared_size;
    return io::find_root(pkg, part_sizes);
}

// The meshes the build places: every item of the root part (of the plate, when asked) with
// its components; when no item is kept, every mesh object of the root part where it stands.
// Every item must name an object of the root part; what the build places is counted and
// bounded before anything is built.
Walk walk_build(const Package& pkg, const std::map<std::string, ModelPart>& parts, const std::string& root_name,
                const std::vector<Rgb8>& palette, const Extruders& extruders, const ImportOptions& o,
                const fs::path& input) {
    const ModelPart& root = parts.at(root_name);
    // Every item is checked, those the plate filter would leave out as well, so a broken build is
    // refused whichever plate is asked for.
    for (const BuildItem& item : root.build)
        if (!root.objects.count(item.object_id))
            pkg.fail("a build item names object '" + item.object_id + "', which the model does not define");
    // No value keeps all items. A set that matches no item keeps none, and the mesh objects of the
    // root part are then placed instead.
    std::optional<std::set<std::string>> filter;
    if (o.plate_object_ids) filter.emplace(o.plate_object_ids->begin(), o.plate_object_ids->end());
    const PackageOutline outline = outline_of(parts);
    // Must follow the same rule as the table mode in convert_3mf_to_ply_colored, or the memory
    // would be estimated for the wrong kind of output. A colour group that is not empty rules the
    // table out.
    const bool table_mode = o.paint_table_dir && !(root.colour_group && !root.colour_group->empty());
    check_memory(input, outline, io::count_placements(outline, root_name, filter, input), table_mode, o);

    Walk walk{pkg, parts, palette, extruders, {}, 0, {}};
    bool emitted = false;
    for (const BuildItem& item : root.build) {
        if (filter && !filter->count(item.object_id)) continue;
        // Set once an item is kept, even if its object turns out to place no mesh, so the fallback
        // below is used only when no item passed the filter.
        emitted = true;
        const auto ext = extruders.object.find(item.object_id);
        // An object without an extruder setting is printed with extruder 1.
        const Rgb8 base = colour_for_extruder(palette, ext == extruders.object.end() ? 1 : ext->second);
        walk.emit(root_name, item.object_id, item.transform, base, item.object_id, 0);
    }
    if (!emitted) {
        // Goes by the recorded object order, not by the map, which sorts ids as text and would put
        // "10" before "2".
        for (const std::string& id : root.object_order) {
            const Object& obj = root.objects.at(id);
            if (!obj.has_mesh) continue;
            // No build item means no transform and no object extruder, so the first palette colour
            // is the base; the palette must not be empty.
            Pending p{&obj.mesh, std::nullopt, palette[0], {}, {}};
            if (const auto v = extruders.volumes.find(id); v != extruders.volumes.end()) p.volumes = v->second;
            if (const auto v = extruders.skipped_ranges.find(id); v != extruders.skipped_ranges.end()) p.skipped = v->second;
            walk.out.push_back(std::move(p));
        }
    }
    return walk;
}

void warn_unshown_colours(const std::map<std::string, ModelPart>& parts, const fs::path& input) {
    // A set over all parts, so each kind is named once and in sorted order, in a single warning.
    std::set<std::string> unshown;
    for (const auto& [name, part] : parts) unshown.insert(part.unshown.begin(), part.unshown.end());
    if (unshown.empty()) return;
    std::string kinds;
    for (const auto& k : unshown) kinds += (kinds.empty() ? "" : ", ") + k;
    logger().warning(input.string(), ": the colours of its ", kinds,
                     " are not shown: the triangles that use them take the colour of their part");
}

// The size paint is decoded to, from the local extents of the placed meshes (none for a flat
// model or without a divisor), and the triangles and vertices they hold.
struct ColourTarget {
    // In the units of the mesh's own coordinates, because paint is decoded before the placement
    // transform is applied.
    std::optional<double> target;
    // Counted per placement. Both totals size the output arrays, and the triangles are also the
    // total that progress is measured against.
    std::uint64_t triangles = 0;
    std::uint64_t vertices = 0;
};

ColourTarget colour_target(const std::vector<Pending>& pending, const ImportOptions& o) {
    // The infinities make the first coordinate replace them. With no vertices at all the
    // differences become minus infinity, and the 0.0 in the maximum below turns that into a size
    // of zero.
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    ColourTarget out;
    for (const Pending& p : pending) {
        check_cancel(o.should_cancel);
        const MeshData& m = *p.mesh;
        for (std::size_t i = 0; i < m.v.size(); ++i) {
            lo[i % 3] = std::min(lo[i % 3], m.v[i]);
            hi[i % 3] = std::max(hi[i % 3], m.v[i]);
        }
        out.triangles += m.triangle_count();
        out.vertices += m.vertex_count();
    }
    // The largest side of the common box of all local meshes. A box of 100 by 60 by 40 with a
    // divisor of 500 gives a target of 0.2.
    const double model_size = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], 0.0});
    if (model_size > 0 && o.detail_divisor > 0) out.target = model_size / o.detail_divisor;
    return out;
}

// What the conversion builds: the PLY's own points (corners of a soup, or vertices indexed by
// faces for a colour group) with their colours; in table mode the paint table's arrays and a
// colour per row.
struct Built {
    // Three coordinates for each entry of colours. This group of arrays is filled only without a
    // table, the table arrays only with one.
    std::vector<double> points;
    std::vector<Rgb8> colours;
    std::vector<std::uint32_t> faces;  // indexed output only
    std::vector<double> table_verts;
    std::vector<std::int32_t> table_faces;
    // One entry more than there are rows: row k's paint text runs from entry k up to entry k + 1.
    // Texts of 1, 0 and 2 bytes give 0, 1, 1, 3.
    std::vector<std::int64_t> table_offsets{0};
    std::vector<std::uint8_t> table_paint;
    std::vector<std::array<std::uint8_t, 3>> table_base;
    // The colour shown in the PLY, with the paint applied, while table_base keeps the colour under
    // the paint. Both have one entry per row.
    std::vector<Rgb8> face_colours;
    std::uint64_t dropped = 0;  // triangles naming missing vertices
};

// Progress of the conversion: triangles done of the total.
struct Progress {
    const ImportOptions& o;
    // Triangles of the meshes already finished. Only the main loop advances it; the steps within a
    // mesh add their own share on top.
    double done = 0;
    double total = 1;
};

// Gives the vertex before placement. The index must be in range, which holds for the corners of
// kept triangles.
Point3 local_point(const MeshData& m, std::int32_t v) {
    const auto i = static_cast<std::size_t>(v);
    return Point3{m.v[3 * i], m.v[3 * i + 1], m.v[3 * i + 2]};
}

// The triangles of a placed mesh that become material (every corner names a vertex, no
// settings volume holds it), with the base colour of each: its volume's extruder, else the
// mesh's.
struct Kept {
    // Mesh triangle numbers in rising order; bases[k] belongs to triangles[k]. Later steps index
    // their results by k and not by the triangle number.
    std::vector<std::size_t> triangles;
    std::vector<Rgb8> bases;
};

// Runs before any of the three builders and is the one place where corner indices are checked, so
// the builders may use them directly. In table mode this pass tells the first 0.3 of the mesh's
// progress.
Kept kept_triangles(const Pending& p, const std::vector<Rgb8>& palette, bool table_mode, const Progress& progress,
                    LeftOut& left_out, std::uint64_t& dropped) {
    const MeshData& m = *p.mesh;
    const std::size_t nv = m.vertex_count();
    const std::size_t nt = m.triangle_count();
    auto volumes = p.volumes;
    // Sorted by first triangle, so the search from the back meets the nearest start first.
    std::sort(volumes.begin(), volumes.end());
    // The volumes are counted here and their triangles in the loop, so a range that matches no
    // triangle still shows up as a volume.
    for (const SkippedRange& r : p.skipped) ++left_out[r.kind].first;
    // Both ends of a range belong to it, and the first range that holds the triangle decides the
    // kind.
    const auto skipped_kind = [&](std::size_t t) -> const std::string* {
        for (const SkippedRange& r : p.skipped)
            if (r.first <= static_cast<std::int64_t>(t) && static_cast<std::int64_t>(t) <= r.last) return &r.kind;
        return nullptr;
    };
    Kept kept;
    for (std::size_t t = 0; t < nt; ++t) {
        if (t % 65536 == 0) {
            check_cancel(progress.o.should_cancel);
            if (table_mode)
                report(progress.o.progress, (progress.done + 0.3 * static_cast<double>(t)) / progress.total);
        }
        bool ok = true;
        for (int k = 0; k < 3; ++k) {
            const std::int32_t v = m.tri[3 * t + static_cast<std::size_t>(k)];
            // Negative numbers are tested first, since the cast would turn them into huge positive
            // ones.
            if (v < 0 || static_cast<std::size_t>(v) >= nv) ok = false;
        }
        if (!ok) {
            // Dropped before the skipped ranges are looked at, so a triangle is never counted both
            // as dropped and as left out.
            ++dropped;
            continue;
        }
        if (!p.skipped.empty())
            if (const std::string* kind = skipped_kind(t)) {
                ++left_out[*kind].second;
                continue;
            }
        Rgb8 base = p.base;
        const auto ti = static_cast<std::int64_t>(t);
        // With volumes 0 to 99 and 100 to 199, triangle 150 stops at the second and takes its
        // extruder. Triangle 250 stops there too, lies past its end and keeps the mesh's base. The
        // search ends at the nearest start, so an earlier, longer range that also holds the
        // triangle is not consulted.
        for (auto it = volumes.rbegin(); it != volumes.rend(); ++it)
            if ((*it)[0] <= ti) {
                if (ti <= (*it)[1]) base = colour_for_extruder(palette, static_cast<int>((*it)[2]));
                break;
            }
        kept.triangles.push_back(t);
        kept.bases.push_back(base);
    }
    return kept;
}

// A colour per vertex from the first colour group: the mesh's vertices placed, its kept
// triangles as faces.
void add_colour_group_mesh(Built& out, const Pending& p, const Kept& kept, const std::vector<Rgb8>& group,
                           const Rgb8& unset) {
    const MeshData& m = *p.mesh;
    const std::size_t nv = m.vertex_count();
    // Read before this mesh's points are added, as it is the number of its first point in the
    // output.
    const auto first = static_cast<std::uint32_t>(out.colours.size());
    std::vector<Rgb8> vc(nv, unset);
    for (std::size_t t : kept.triangles)
        for (std::size_t k = 0; k < 3; ++k) {
            // Without p2 and p3, p1 colours the whole triangle.
            std::int32_t pi = m.prop[3 * t + k];
            // Properties 5, -1, -1 give all three corners colour 5. With 5, -1, 7 the second
            // corner is left as it is, because the triangle does not rely on p1 alone.
            if (pi < 0 && k > 0 && m.prop[3 * t + 1] < 0 && m.prop[3 * t + 2] < 0) pi = m.prop[3 * t];
            // Vertices are shared, so when triangles disagree the last one wins. An index beyond
            // the group changes nothing.
            if (pi >= 0 && static_cast<std::size_t>(pi) < group.size())
                vc[static_cast<std::size_t>(m.tri[3 * t + k])] = group[static_cast<std::size_t>(pi)];
        }
    // All vertices are written, also those no kept triangle uses, so the mesh's own indices stay
    // valid after adding the offset: with 8 points already written, vertex 2 becomes 10.
    for (std::size_t i = 0; i < nv; ++i) {
        const auto q = io::apply_transform(p.transform, local_point(m, static_cast<std::int32_t>(i)));
        out.points.insert(out.points.end(), q.begin(), q.end());
        out.colours.push_back(vc[i]);
    }
    for (std::size_t t : kept.triangles)
        for (std::size_t k = 0; k < 3; ++k) out.faces.push_back(first + static_cast<std::uint32_t>(m.tri[3 * t + k]));
}

// The dominant paint state of each kept triangle through the compute_color helper; none when
// the helper is absent or fails.
std::optional<std::vector<std::int32_t>> states_via_helper(const MeshData& m, const Kept& kept,
                                                           const std::vector<Rgb8>& palette,
                                                           std::optional<double> target, const Progress& progress) {
    // All vertices go to the helper but only the kept triangles, so corner indices need no
    // renumbering and the answer has one state per kept triangle.
    const std::size_t nv = m.vertex_count();
    const double n = static_cast<double>(m.triangle_count());
    Eigen::MatrixX3d lv(static_cast<Eigen::Index>(nv), 3);
    for (std::size_t i = 0; i < nv; ++i)
        for (std::size_t k = 0; k < 3; ++k)
            lv(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) = m.v[3 * i + k];
    Eigen::MatrixX3i lf(static_cast<Eigen::Index>(kept.triangles.size()), 3);
    // These are views and not copies; the mesh must stay alive and unchanged until the helper
    // returns.
    std::vector<std::string_view> texts;
    texts.reserve(kept.triangles.size());
    for (std::size_t k = 0; k < kept.triangles.size(); ++k) {
        for (std::size_t j = 0; j < 3; ++j)
            lf(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j)) = m.tri[3 * kept.triangles[k] + j];
        texts.push_back(m.paint_of(kept.triangles[k]));
    }
    // The helper tells progress from 0.3 to 0.9 of this mesh's share, following the 0.3 of the
    // triangle filter. A target of 0.0 stands for having none.
    return paint::dominant_states_via_exe(lv, lf, texts, palette, target.value_or(0.0), progress.o.progress,
                                          (progress.done + 0.3 * n) / progress.total, 0.6 * n / progress.total,
                                          progress.o.should_cancel);
}

// The same states decoded here: faces decode on their own, on every core, progress told by
// the first range. An unreadable paint string counts as unpainted.
std::vector<std::int32_t> states_in_process(const MeshData& m, const Kept& kept, std::optional<double> target,
                                            const Progress& progress) {
    const double n = static_cast<double>(m.triangle_count());
    // Each range writes only its own elements, so the threads need no lock and the order matches
    // the kept triangles whatever order they finish in.
    std::vector<std::int32_t> states(kept.triangles.size(), 0);
    core::parallel_ranges(kept.triangles.size(), 4096, [&](std::size_t begin, std::size_t end, unsigned worker) {
        for (std::size_t k = begin; k < end; ++k) {
            // The cancel probe is asked from every worker and must bear calls from several threads
            // at once. Progress is told by one worker only, which takes the part done of its own
            // range as the measure for all.
            if ((k - begin) % 2048 == 0) {
                check_cancel(progress.o.should_cancel);
                if (worker == 0)
                    report(progress.o.progress, (progress.done + 0.3 * n +
                                                 0.6 * n * static_cast<double>(k - begin) / static_cast<double>(end - begin)) /
                                                    progress.total);
            }
            const std::size_t t = kept.triangles[k];
            try {
                states[k] = paint::dominant_paint_state(m.paint_of(t), local_point(m, m.tri[3 * t]),
                                                        local_point(m, m.tri[3 * t + 1]),
                                                        local_point(m, m.tri[3 * t + 2]), target);
            } catch (const std::invalid_argument&) {
                states[k] = 0;
            }
        }
    });
    return states;
}

// Table mode: the mesh's placed vertices and kept triangles become table rows with their
// paint strings and base colours; each row's colour is its dominant paint state's extruder,
// else its base.
void add_table_mesh(Built& out, const Pending& p, const Kept& kept, const std::vector<Rgb8>& palette,
                    std::optional<double> target, const Progress& progress) {
    const MeshData& m = *p.mesh;
    const std::size_t nv = m.vertex_count();
    // Number of table vertices before this mesh, added to each corner index below because all
    // meshes share one vertex array.
    const auto shift = static_cast<std::int32_t>(out.table_verts.size() / 3);
    out.table_verts.resize(out.table_verts.size() + 3 * nv);
    // Taken after the resize, which may move the array.
    double* placed = out.table_verts.data() + 3 * static_cast<std::size_t>(shift);
    for (std::size_t i = 0; i < nv; ++i) {
        const auto q = io::apply_transform(p.transform, local_point(m, static_cast<std::int32_t>(i)));
        std::copy(q.begin(), q.end(), placed + 3 * i);
    }
    // The helper when present; the own loop gives the same states.
    std::optional<std::vector<std::int32_t>> helper;
    // Starting another program is not worth it for a mesh without any paint, where every state is
    // 0 anyway.
    const bool any_paint = std::any_of(kept.triangles.begin(), kept.triangles.end(),
                                       [&](std::size_t t) { return !m.paint_of(t).empty(); });
    if (any_paint && paint::compute_color_exe()) {
        helper = states_via_helper(m, kept, palette, target, progress);
        if (!helper) logger().warning("compute_color unavailable: the dominant colours are decoded in-process");
    }
    // Falls back to the in-process decoder both when the helper was not tried and when it gave no
    // result.
    const std::vector<std::int32_t> states = helper ? std::move(*helper) : states_in_process(m, kept, target, progress);
    for (std::size_t k = 0; k < kept.triangles.size(); ++k) {
        const std::size_t t = kept.triangles[k];
        const std::string_view text = m.paint_of(t);
        const int state = states[k];
        // State 1 is extruder 1 and so on; 0 means the unpainted base dominates and the row takes
        // its volume's or mesh's colour.
        out.face_colours.push_back(state >= 1 ? colour_for_extruder(palette, state) : kept.bases[k]);
        for (std::size_t j = 0; j < 3; ++j) out.table_faces.push_back(shift + m.tri[3 * t + j]);
        out.table_paint.insert(out.table_paint.end(), text.begin(), text.end());
        // Pushed after the text is appended, so it is the end of this row and at once the start of
        // the next. An unpainted row repeats the previous offset.
        out.table_offsets.push_back(static_cast<std::int64_t>(out.table_paint.size()));
        out.table_base.push_back(kept.bases[k]);
    }
}

// Without a table: the paint of each group of one base colour (in order of first
// appearance) decoded on its own into coloured leaves, placed as a soup.
void add_leaf_mesh(Built& out, const Pending& p, const Kept& kept, const std::vector<Rgb8>& palette,
                   std::optional<double> target, const Progress& progress) {
    const MeshData& m = *p.mesh;
    const std::size_t nv = m.vertex_count();
    const double n = static_cast<double>(m.triangle_count());
    // The two lists run in parallel: groups[g] holds positions in the kept lists, not triangle
    // numbers, for the base group_colours[g]. The decoder takes one base colour per call, which is
    // why the triangles are split.
    std::vector<Rgb8> group_colours;
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t k = 0; k < kept.triangles.size(); ++k) {
        auto it = std::find(group_colours.begin(), group_colours.end(), kept.bases[k]);
        if (it == group_colours.end()) {
            group_colours.push_back(kept.bases[k]);
            groups.emplace_back();
            it = group_colours.end() - 1;
        }
        groups[static_cast<std::size_t>(it - group_colours.begin())].push_back(k);
    }
    // Left unplaced on purpose: the target size was measured in local coordinates, and a transform
    // that scales would otherwise change how finely paint is split.
    Eigen::MatrixX3d verts(static_cast<Eigen::Index>(nv), 3);
    for (std::size_t i = 0; i < nv; ++i)
        for (std::size_t k = 0; k < 3; ++k) verts(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) = m.v[3 * i + k];
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::vector<paint::PaintedTriangle> tris;
        tris.reserve(groups[g].size());
        for (std::size_t k : groups[g]) {
            const std::size_t t = kept.triangles[k];
            tris.push_back({{m.tri[3 * t], m.tri[3 * t + 1], m.tri[3 * t + 2]}, m.paint_of(t)});
        }
        paint::ConformingOptions co;
        co.target_mm = target;
        co.should_cancel = progress.o.should_cancel;
        // Each call tells progress over a range of its own. With several groups the same range
        // would start again for each, so progress then moves only when the whole mesh is done.
        if (groups.size() == 1) {
            co.progress = progress.o.progress;
            co.prog_base = progress.done / progress.total;
            co.prog_span = n / progress.total;
        }
        const auto leaves = paint::conforming_leaves(
            verts, tris, [&](int s) { return colour_for_extruder(palette, s); }, group_colours[g], co);
        // The writer makes a face of every three points in a row, so the corners of a leaf must go
        // in together and in order.
        for (const auto& leaf : leaves)
            for (const Point3& q : leaf.pts) {
                const auto w = io::apply_transform(p.transform, q);
                out.points.insert(out.points.end(), w.begin(), w.end());
                out.colours.push_back(leaf.rgb);
            }
    }
}

// Centres on the origin (unless the placement is kept), then resizes to the target height. In
// table mode the corners are the table's vertices that faces name.
void centre_and_scale(Built& b, bool table_mode, const ImportOptions& o) {
    // Needs at least one point, or the box stays infinite; the caller refuses an empty result
    // first.
    double blo[3] = {INFINITY, INFINITY, INFINITY}, bhi[3] = {-INFINITY, -INFINITY, -INFINITY};
    auto grow = [&](const double* q) {
        for (int k = 0; k < 3; ++k) {
            blo[k] = std::min(blo[k], q[k]);
            bhi[k] = std::max(bhi[k], q[k]);
        }
    };
    if (table_mode) {
        // Vertices that no row uses do not influence the box, though they are moved and scaled
        // with the rest.
        for (const std::int32_t v : b.table_faces) grow(b.table_verts.data() + 3 * static_cast<std::size_t>(v));
    } else {
        for (std::size_t i = 0; i + 2 < b.points.size(); i += 3) grow(b.points.data() + i);
    }
    const double extent = std::max({bhi[0] - blo[0], bhi[1] - blo[1], bhi[2] - blo[2]});
    // The target height is compared with the longest side of the box, whichever axis that is:
    // sides of 20, 10 and 40 with a target of 100 give 2.5. Without a positive target or with no
    // extent the size stays.
    const double factor = o.target_height_mm && *o.target_height_mm > 0 && extent > 0 ? *o.target_height_mm / extent : 1.0;
    double centre[3];
    // A centre of zero leaves the placement alone, so a resize then scales the distance from the
    // origin as well.
    for (int k = 0; k < 3; ++k) centre[k] = o.keep_placement ? 0.0 : (blo[k] + bhi[k]) * 0.5;
    // One of the two arrays is empty in either mode, so both loops can run without asking which it
    // is.
    for (std::size_t i = 0; i < b.points.size(); ++i) b.points[i] = (b.points[i] - centre[i % 3]) * factor;
    for (std::size_t i = 0; i < b.table_verts.size(); ++i) b.table_verts[i] = (b.table_verts[i] - centre[i % 3]) * factor;
}

// The PLY at output; in table mode also the paint table (deflated while the PLY is written,
// both landing only once both are whole) and the identity sidecar.
void write_outputs(const Built& b, bool table_mode, const std::vector<Rgb8>& palette, const fs::path& output,
                   const ImportOptions& o) {
    // A bare file name has an empty parent path, for which there is nothing to create.
    if (!output.parent_path().empty()) fs::create_directories(output.parent_path());
    if (!table_mode) {
        core::TemporaryFile ply(output);
        // No cancel probe is passed, so this write runs to its end once begun.
        write_ply(ply, b.points, b.colours, b.faces, nullptr);
        ply.commit();
        return;
    }
    fs::create_directories(paint::paint_dir(*o.paint_table_dir));
    core::TemporaryFile table(paint::table_path(*o.paint_table_dir));
    std::vector<std::array<std::uint8_t, 3>> pal(palette.begin(), palette.end());
    // Deflating and writing the PLY run side by side. Both only read the built arrays, so nothing
    // may change them until the task is done.
    auto table_done = std::async(std::launch::async, [&] {
        paint::write_paint_table_into(table, {b.table_verts, b.table_faces, b.table_offsets, b.table_paint},
                                      b.table_base, pal);
    });
    core::TemporaryFile ply(output);
    try {
        write_soup_ply(ply, b.table_verts, b.table_faces, b.face_colours, o.should_cancel);
    } catch (...) {
        // The task borrows the table file and the palette copy, so it has to end before the
        // exception destroys them. The PLY's error is the one passed on; wait() does not raise one
        // of the task's own.
        table_done.wait();
        throw;
    }
    // Rethrows a failure of the table task here, while neither file has been committed.
    table_done.get();
    // The last point at which the import can still be cancelled without having put a file in
    // place.
    check_cancel(o.should_cancel);
    ply.commit();
    table.commit();
    // Written after both commits, with the number of table rows, which is also the number of faces
    // in the PLY.
    io::write_sidecar(output, std::nullopt, b.table_base.size());
}

}  // namespace

// Reads, walks, converts and writes in that order. The package, palette, parts and extruders are
// locals declared before the walk, which refers to all of them, and so they outlive it.
ImportReport convert_3mf_to_ply_colored(const fs::path& input, const fs::path& output, const ImportOptions& o) {
    const Package pkg(input);
    const std::vector<Rgb8> palette = io::read_palette(pkg);
    const std::map<std::string, ModelPart> parts = read_model_parts(pkg, o.should_cancel);
    const std::string root_name = root_part_name(pkg, parts);
    const ModelPart& root = parts.at(root_name);
    const Extruders extruders = io::read_extruders(pkg);
    // Not const, because the conversion adds the triangles of skipped ranges to the left out
    // counts the walk has begun.
    Walk walk = walk_build(pkg, parts, root_name, palette, extruders, o, input);
    warn_unshown_colours(parts, input);

    // Per vertex colours of the first colour group: an indexed PLY of the placed meshes.
    const std::vector<Rgb8>* colour_group =
        root.colour_group && !root.colour_group->empty() ? &*root.colour_group : nullptr;
    const ColourTarget target = colour_target(walk.out, o);
    const bool table_mode = o.paint_table_dir.has_value() && !colour_group;
    // The outputs take their whole size at once: grown step by step, the largest held the old
    // and the new block together, up to three times its size.
    Built built;
    // Upper bounds: dropped and left out triangles are still included, so the arrays may end up
    // shorter than reserved.
    const auto n = static_cast<std::size_t>(target.triangles);
    const auto nv = static_cast<std::size_t>(target.vertices);
    if (colour_group) {
        built.points.reserve(3 * nv);
        built.colours.reserve(nv);
        built.faces.reserve(3 * n);
    } else if (table_mode) {
        built.table_verts.reserve(3 * nv);
        built.table_faces.reserve(3 * n);
        // One more than the rows, for the leading 0.
        built.table_offsets.reserve(n + 1);
        built.table_base.reserve(n);
        built.face_colours.reserve(n);
    } else {
        built.points.reserve(9 * n);  // one leaf a triangle when unpainted; paint grows it
        built.colours.reserve(3 * n);
    }
    // At least 1, so that progress never divides by zero.
    Progress progress{o, 0, static_cast<double>(std::max<std::uint64_t>(target.triangles, 1))};
    for (const Pending& p : walk.out) {
        const MeshData& m = *p.mesh;
        if (!m.has_vertices || !m.has_triangles) continue;
        const Kept kept = kept_triangles(p, palette, table_mode, progress, walk.left_out, built.dropped);
        // The colour group comes first: when there is one, the extruder bases found for the kept
        // triangles are not used, and vertices it does not reach take the first palette colour.
        if (colour_group) add_colour_group_mesh(built, p, kept, *colour_group, palette[0]);
        else if (table_mode) add_table_mesh(built, p, kept, palette, target.target, progress);
        else add_leaf_mesh(built, p, kept, palette, target.target, progress);
        check_cancel(o.should_cancel);
        // Counts the whole mesh, skipped and dropped triangles included, because the total was
        // summed the same way.
        progress.done += static_cast<double>(m.triangle_count());
        report(o.progress, progress.done / progress.total);
    }
    if (built.dropped > 0)
        logger().warning(input.string(), ": ", built.dropped, " triangles name missing vertices and were dropped");
    ImportReport import_report;
    // Holds whole components left out by the walk and triangle ranges left out by the filter,
    // added together where the kind is the same.
    for (const auto& [kind, counts] : walk.left_out) {
        logger().warning(input.string(), ": left out of the body, as slicer settings and not material: ", counts.first,
                         " ", kind, counts.first == 1 ? "" : "s", " (", counts.second, " triangles)");
        import_report.left_out.push_back({kind, counts.first, counts.second});
    }
    // Comes before centring, which has no box to work with when nothing was built. In table mode
    // the rows are tested, otherwise the coloured points.
    if (table_mode ? built.face_colours.empty() : built.colours.empty()) pkg.fail("the package holds no triangle to import");
    // Told before centring and writing, so a progress of 1.0 does not yet mean that the files
    // exist.
    report(o.progress, 1.0);
    centre_and_scale(built, table_mode, o);
    write_outputs(built, table_mode, palette, output, o);
    return import_report;
}

}  // namespace morcela::threemf
