// The 3MF import of a generated painted package (one object, a wavy grid of triangles with
// paint strings) against unzipping the same package alone: one JSON line.
// Usage: import3mf_bench [triangles] [work folder]
//        import3mf_bench --import <package> [output.ply]   (one import only, as the window
//                                              converts it: a paint table only for a painted
//                                              package, refused as the window refuses it; the
//                                              estimated need and the peak memory; the output
//                                              kept when named)
//        import3mf_bench --fan-out[-painted] <package> <sides> <fan>...   (writes a package of
//                                              nested components placing one closed prism,
//                                              painted or not; no import)
#include "bench_clock.hpp"
#include "core/large_pages.hpp"
#include "core/zip_archive.hpp"
#include "fan_out_3mf.hpp"
#include "io/three_mf.hpp"
#include "threemf/import_3mf.hpp"
#include "threemf/import_memory.hpp"

#include <zip.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace morcela;

namespace {

// Builds the whole model text in memory as a square grid with two triangles per cell. The side is
// rounded up so the grid has room for the count: 1,000,000 triangles need sqrt(500,000), about
// 707.1, so 708 cells a side with room for 1,002,528. The triangle loops stop at the exact count,
// leaving the last cells empty.
std::string painted_model(std::size_t triangles) {
    const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(triangles) / 2.0)));
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                      R"(<model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02">)"
                      R"(<resources><object id="1" type="model"><mesh><vertices>)";
    // Long enough for the tag text with three 20-digit indices; snprintf would cut a longer line
    // short and break the XML.
    char line[160];
    // Runs to side inclusive, since a row of cells needs one more vertex than it has cells. The
    // triangles rely on this row by row order for their indices.
    for (std::size_t j = 0; j <= side; ++j)
        for (std::size_t i = 0; i <= side; ++i) {
            std::snprintf(line, sizeof line, "<vertex x=\"%.4f\" y=\"%.4f\" z=\"%.4f\"/>\n", 0.2 * double(i),
                          0.2 * double(j), 3.0 * std::sin(0.05 * double(i)) * std::cos(0.05 * double(j)));
            xml += line;
        }
    xml += "</vertices><triangles>";
    static const char* paints[] = {"", "4", "8", "800C43", "0C", "3084C43"};
    std::size_t written = 0;
    for (std::size_t j = 0; j < side && written < triangles; ++j)
        for (std::size_t i = 0; i < side && written < triangles; ++i) {
            // The corners of one cell, with side + 1 vertices to a row: for side 708, row 1 and
            // column 0 they are 709, 710, 1418 and 1419.
            const std::size_t a = j * (side + 1) + i, b = a + 1, c = a + side + 1, d = c + 1;
            // The count is tested here as well, so an odd number stops after the first half of a
            // cell.
            for (int k = 0; k < 2 && written < triangles; ++k, ++written) {
                // The modulus must match the length of the table. Triangles 0 and 6 get the same
                // entry.
                const char* paint = paints[written % 6];
                // Both halves share the diagonal a to d but run along it in opposite directions,
                // which keeps their facing the same.
                if (k == 0)
                    std::snprintf(line, sizeof line, "<triangle v1=\"%zu\" v2=\"%zu\" v3=\"%zu\"", a, b, d);
                else
                    std::snprintf(line, sizeof line, "<triangle v1=\"%zu\" v2=\"%zu\" v3=\"%zu\"", a, d, c);
                xml += line;
                // An entry with no characters leaves the attribute out altogether.
                if (*paint) xml += std::string(" paint_color=\"") + paint + "\"";
                xml += "/>\n";
            }
        }
    xml += R"(</triangles></mesh></object></resources><build><item objectid="1"/></build></model>)";
    return xml;
}

// Inflates each entry through one 4 MiB buffer and drops the bytes, so the time covers opening,
// reading and decompressing with no parsing. It is the baseline that main divides the import time
// by.
double unzip_seconds(const fs::path& package) {
    const auto start = std::chrono::steady_clock::now();
    int code = 0;
    zip_t* z = zip_open(package.c_str(), ZIP_RDONLY, &code);
    std::vector<char> buffer(std::size_t{4} << 20);
    for (zip_int64_t i = 0; z && i < zip_get_num_entries(z, 0); ++i) {
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        // zip_fread gives 0 at the end of an entry and a negative number on an error; either one
        // ends the loop.
        while (f && zip_fread(f, buffer.data(), buffer.size()) > 0) {
        }
        if (f) zip_fclose(f);
    }
    // Frees the archive without writing anything back.
    if (z) zip_discard(z);
    return bench::seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    core::restart_with_large_pages(argv);  // as the program's GUI process runs (the watchdog asks for it)
    if (argc > 4 && (std::string(argv[1]) == "--fan-out" || std::string(argv[1]) == "--fan-out-painted")) {
        std::vector<int> fans;
        // The package is argument 2, the sides argument 3, and each argument from 4 on is one fan,
        // which is why argc has to be above 4.
        for (int i = 4; i < argc; ++i) fans.push_back(std::stoi(argv[i]));
        const int sides = std::stoi(argv[3]);
        test::write_fan_out_3mf(argv[2], sides, fans, std::string(argv[1]) == "--fan-out-painted");
        std::printf("{\"triangles\": %llu, \"package_kb\": %.1f}\n",
                    static_cast<unsigned long long>(test::fan_out_triangles(sides, fans)),
                    static_cast<double>(fs::file_size(argv[2])) / 1e3);
        return 0;
    }
    if (argc > 2 && std::string(argv[1]) == "--import") {
        const bool keep = argc > 3;
        // Made absolute first because a bare name such as out.ply has an empty parent path; this
        // way the zone is the current folder.
        const fs::path zone = keep ? fs::absolute(argv[3]).parent_path() : fs::temp_directory_path() / "morcela_import3mf_profile";
        const fs::path output = keep ? fs::absolute(argv[3]) : zone / "model.ply";
        // Removing the zone is tied to keep here and below: with a named output the zone is the
        // user's own folder.
        if (!keep) fs::remove_all(zone);
        threemf::ImportOptions options;
        if (io::has_painted_colors(argv[2])) options.paint_table_dir = zone;
        options.opened_after = true;  // as the window imports it
        io::PackageCensus census;
        // Called for the census it fills in; the returned dimensions are not used.
        io::estimate_3mf_dims(argv[2], {}, nullptr, std::nullopt, &census);
        const threemf::ImportNeed need = threemf::import_need(
            census, options.paint_table_dir ? threemf::ImportOutput::PaintTable : threemf::ImportOutput::Soup, true);
        // The peak never goes down, so this reading, taken after the estimate, shows how much of
        // the final peak was there before the conversion.
        const long before = bench::peak_rss_mb();
        const auto start = std::chrono::steady_clock::now();
        try {
            threemf::convert_3mf_to_ply_colored(argv[2], output, options);
        } catch (const std::exception& e) {
            // Any exception from the conversion is reported as a refusal: the message goes to
            // stderr, the JSON line still goes to stdout, and the exit code is 1.
            std::fprintf(stderr, "%s\n", e.what());
            std::printf("{\"refused\": true, \"need_conversion_mb\": %llu, \"need_opening_mb\": %llu, "
                        "\"peak_rss_mb\": %ld}\n",
                        static_cast<unsigned long long>(need.conversion >> 20),
                        static_cast<unsigned long long>(need.opening >> 20), bench::peak_rss_mb());
            if (!keep) fs::remove_all(zone);
            return 1;
        }
        std::printf("{\"triangles\": %llu, \"import_s\": %.3f, \"need_conversion_mb\": %llu, \"need_opening_mb\": %llu, "
                    "\"rss_before_mb\": %ld, \"peak_rss_mb\": %ld}\n",
                    static_cast<unsigned long long>(census.placed.triangles), bench::seconds_since(start),
                    static_cast<unsigned long long>(need.conversion >> 20),
                    static_cast<unsigned long long>(need.opening >> 20), before, bench::peak_rss_mb());
        if (!keep) fs::remove_all(zone);
        return 0;
    }
    const std::size_t triangles = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "morcela_import3mf_bench";
    // Empties the work folder completely, even one named on the command line, so it must hold
    // nothing worth keeping.
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path package = work / "painted.3mf";
    {
        // The block releases the model text before the timings start, though the peak memory
        // printed at the end still includes it.
        const std::string rels =
            R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
            R"(<Relationship Target="/3D/3dmodel.model" Id="rel0" Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>)";
        const std::string model = painted_model(triangles);
        core::TemporaryFile file(package);
        core::write_zip_archive(file, {{"_rels/.rels", rels.data(), rels.size(), true},
                                       {"3D/3dmodel.model", model.data(), model.size(), true}});
        // Has to come before unzip_seconds and the import, which open the package by its path.
        file.commit();
    }
    const double unzip = unzip_seconds(package);
    threemf::ImportOptions options;
    options.paint_table_dir = work / "zone";
    const auto start = std::chrono::steady_clock::now();
    threemf::convert_3mf_to_ply_colored(package, work / "zone" / "painted.ply", options);
    const double import = bench::seconds_since(start);
    // The ratio is import time over unzip time: 2.0 s against 0.5 s prints 4.00. package_mb counts
    // millions of bytes, not MiB.
    std::printf("{\"triangles\": %zu, \"package_mb\": %.1f, \"unzip_s\": %.3f, \"import_s\": %.3f, \"ratio\": %.2f, "
                "\"peak_rss_mb\": %ld}\n",
                triangles, static_cast<double>(fs::file_size(package)) / 1e6, unzip, import, import / unzip,
                bench::peak_rss_mb());
    // Only the presence of the variable counts, so setting it to 0 also keeps the folder.
    if (!std::getenv("MORCELA_BENCH_KEEP")) fs::remove_all(work);
    return 0;
}
