/*
 * Adds up what the build of a package would place without expanding it. count_placements goes
 * through the build items, asks Census for the subtotal of the object an item names, and adds it
 * to the total with its box moved by the item's transform. Census finds a subtotal by depth-first
 * recursion over components and remembers it, so a mesh reused many times is counted by addition
 * instead of being walked again. Counts saturate rather than wrap, which keeps the limit checks
 * meaningful for huge products.
 */
#include "io/three_mf_placements.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morcela::io {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The test comes before the sum because an unsigned overflow would wrap to a small number that
// passes the limits: with b = 3, an a of kMax - 1 exceeds kMax - 3 and gives kMax.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

using Box = std::optional<std::array<double, 6>>;

void grow(Box& box, const std::array<double, 3>& p) {
    if (!box) box = std::array<double, 6>{p[0], p[1], p[2], p[0], p[1], p[2]};
    for (std::size_t k = 0; k < 3; ++k) {
        (*box)[k] = std::min((*box)[k], p[k]);
        (*box)[3 + k] = std::max((*box)[3 + k], p[k]);
    }
}

// The box of the eight corners of a box moved by t.
Box placed(const Box& box, const std::optional<Transform>& t) {
    if (!box) return std::nullopt;
    Box out;
    // Bit k of corner picks the upper or lower bound of axis k, so corner 5 (binary 101) is x max,
    // y min, z max. All eight are needed, since a rotation can make any of them the extreme one.
    for (int corner = 0; corner < 8; ++corner) {
        std::array<double, 3> p;
        for (std::size_t k = 0; k < 3; ++k) p[k] = (*box)[(corner >> k & 1) ? 3 + k : k];
        grow(out, apply_transform(t, p));
    }
    return out;
}

void merge(Box& into, const Box& box) {
    if (!box) return;
    // Two opposite corners are enough here, as both boxes are aligned to the same axes.
    grow(into, {(*box)[0], (*box)[1], (*box)[2]});
    grow(into, {(*box)[3], (*box)[4], (*box)[5]});
}

Box own_box(const ObjectOutline& o) {
    // Written as a negation so that NaN bounds fail too, like the inverted infinite box of an
    // outline without vertices.
    if (!(o.lo[0] <= o.hi[0] && o.lo[1] <= o.hi[1] && o.lo[2] <= o.hi[2])) return std::nullopt;
    return std::array<double, 6>{o.lo[0], o.lo[1], o.lo[2], o.hi[0], o.hi[1], o.hi[2]};
}

// A mesh object's own mesh, placed once where it stands.
Placements own_mesh(const ObjectOutline& o) {
    Placements own;
    own.triangles = o.triangles;
    own.vertices = o.vertices;
    own.paint_bytes = o.paint_bytes;
    own.meshes = 1;
    own.visits = 1;
    own.box = own_box(o);
    return own;
}

// Placements under one object in its own frame, and the longest chain of objects below it.
struct Subtotal {
    Placements p;
    // -1 marks an object still being walked; a finished one has 1, or one more than its deepest
    // component.
    int depth = 0;
};

void accumulate(Placements& into, const Placements& p, const std::optional<Transform>& t) {
    into.triangles = add(into.triangles, p.triangles);
    into.vertices = add(into.vertices, p.vertices);
    into.paint_bytes = add(into.paint_bytes, p.paint_bytes);
    into.meshes = add(into.meshes, p.meshes);
    into.visits = add(into.visits, p.visits);
    merge(into.box, placed(p.box, t));
}

class Census {
public:
    Census(const PackageOutline& parts, const std::filesystem::path& package, bool enforce_limits)
        : parts_(parts), package_(package), enforce_limits_(enforce_limits) {}

    // The returned reference stays valid while the recursion adds more entries, since std::map
    // does not move its nodes.
    const Subtotal& of(const std::string& part_name, const std::string& object_id) {
        const auto key = std::make_pair(part_name, object_id);
        if (const auto done = memo_.find(key); done != memo_.end()) {
            if (done->second.depth < 0) fail("the components of the package form a cycle");
            return done->second;
        }
        memo_[key].depth = -1;  // on the walk's way
        Subtotal result;
        result.p.visits = 1;
        result.depth = 1;
        const auto part = parts_.find(part_name);
        const ObjectOutline* object = nullptr;
        if (part != parts_.end())
            if (const auto it = part->second.objects.find(object_id); it != part->second.objects.end())
                object = &it->second;
        if (object) {
            // own_mesh already counts one visit, so replacing the whole subtotal loses nothing.
            if (object->has_mesh) result.p = own_mesh(*object);
            for (const ObjectOutline::Child& c : object->components) {
                const Subtotal& child = of(c.part.empty() ? part_name : c.part, c.object_id);
                accumulate(result.p, child.p, c.transform);
                result.depth = std::max(result.depth, child.depth + 1);
                // Depth counts objects, not links between them, hence the extra one. This holds
                // even when enforce_limits is off.
                if (result.depth > IMPORT_LIMITS.max_depth + 1)
                    fail("the package nests its components more than " + std::to_string(IMPORT_LIMITS.max_depth) +
                         " deep");
                check(result.p);
            }
        }
        memo_[key] = result;
        return memo_[key];
    }

    void check(const Placements& p) const {
        if (!enforce_limits_) return;
        if (p.meshes > IMPORT_LIMITS.max_meshes) fail("the package places too many meshes");
        if (p.triangles > IMPORT_LIMITS.max_triangles) fail("the package places too many triangles");
        if (p.visits > MAX_PLACEMENT_VISITS) fail("the components of the package fan out too widely");
    }

    [[noreturn]] void fail(const std::string& reason) const { throw ThreeMfError(package_, reason); }

private:
    const PackageOutline& parts_;
    const std::filesystem::path& package_;
    bool enforce_limits_;
    std::map<std::pair<std::string, std::string>, Subtotal> memo_;
};

}  // namespace

Placements stored_meshes(const PackageOutline& parts) {
    Placements total;
    for (const auto& [name, part] : parts)
        for (const auto& [id, object] : part.objects)
            if (object.has_mesh) accumulate(total, own_mesh(object), std::nullopt);
    return total;
}

Placements count_placements(const PackageOutline& parts, const std::string& root,
                            const std::optional<std::set<std::string>>& filter, const std::filesystem::path& package,
                            bool enforce_limits) {
    Placements total;
    const auto part = parts.find(root);
    if (part == parts.end()) return total;
    Census census(parts, package, enforce_limits);
    bool emitted = false;
    for (const BuildOutline& item : part->second.build) {
        if (!part->second.objects.count(item.object_id)) continue;
        if (filter && !filter->count(item.object_id)) continue;
        // Set after both tests, so a build whose items are all skipped falls through to the root
        // part's own meshes.
        emitted = true;
        accumulate(total, census.of(root, item.object_id).p, item.transform);
        census.check(total);
    }
    if (!emitted)
        for (const std::string& id : part->second.object_order) {
            // at throws for an unknown id, so object_order must list ids present in objects.
            const ObjectOutline& o = part->second.objects.at(id);
            if (!o.has_mesh) continue;
            accumulate(total, own_mesh(o), std::nullopt);
            census.check(total);
        }
    return total;
}

}  // namespace morcela::io
