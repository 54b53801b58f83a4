/*
 * Builds what a quotation test hands to a slicer and reads back from it: box meshes saved as STL,
 * project and sliced 3MF archives, a result JSON, and a shell script that stands in for the
 * slicer. Both kinds of archive go through write_zip, which creates the parent folder and commits
 * a temporary file once it is written. The script made by fake_slicer finds its run folder among
 * its arguments, and its body can take outputs from a fixtures folder beside it. Text goes into
 * the XML and the script without escaping, so callers pass text that is already valid there.
 */
#pragma once

// Pieces, slicer profiles and slicer outputs for the Quotation tests.

#include "core/atomic_file.hpp"
#include "core/zip_archive.hpp"
#include "geom/indexed_mesh.hpp"
#include "io/stl.hpp"
#include "file_text.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace morcela::test {

// A closed box from lo to hi: 8 points, 12 triangles facing outwards.
inline geom::IndexedMesh cuboid(const std::array<double, 3>& lo, const std::array<double, 3>& hi) {
    geom::IndexedMesh mesh;
    mesh.V.resize(8, 3);
    // Bits 0, 1 and 2 of the index choose hi or lo for x, y and z, so point 5 (binary 101) is (hi
    // x, lo y, hi z). The face table depends on this numbering, and its outward winding assumes lo
    // is below hi on every axis.
    for (int i = 0; i < 8; ++i) mesh.V.row(i) << (i & 1 ? hi[0] : lo[0]), (i & 2 ? hi[1] : lo[1]), (i & 4 ? hi[2] : lo[2]);
    const int faces[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                              {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    mesh.F.resize(12, 3);
    for (int f = 0; f < 12; ++f) mesh.F.row(f) << faces[f][0], faces[f][1], faces[f][2];
    return mesh;
}

// Several meshes as one (points renumbered).
inline geom::IndexedMesh joined(const std::vector<geom::IndexedMesh>& parts) {
    geom::IndexedMesh out;
    Eigen::Index np = 0, nf = 0;
    for (const auto& p : parts) np += p.V.rows(), nf += p.F.rows();
    out.V.resize(np, 3);
    out.F.resize(nf, 3);
    // The totals have done their work in the resizes; from here np and nf are the rows where the
    // next part starts. With two cuboids the second starts at point 8 and face 12, so its corner 3
    // becomes 11.
    np = nf = 0;
    for (const auto& p : parts) {
        out.V.middleRows(np, p.V.rows()) = p.V;
        out.F.middleRows(nf, p.F.rows()) = p.F.array() + static_cast<int>(np);
        np += p.V.rows();
        nf += p.F.rows();
    }
    return out;
}

inline void write_piece(const std::filesystem::path& path, const geom::IndexedMesh& mesh) {
    std::filesystem::create_directories(path.parent_path());
    io::write_stl(path, mesh);
}

// A ZIP archive of the given members, in order.
inline void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
    std::filesystem::create_directories(path.parent_path());
    std::vector<core::ZipEntry> entries;
    // The loop binds by reference because data.data() must point into the strings of members,
    // which outlive the write; a copy made per turn would be gone before write_zip_archive runs.
    for (const auto& [name, data] : members) entries.push_back({name, data.data(), data.size(), true});
    core::TemporaryFile file(path);
    core::write_zip_archive(file, entries);
    // Commit comes last, so it is reached only when the whole archive has been written without an
    // exception.
    file.commit();
}

// The model part of a slicer project with its Application metadata.
inline std::string model_with_application(const std::string& application) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" "
           "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">\n <metadata name=\"Application\">" +
           application + "</metadata>\n <resources/>\n <build/>\n</model>\n";
}

// A slicer profile: a project 3MF with the given settings text and Application.
inline void write_profile(const std::filesystem::path& path, const std::string& settings,
                          const std::string& application = "BambuStudio-02.07.01.62", bool thumbnails = false) {
    // The settings text is stored unparsed, so a test can also pass settings that are incomplete
    // or not JSON.
    std::vector<std::pair<std::string, std::string>> members{{"3D/3dmodel.model", model_with_application(application)},
                                                             {"Metadata/project_settings.config", settings}};
    // The thumbnail members hold short text such as "png of Metadata/top_1.png", not image data;
    // they can be told apart by content but not decoded.
    if (thumbnails)
        for (const char* name : {"Metadata/plate_1.png", "Metadata/plate_1_small.png", "Metadata/plate_no_light_1.png",
                                 "Metadata/top_1.png", "Metadata/pick_1.png"})
            members.emplace_back(name, std::string("png of ") + name);
    write_zip(path, members);
}

// Numbers are written as strings here, some inside lists, so a reader has to convert them; the
// four corners span a 256 by 256 square.
inline const char* kPlateSettings = R"({
    "printable_area": ["0x0", "256x0", "256x256", "0x256"],
    "printable_height": "250",
    "filament_diameter": ["1.75"],
    "filament_cost": ["24.99"],
    "layer_height": "0.2"
})";

// The slice information of a sliced 3MF: one <plate> per (seconds, grams, object names).
struct SlicedPlate {
    double seconds = 0.0;
    // Zero or less makes slice_info leave the weight line out, which gives a plate without a known
    // weight.
    double grams = 0.0;
    std::vector<std::string> objects;
};
inline std::string slice_info(const std::vector<SlicedPlate>& plates, const std::string& extra = {}) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <header/>\n";
    for (const SlicedPlate& p : plates) {
        out += "  <plate>\n";
        // std::to_string prints six decimals, so 90 seconds appear as "90.000000".
        out += "    <metadata key=\"prediction\" value=\"" + std::to_string(p.seconds) + "\"/>\n";
        if (p.grams > 0) out += "    <metadata key=\"weight\" value=\"" + std::to_string(p.grams) + "\"/>\n";
        for (const std::string& o : p.objects) out += "    <object identify_id=\"1\" name=\"" + o + "\" skipped=\"false\" />\n";
        out += "  </plate>\n";
    }
    // The extra text lands after the last plate but still inside the config element.
    return out + extra + "</config>\n";
}

inline void make_executable(const std::filesystem::path& path, const std::string& text) {
    write_all(path, text);
    // permissions replaces the whole mode by default, giving 0750; without the owner's execute bit
    // the script could not be started.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec);
}

// A sliced 3MF holding the slice information (and, optionally, settings).
inline void write_sliced(const std::filesystem::path& path, const std::string& info, const std::string& settings = {}) {
    std::vector<std::pair<std::string, std::string>> members{{"Metadata/slice_info.config", info}};
    // Empty settings mean no settings member at all, not an empty one.
    if (!settings.empty()) members.emplace_back("Metadata/project_settings.config", settings);
    write_zip(path, members);
}

// Builds the slicer's result document from (seconds, grams) pairs, one sliced plate per pair, each
// listing the same object names. The plates are written even when code is not zero, so a failing
// result can still carry figures.
inline std::string result_json(const std::vector<std::pair<double, double>>& plates, int code = 0,
                        const std::vector<std::string>& names = {"p"}) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["return_code"] = code;
    doc["error_string"] = "";
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [seconds, grams] : plates) {
        nlohmann::ordered_json objects = nlohmann::ordered_json::array();
        for (const std::string& n : names)
            objects.push_back(nlohmann::ordered_json{{"name", n}, {"bbox", {{"x", 1.0}, {"y", 2.0}, {"width", 30.0}}}});
        // For the pair (3600, 12.5) the plate gets 3600 seconds, half of them (1800) as outer
        // wall. The second filament has text where a number is expected, and the warning has
        // spaces around it, so readers meet both cases.
        list.push_back(nlohmann::ordered_json{{"total_predication", seconds},
                            {"filaments", nlohmann::ordered_json::array({nlohmann::ordered_json{{"total_used_g", grams}}, nlohmann::ordered_json{{"total_used_g", "n/a"}}})},
                            {"objects", objects},
                            {"feature_type_times", {{"Outer wall", seconds / 2}}},
                            {"warning_message", " thin walls "}});
    }
    doc["sliced_plates"] = list;
    doc["layer_height"] = 0.2;
    doc["sparse_infill_density"] = "15%";
    doc["wall_loops"] = 2;
    return doc.dump();
}

// A slicer that records its arguments in the run folder, then does what body says ($out is the
// run folder, $fixtures a folder of ready-made outputs).
inline std::filesystem::path fake_slicer(const std::filesystem::path& dir, const std::string& body) {
    // The space in the name makes a command line that fails to quote the program path break.
    const std::filesystem::path program = dir / "fake slicer";
    // The first loop keeps the previous argument to catch the value after --outputdir; without
    // that option $out stays empty and the argument list would go to /args.txt. Arguments are
    // recorded one per line before body runs, so they are there even if body exits early, and
    // body's last status becomes the slicer's exit code.
    make_executable(program, "#!/bin/sh\nout=\"\"; prev=\"\"\n"
                             "for a in \"$@\"; do if [ \"$prev\" = \"--outputdir\" ]; then out=\"$a\"; fi; prev=\"$a\"; done\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out/args.txt\"\n"
                             "fixtures='" + (dir / "fixtures").string() + "'\n" + body + "\n");
    return program;
}

}  // namespace morcela::test
