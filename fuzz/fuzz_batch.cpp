// Any bytes as the Job folder's quotation_batch.json, and as a Workzone's result: the summary
// written lists the new Workzone last and once, counts its entries, and reads back as written;
// a foreign file is replaced, never a cause of an exception.
#include "core/json_io.hpp"
#include "quotation/result_files.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const fs::path& job() {
    static const fs::path dir = [] {
        const fs::path path = fs::temp_directory_path() / ("morcela_fuzz_" + std::to_string(::getpid()) + "_job");
        fs::create_directories(path);
        return path;
    }();
    return dir;
}

// The summary written over the bytes given as its file, with result's entry added.
Json added(const std::uint8_t* data, std::size_t size, const Json& result) {
    {
        std::ofstream out(job() / "quotation_batch.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const morcela::quotation::QuotationSettings settings;
    std::size_t reported = 0;
    morcela::quotation::BatchFile batch(job(), settings, "fuzz", [&](const Json& b) {
        reported = b["workzones"].size();
        return std::string("quotation_batch.pdf");
    });
    const Json written = batch.add(result);
    if (!written.is_object() || !written["workzones"].is_array() || written["workzones"].empty()) std::abort();
    if (reported != written["workzones"].size()) std::abort();
    if (written["summary"]["workzones"] != written["workzones"].size()) std::abort();
    if (morcela::core::load_json(job() / "quotation_batch.json", nullptr) != written) std::abort();
    return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace q = morcela::quotation;
    q::WorkzoneRecord record;
    record.workzone = "wz";
    record.workzone_path = job() / "wz";
    record.started_at = "2026-10-01T14:03:12";
    const Json result = q::build_result(record, true, std::nullopt, q::QuotationSettings{}, "fuzz");
    const Json written = added(data, size, result);
    const Json& entries = written["workzones"];
    if (entries.back()["workzone"] != "wz") std::abort();
    std::size_t listed = 0;
    for (const Json& e : entries) listed += e.is_object() && e.contains("workzone") && e["workzone"] == "wz";
    if (listed != 1) std::abort();

    // The same bytes as a Workzone's result: its entry is whatever it holds, added like any other.
    Json other;
    try {
        other = morcela::core::parse_json_text(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return 0;
    }
    q::batch_entry(other);
    added(reinterpret_cast<const std::uint8_t*>("{}"), 2, other);
    return 0;
}
