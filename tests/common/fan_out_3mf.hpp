#pragma once

// A 3MF package of a few kilobytes whose nested components place one closed mesh many times:
// a prism on a regular polygon of `sides` corners (4 sides - 4 triangles, 10 mm across, 10 mm
// high) reused through one assembly per entry of `fans`, the first moving its copies along x,
// the next along y, then z, then x again with wider steps. The build places
// (4 sides - 4) x the product of `fans` triangles, in separate closed copies 12 mm apart.
// Painted, the prism's triangles carry paint strings in turn (none, whole extruders 1 and 2,
// and split triangles).

#include "core/atomic_file.hpp"
#include "core/json_io.hpp"
#include "core/zip_archive.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace morcela::test {

inline std::uint64_t fan_out_triangles(int sides, const std::vector<int>& fans) {
    std::uint64_t n = static_cast<std::uint64_t>(4 * sides - 4);
    for (const int fan : fans) n *= static_cast<std::uint64_t>(fan);
    return n;
}

inline std::string fan_out_model(int sides, const std::vector<int>& fans, bool painted = false) {
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                      R"(<model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02">)"
                      R"(<resources><object id="1" type="model"><mesh><vertices>)";
    // Numbers written with a dot whatever the locale.
    const auto number = [](double v) { return core::float_text(v); };
    const double pi = std::acos(-1.0);
    for (int level = 0; level < 2; ++level)
        for (int i = 0; i < sides; ++i) {
            const double a = 2 * pi * i / sides;
            xml += R"(<vertex x=")" + number(5 + 5 * std::cos(a)) + R"(" y=")" + number(5 + 5 * std::sin(a)) +
                   R"(" z=")" + std::to_string(10 * level) + R"("/>)";
        }
    xml += "</vertices><triangles>";
    static const char* const paints[] = {"", "4", "8", "800C43", "0C", "3084C43"};
    int written = 0;
    const auto triangle = [&](int a, int b, int c) {
        xml += R"(<triangle v1=")" + std::to_string(a) + R"(" v2=")" + std::to_string(b) + R"(" v3=")" +
               std::to_string(c) + R"(")";
        if (const char* paint = paints[written++ % 6]; painted && *paint) xml += std::string(R"( paint_color=")") + paint + R"(")";
        xml += "/>";
    };
    for (int i = 0; i < sides; ++i) {  // the sides, outward
        const int j = (i + 1) % sides;
        triangle(i, j, sides + j);
        triangle(i, sides + j, sides + i);
    }
    for (int i = 1; i + 1 < sides; ++i) {  // bottom facing down, top facing up
        triangle(0, i + 1, i);
        triangle(sides, sides + i, sides + i + 1);
    }
    xml += "</triangles></mesh></object>";
    double step[3] = {12, 12, 12};
    for (std::size_t level = 0; level < fans.size(); ++level) {
        const std::size_t axis = level % 3;
        xml += "<object id=\"" + std::to_string(level + 2) + "\" type=\"model\"><components>";
        for (int i = 0; i < fans[level]; ++i) {
            double move[3] = {0, 0, 0};
            move[axis] = i * step[axis];
            xml += R"(<component objectid=")" + std::to_string(level + 1) + R"(" transform="1 0 0 0 1 0 0 0 1 )" +
                   number(move[0]) + " " + number(move[1]) + " " + number(move[2]) + R"("/>)";
        }
        xml += "</components></object>";
        step[axis] *= fans[level];
    }
    xml += "</resources><build><item objectid=\"" + std::to_string(fans.size() + 1) + "\"/></build></model>";
    return xml;
}

inline void write_fan_out_3mf(const std::filesystem::path& path, int sides, const std::vector<int>& fans,
                              bool painted = false) {
    const std::string rels =
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Target="/3D/3dmodel.model" Id="rel0" Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>)";
    const std::string model = fan_out_model(sides, fans, painted);
    core::TemporaryFile file(path);
    core::write_zip_archive(file, {{"_rels/.rels", rels.data(), rels.size(), true},
                                   {"3D/3dmodel.model", model.data(), model.size(), true}});
    file.commit();
}

}  // namespace morcela::test
