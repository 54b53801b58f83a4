/*
 * Stores the user's printers as one JSON list per material, cleaning loosely formed entries into a
 * fixed form as they pass through. Loading, saving and deleting share one path: the material is
 * turned into a file path, the file is read into raw items, and the items are run through the
 * sanitizer one at a time. Items the sanitizer rejects are carried along in their original form
 * and position, so a rewrite keeps them. Identifiers are compared after sanitizing, as text. No
 * state is kept between calls except a random engine per thread, so each operation reads the file
 * again, and a save or delete replaces its whole content.
 */
#include "planning/custom_printers.hpp"

#include "core/general_parameters.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "planning/printers.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <system_error>

namespace morcela::planning {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const core::Logger& logger() { return core::get_logger("morcela.planning.custom_printers"); }

// A value Python would take as true: not null, not empty, not zero, not false.
bool filled(const json& value) {
    // A number 0 or an empty text counts as no value, so an "id" of 0 falls through to "uuid",
    // while the text "0" counts as given.
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return true;
}

const json& member(const json& object, const char* key) {
    // One shared null stands in for a missing key or a non-object, so callers can chain lookups
    // without checks. Otherwise the reference points into the object passed in and is valid only
    // as long as that object is.
    static const json absent;
    if (!object.is_object()) return absent;
    const auto found = object.find(key);
    return found == object.end() ? absent : *found;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // cannot loop forever.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Nearest integer, halves to the even one; none outside the int range.
std::optional<int> round_half_even(double value) {
    // NaN and infinities are turned away first. For finite values the remainder above the floor
    // decides: 220.5 gives 220 because 220 is even, 221.5 gives 222.
    if (!std::isfinite(value)) return std::nullopt;
    const double floor = std::floor(value);
    const double rest = value - floor;
    double rounded = floor;
    if (rest > 0.5)
        rounded = floor + 1.0;
    else if (rest == 0.5)
        rounded = std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
    // Converting a double outside the int range is undefined behaviour in C++, so the range is
    // tested before the cast.
    if (rounded < std::numeric_limits<int>::min() || rounded > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(rounded);
}

// ---- The file as stored ----

enum class FileState { Missing, Read, Unreadable };

// What one read of the file yields. The items are filled only in state Read and the problem text
// only in state Unreadable. The path is set in all three states, so that writers store to the same
// file that was read.
struct RawFile {
    fs::path path;
    FileState state = FileState::Missing;
    std::vector<json> items;
    std::string problem;
};

RawFile read_raw(core::Material material) {
    RawFile raw;
    raw.path = get_custom_printer_storage_path(material);
    std::error_code ec;
    if (!fs::exists(raw.path, ec)) return raw;
    // Set before the first attempt to read, so that each early return below reports an existing
    // file as unreadable and only the last step changes it to Read.
    raw.state = FileState::Unreadable;
    std::ifstream in(raw.path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Some platforms let a directory be opened as a stream, so it is tested for separately.
    if (!in || fs::is_directory(raw.path, ec)) {
        raw.problem = "the file cannot be read";
        return raw;
    }
    json document;
    try {
        document = core::parse_json_text(bytes.str());
    } catch (const std::exception& e) {
        raw.problem = std::string("not JSON: ") + e.what();
        return raw;
    }
    if (document.is_object()) {
        const auto printers = document.find("printers");
        if (printers == document.end() || !printers->is_array()) {
            raw.problem = "an object without a \"printers\" list";
            return raw;
        }
        // The JSON library's assignment takes its argument by value, so the inner list is copied
        // before the object that holds it is replaced.
        document = *printers;
    }
    if (!document.is_array()) {
        raw.problem = "not a list of printers";
        return raw;
    }
    raw.items.assign(document.begin(), document.end());
    raw.state = FileState::Read;
    return raw;
}

// Writes items in the written form; none removes the file.
void persist(const fs::path& path, const std::vector<json>& items) {
    std::error_code ec;
    if (items.empty()) {
        // Removal returns false without an error code when the file has vanished in the meantime;
        // that counts as success, since the file is gone either way.
        if (fs::exists(path, ec) && !fs::remove(path, ec) && ec) {
            logger().error("Removing ", path.string(), " failed: ", ec.message());
            throw std::runtime_error("Removing " + path.string() + " failed: " + ec.message());
        }
        return;
    }
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        logger().error("Creating ", path.parent_path().string(), " failed: ", ec.message());
        throw std::runtime_error("Creating " + path.parent_path().string() + " failed: " + ec.message());
    }
    if (!core::dump_json(path, json(items), 2)) throw std::runtime_error("Writing " + path.string() + " failed");
}

// Moves an unreadable file to the first free "<name>.bak", "<name>.2.bak", ... and
// returns the new path.
fs::path set_aside(const fs::path& path) {
    std::error_code ec;
    fs::path target = path;
    target += ".bak";
    // A dangling symbolic link does not count as existing, because the existence test follows
    // links, so links are tested for as well. A free name matters because a rename can replace a
    // file already standing there.
    for (int n = 2; fs::exists(target, ec) || fs::is_symlink(target, ec); ++n) {
        target = path;
        target += "." + std::to_string(n) + ".bak";
    }
    fs::rename(path, target, ec);
    if (ec) {
        logger().error("Setting ", path.string(), " aside failed: ", ec.message());
        throw std::runtime_error("The unreadable file " + path.string() + " could not be set aside: " + ec.message());
    }
    logger().warning("Unreadable custom printer file kept as ", target.string());
    return target;
}

// Looks at the same two keys as sanitize_entry, so on loading, where no default is passed, false
// means that the sanitizer had to make up an identifier.
bool has_identifier(const json& item) { return filled(member(item, "id")) || filled(member(item, "uuid")); }

}  // namespace

fs::path get_custom_printer_storage_path(core::Material material) {
    const std::string name(core::material_name(material));
    const fs::path folder = core::get_general_parameters_storage_path().parent_path();
    const fs::path current = folder / ("custom_printer_" + name + ".json");
    const fs::path older = folder / ("custom-printer-" + name + ".json");
    std::error_code ec;
    // The rename runs only while the current name is free, since it could otherwise overwrite
    // newer data. As the path is looked up on each read, even loading can move the older file.
    if (fs::exists(older, ec) && !fs::exists(current, ec)) {
        fs::rename(older, current, ec);
        if (ec) {
            logger().warning("Renaming ", older.string(), " to ", current.string(), " failed: ", ec.message());
            return older;
        }
    }
    return current;
}

// Texts are normalised before reading: " 220,5 MM " becomes "220.5" and then 220. The second trim
// is needed because removing the unit leaves the blank before it.
std::optional<int> parse_dimension(const json& value, std::optional<int> fallback) {
    std::optional<int> result;
    if (value.is_boolean()) {
        result = value.get<bool>() ? 1 : 0;
    } else if (value.is_number()) {
        result = round_half_even(value.get<double>());
    } else if (value.is_string()) {
        std::string text = ascii_lower(trim_text(value.get<std::string>()));
        replace_all(text, "\xC3\x97", "x");  // ×
        replace_all(text, "mm", "");
        replace_all(text, ",", ".");
        text = trim_text(text);
        // A text with an "x" holds several sizes and belongs to parse_build_volume, so it is not
        // read as one number.
        if (text.empty() || text.find('x') != std::string::npos) return fallback;
        const auto number = read_decimal(text);
        if (!number) return fallback;
        result = round_half_even(*number);
    } else {
        return fallback;
    }
    // Tested after rounding, so 0.5, which rounds to 0, also gives the fallback.
    if (!result || *result <= 0) return fallback;
    return result;
}

// Cuts the text at each "x" and hands the parts to parse_dimension: "220 x 220 x 250 mm" gives
// 220, 220, 250. Empty parts are skipped, so "220xx250" gives two sizes and an empty text gives an
// empty list; the caller must check the length.
std::optional<std::vector<int>> parse_build_volume(const json& value) {
    if (!value.is_string()) return std::nullopt;
    std::string text = ascii_lower(value.get<std::string>());
    replace_all(text, "\xC3\x97", "x");
    replace_all(text, "mm", "");
    std::vector<int> sizes;
    std::size_t start = 0;
    while (true) {
        const std::size_t stop = text.find('x', start);
        const std::string part =
            trim_text(std::string_view(text).substr(start, stop == std::string::npos ? text.npos : stop - start));
        if (!part.empty()) {
            const auto size = parse_dimension(json(part));
            if (!size) return std::nullopt;
            sizes.push_back(*size);
        }
        if (stop == std::string::npos) break;
        start = stop + 1;
    }
    return sizes;
}

std::optional<json> sanitize_entry(const json& entry, const std::optional<std::string>& default_id) {
    if (!entry.is_object()) return std::nullopt;
    std::string brand;
    // A "name" that is only blanks is trimmed to nothing and the loop goes on to "brand". The
    // result is stored under "name", so a written entry reads back the same.
    for (const char* key : {"name", "brand"}) {
        const json& value = member(entry, key);
        if (filled(value)) brand = trim_text(json_text(value));
        if (!brand.empty()) break;
    }
    const json& model_value = member(entry, "model");
    const std::string model = filled(model_value) ? trim_text(json_text(model_value)) : std::string();
    if (brand.empty() || model.empty()) return std::nullopt;

    std::array<std::optional<int>, 3> sizes;
    const json& dimensions = member(entry, "dimensions");
    static constexpr std::array<const char*, 3> AXES{"x", "y", "z"};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        // Each axis is looked up on its own, first in "dimensions" and then at the top level, so
        // the two forms may be mixed within one entry.
        if (dimensions.is_object()) sizes[axis] = parse_dimension(member(dimensions, AXES[axis]));
        if (!sizes[axis]) sizes[axis] = parse_dimension(member(entry, AXES[axis]));
    }
    // One missing axis is enough for the build volume to replace all three sizes. With x 200, no y
    // and "220x220x250", the result is 220, 220, 250 rather than a mix of two sources.
    if (!sizes[0] || !sizes[1] || !sizes[2]) {
        const auto volume = parse_build_volume(member(entry, "build_volume"));
        if (volume && volume->size() == 3)
            for (std::size_t axis = 0; axis < 3; ++axis) sizes[axis] = (*volume)[axis];
    }
    if (!sizes[0] || !sizes[1] || !sizes[2]) return std::nullopt;

    std::string id;
    if (filled(member(entry, "id")))
        id = json_text(member(entry, "id"));
    else if (filled(member(entry, "uuid")))
        id = json_text(member(entry, "uuid"));
    else if (default_id && !default_id->empty())
        id = *default_id;
    else
        id = new_printer_id();

    // Built afresh with these six keys, so other keys of the input are not carried over. The
    // identifier is stored as text, which the comparisons in saving and deleting rely on.
    json out = json::object();
    out["id"] = id;
    out["name"] = brand;
    out["model"] = model;
    out["x"] = *sizes[0];
    out["y"] = *sizes[1];
    out["z"] = *sizes[2];
    return out;
}

std::string new_printer_id() {
    // Seeded once per thread on first use, so later calls need neither a lock nor a new seed.
    static thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const std::uint64_t word = engine();
        for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    // Masking keeps the four low random bits and sets the high ones: 0xAB becomes 0x4B here, and
    // 0xFF becomes 0xBF in the next line.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0x0F];
    }
    return text;
}

// Builds two lists in one pass: the readable entries for the caller, and the full content,
// rejected items included, in case the file has to be rewritten.
std::vector<json> load_custom_printers(core::Material material) {
    RawFile raw = read_raw(material);
    if (raw.state == FileState::Unreadable)
        logger().warning("Custom printer file ", raw.path.string(), " cannot be read (", raw.problem, ")");
    if (raw.state != FileState::Read) return {};
    std::vector<json> entries;
    std::vector<json> written;
    bool new_ids = false;
    for (const json& item : raw.items) {
        auto entry = sanitize_entry(item);
        if (!entry) {
            written.push_back(item);
            continue;
        }
        new_ids = new_ids || !has_identifier(item);
        written.push_back(*entry);
        entries.push_back(std::move(*entry));
    }
    // Loading writes only when an identifier was made up; other differences from the written form
    // stay in the file until a later write. A failed write is logged, and the entries are still
    // returned.
    if (new_ids) {
        try {
            persist(raw.path, written);
            logger().info("Identifiers given to the custom printers of ", raw.path.string());
        } catch (const std::exception& e) {
            logger().warning("Storing new custom printer identifiers failed: ", e.what());
        }
    }
    return entries;
}

std::string custom_printer_file_problem(core::Material material) {
    const RawFile raw = read_raw(material);
    return raw.state == FileState::Unreadable ? raw.problem : std::string();
}

CustomPrinterSave upsert_custom_printer(core::Material material, const json& printer) {
    const json& given_id = member(printer, "id");
    const std::optional<std::string> default_id =
        filled(given_id) ? std::optional<std::string>(json_text(given_id)) : std::nullopt;
    auto entry = sanitize_entry(printer, default_id);
    // Thrown before the file is looked up or read, so an invalid printer changes nothing on disk.
    if (!entry) throw InvalidCustomPrinter();

    CustomPrinterSave saved;
    RawFile raw = read_raw(material);
    if (raw.state == FileState::Unreadable) {
        logger().warning("Custom printer file ", raw.path.string(), " cannot be read (", raw.problem, ")");
        // Must come before the write below, which goes to the same path and would otherwise
        // replace the unreadable content. If it throws, nothing has been written.
        saved.set_aside = set_aside(raw.path);
        raw.items.clear();
    }
    const std::string id = (*entry)["id"].get<std::string>();
    std::vector<json> written;
    bool replaced = false;
    for (const json& item : raw.items) {
        auto stored = sanitize_entry(item);
        if (!stored) {
            written.push_back(item);
        } else if ((*stored)["id"].get<std::string>() == id) {
            // There is no early exit after a match: saving A into a stored list A, B, A gives new
            // A, B, new A.
            written.push_back(*entry);
            replaced = true;
        } else {
            written.push_back(std::move(*stored));
        }
    }
    if (!replaced) written.push_back(*entry);
    persist(raw.path, written);
    saved.entry = std::move(*entry);
    return saved;
}

bool delete_custom_printer(core::Material material, std::string_view id) {
    if (id.empty()) return false;
    const RawFile raw = read_raw(material);
    // An unreadable file is left in place here, unlike in saving, because there is nothing to
    // write.
    if (raw.state != FileState::Read) return false;
    std::vector<json> written;
    bool removed = false;
    for (const json& item : raw.items) {
        auto stored = sanitize_entry(item);
        if (!stored) {
            written.push_back(item);
        } else if ((*stored)["id"].get<std::string>() == id) {
            removed = true;
        } else {
            written.push_back(std::move(*stored));
        }
    }
    if (!removed) return false;
    // If the removed entry was the last item, the list is empty and persist deletes the file; a
    // remaining item, even a rejected one, keeps it.
    persist(raw.path, written);
    return true;
}

}  // namespace morcela::planning
