#pragma once

// Coloured 3MF packages for the slicers and the export of a whole Workzone into them: exact
// paint strings from the paint table and the pieces' provenance, else one colour per face,
// else a plain mesh; the slicer settings kept at import are replayed.

#include "core/cancelled.hpp"
#include "paint/paint_codec.hpp"
#include "paint/paint_table.hpp"

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace morcela::threemf {

inline constexpr const char* EXPORT_DIR_NAME = "_export_3mf";
inline constexpr const char* SOURCE_SETTINGS_DIR = "_source_3mf";
inline constexpr std::size_t _MAX_FILAMENTS = 16;
inline constexpr const char* _BS_APP = "BambuStudio-02.06.00.51";

using Json = nlohmann::ordered_json;
using Rgb8 = paint::Rgb8;

// ---- writers ----

// Package parts after the model, in order: name -> text.
using SettingsParts = std::vector<std::pair<std::string, std::string>>;
void _zip_model(const std::string& model, const std::filesystem::path& dest, const SettingsParts& parts = {});

std::vector<Rgb8> _faces_majority_color(const std::vector<Rgb8>& corner_rgb, const Eigen::MatrixX3i& faces);
std::string _project_settings_config(const std::vector<Rgb8>& colours);
struct PaletteMapping {
    std::vector<int> slot_of;  // per palette colour
    Json settings;           // the source settings extended with the added colours
    std::size_t count = 0;   // final filament count
};
std::optional<PaletteMapping> _map_palette_to_source(const Json& source, const std::vector<Rgb8>& palette);
std::string _model_settings_config(const std::string& name, int extruder = 1);
std::string _slic3r_pe_config(const std::vector<Rgb8>& slot_colours);
std::string _patch_slic3r_pe_config(const std::string& source, const std::vector<Rgb8>& slot_colours);
Rgb8 _parse_filament_hex(const std::string& text);

// Outside settings keep no key that names a program or script to run.
bool is_unsafe_setting_key(std::string_view key);
Json sanitize_project_settings(const Json& settings);
std::string sanitize_slic3r_pe_config(const std::string& text);

struct ExportSettings {
    std::optional<Json> project;   // _source_3mf/project_settings.config
    std::optional<std::string> prusa;  // _source_3mf/Slic3r_PE.config
};
// Unsafe keys are dropped on reading.
ExportSettings _load_export_settings(const std::filesystem::path& workzone);

void _write_3mf_colored(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces, const std::vector<Rgb8>& colours,
                        const std::filesystem::path& dest, const std::optional<Json>& source_settings = std::nullopt,
                        const std::optional<std::string>& source_prusa = std::nullopt);
void _write_3mf_exact_paint(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces,
                            const std::vector<std::string>& paint, int base_slot, const std::vector<Rgb8>& palette,
                            const std::filesystem::path& dest, const std::optional<Json>& source_settings = std::nullopt,
                            const std::optional<std::string>& source_prusa = std::nullopt);
void _write_3mf_plain(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces, const std::filesystem::path& dest);

// ---- Workzone export ----

struct ExactPaint {
    std::vector<std::string> strings;  // one per soup face
    int base_slot = 1;
    std::vector<Rgb8> palette;
};

// A triangle soup as the program writes it: three own points per face.
struct Soup {
    Eigen::MatrixX3d points;
    Eigen::MatrixX3i faces;
    std::vector<Rgb8> rgb;  // per point; empty without colours
};

using EncoderProgress = std::function<void(double)>;
// The Workzone's paint table, read once for a whole export; none when it has none.
using TableSource = std::function<std::shared_ptr<const paint::PaintTable>()>;
std::optional<ExactPaint> _load_exact_paint(const std::filesystem::path& root, const std::filesystem::path& src_ply,
                                            const Soup& soup, const EncoderProgress& progress,
                                            const paint::CancelProbe& should_cancel, unsigned enc_workers,
                                            const TableSource& table_source = {});

std::vector<std::filesystem::path> list_export_files(const std::filesystem::path& workzone);

struct TenonJob {
    std::string stem, base;
    long long count = 0;
    std::filesystem::path src;
};
std::vector<TenonJob> _tenon_export_jobs(const std::filesystem::path& root);
std::string _tenon_job_name(const TenonJob& job);

struct ExportResult {
    std::vector<std::string> exported;
    std::vector<std::pair<std::string, std::string>> errors;
    std::string output_dir;
    bool cancelled = false;
};

using ExportProgress = std::function<void(int done, int total, const std::string& name, int pct)>;
using ThreadProgress = std::function<void(int slot, int pct, const std::string& label)>;

ExportResult export_workzone_to_3mf(const std::filesystem::path& project_dir, const ExportProgress& progress_cb = {},
                                    const paint::CancelProbe& should_cancel = {},
                                    const ThreadProgress& thread_cb = {}, unsigned workers = 0);

}  // namespace morcela::threemf
