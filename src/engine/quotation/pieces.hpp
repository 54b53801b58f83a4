#pragma once

// The measurement of the pieces of one Workzone after its Split: sizes, volumes, cut faces with
// holes and tenon sockets, male faces, separate bodies, the print pose and rotated print copy of
// each piece (or of each of its bodies), the joins across the cut planes and the pictures.

#include "quotation/cut_faces.hpp"
#include "quotation/pictures.hpp"
#include "quotation/print_pose.hpp"

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::quotation {

inline constexpr std::string_view PRINT_DIRNAME = "print";
inline constexpr std::string_view BODIES_DIRNAME = "bodies";
inline constexpr std::string_view PICTURES_DIRNAME = "pictures";
inline constexpr std::string_view OVERVIEW_NAME = "overview.png";
inline constexpr std::string_view BACK_SUFFIX = "_back";
inline constexpr std::string_view OVERVIEW_BACK_NAME = "overview_back.png";
inline constexpr double BODY_GAP_MM = 5.0;
inline constexpr double DEBRIS_MAX_VOLUME_MM3 = 1.0;
inline constexpr double DEBRIS_MIN_SIZE_MM = 0.5;
inline constexpr double JOIN_MIN_AREA_MM2 = 1e-6;

// Figures below are rounded as stored: sizes to 3 decimals, areas and volumes to 2.
struct CutFaceRecord {
    BoxFace face;
    double area_mm2 = 0.0;
    double plane_mm = 0.0;  // 4 decimals
    int holes = 0;
    int tenon_sockets = 0;
    double protrudes_mm = 0.0;
};

// One body of a piece of several bodies, laid on its own.
struct BodyPrint {
    int index = 0;     // from 1
    std::string file;  // print/bodies/<piece stem>_body_<index><suffix>
    long long triangles = 0;
    double volume_mm3 = 0.0;
    std::vector<std::pair<BoxFace, double>> cut_face_areas_mm2;
    std::vector<BoxFace> male_faces;
    std::optional<BoxFace> down_face;
    std::string rule;
    bool fallback = false;
    std::optional<bool> fits;
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();  // stored with 6 decimals
    Vec3 size_mm{0.0, 0.0, 0.0};
};

// The print copy of a piece and its pose. A piece of several bodies has bodies, no down face
// and no rotation.
struct PrintBlock {
    std::string file;  // print/<piece file name>
    std::optional<BoxFace> down_face;
    std::string rule;
    bool fallback = false;
    std::optional<bool> fits;
    std::optional<Eigen::Matrix3d> rotation;  // integer entries
    Vec3 size_mm{0.0, 0.0, 0.0};
    std::vector<BodyPrint> bodies;            // empty for a piece of one body
    bool multi_body() const { return !bodies.empty(); }
};

struct Join {
    int piece = 0;  // id of the other piece
    BoxFace face;   // this piece's cut face
    double area_mm2 = 0.0;
};

// One piece; a field is set once its step has run.
struct PieceEntry {
    int id = 0;        // 1, 2, ... in path order
    std::string file;  // relative to the Workzone
    std::optional<std::string> cube;
    std::optional<Vec3> size_mm;
    std::optional<double> volume_mm3;
    std::optional<long long> triangles;
    std::optional<std::vector<CutFaceRecord>> cut_faces;  // FACES order
    std::optional<std::vector<BoxFace>> male_faces;
    std::optional<int> tenons;
    std::optional<int> body_count;
    std::optional<int> debris_bodies;
    std::optional<PrintBlock> print;
    std::optional<std::vector<Join>> joins;
    std::optional<std::vector<int>> neighbours;
    std::optional<geom::Rgb> colour_rgb;
    std::optional<std::string> picture, picture_back;
    std::optional<std::string> error;  // "analysis failed: ..."
    nlohmann::ordered_json slicing;    // the slicing block of the piece, null until it is sliced
};

// The result of one analysis.
struct Analysis {
    std::vector<PieceEntry> pieces;  // failed ones included
    std::vector<int> pieces_not_fitting;
    std::optional<long long> join_count;      // none only for an analysis that failed whole
    std::optional<long long> tenon_sockets;
    std::optional<Vec3> model_size_mm;        // none when no piece was analysed
    std::optional<double> total_volume_mm3;
    std::optional<std::string> print_folder;  // "print"
    std::optional<std::string> pictures_folder;  // "pictures"
    std::optional<std::string> overview_picture, overview_picture_back;
    std::vector<std::string> errors;
};

// The inputs of analyze_workzone.
struct AnalysisRequest {
    std::filesystem::path workzone;
    std::vector<std::filesystem::path> piece_files;  // any order
    CutBoxes boxes;                                   // may be empty
    double tenon_base_mm = 10.0;
    double tall_ratio = 3.0;
    std::optional<Vec3> cut_size;                     // the fit limit; none when unknown
};

// Makes the picture renderer of one analysis; throwing counts as a failure of the pictures.
using PictureFactory = std::function<std::unique_ptr<PictureMaker>()>;
// The off-screen renderer.
std::unique_ptr<PictureMaker> offscreen_pictures();

// Measures every piece, writes print/ (and print/bodies/) and pictures/ anew in the Workzone and
// never touches the pieces. A piece that fails is kept with its error; nothing here throws for a
// piece or a picture.
Analysis analyze_workzone(const AnalysisRequest& request, const PictureFactory& pictures = offscreen_pictures);

// The loose tenon's print copy: the tenon file (relative to the Workzone) laid on its largest
// face and written as STL to print/<tenon file name>.
struct TenonPrint {
    std::string file;
    std::string rule;
    double face_area_mm2 = 0.0;
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Vec3 size_mm{0.0, 0.0, 0.0};
};
// Throws on a file that cannot be read or written.
TenonPrint write_tenon_print_copy(const std::filesystem::path& workzone, const std::filesystem::path& tenon_file);

// The records in the form of the result file, keys in order.
nlohmann::ordered_json piece_entry_to_json(const PieceEntry& entry);
nlohmann::ordered_json print_block_to_json(const PrintBlock& print);
nlohmann::ordered_json tenon_print_to_json(const TenonPrint& print);

}  // namespace morcela::quotation
