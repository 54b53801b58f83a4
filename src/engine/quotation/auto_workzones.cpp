/*
 * Turns loose model files at the root of a job folder into Workzone folders, each with the model,
 * a project derived from the single reference project and a ready marker. The caller runs
 * prepare_auto_workzones again and again with the same SeenModels map, since a model is moved only
 * when its size and time match the signature stored by an earlier pass. A pass lists the folder,
 * picks models and references, reads the reference and then takes the models one by one, so that a
 * failure with one does not stop the next. Problems are returned as texts, and ProblemLog compares
 * them with those of the previous call to log only the new ones.
 */
#include "quotation/auto_workzones.hpp"

#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/project_file.hpp"
#include "core/utils.hpp"
#include "quotation/json_values.hpp"
#include "quotation/settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace morcela::quotation {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.quotation.auto_workzones"); }

bool ends_with_nocase(std::string_view name, std::string_view suffix) {
    // Without this test the subtraction below would wrap around and substr would throw.
    if (name.size() < suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
        // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes, hence the casts.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

// A regular file itself, not a link to one.
bool plain_file(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself instead of its target. On an error the type is not
    // regular, so the file is left out.
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

fs::path normal_abs(const fs::path& p) {
    std::error_code ec;
    // Works on the path's text: "a/../b" and "b" become equal, but links are not resolved.
    // Relative paths are taken from the process's current folder.
    return fs::absolute(p, ec).lexically_normal();
}

}  // namespace

bool is_model_file(std::string_view name) {
    if (name.empty() || name[0] == '.' || name[0] == '_') return false;
    return std::any_of(std::begin(MODEL_EXTENSIONS), std::end(MODEL_EXTENSIONS),
                       [&](std::string_view ext) { return ends_with_nocase(name, ext); });
}

fs::path unique_folder(const fs::path& job, const std::string& stem) {
    const auto taken = [](const fs::path& p) {
        std::error_code ec;
        // Anything not plainly absent counts as taken, including a link whose target is gone.
        return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
    };
    fs::path candidate = job / stem;
    // With "part" and "part_2" present the result is "part_3". The name is only looked up, not
    // reserved, so the caller must still handle a folder that appears before it creates its own.
    for (int n = 2; taken(candidate); ++n) candidate = job / (stem + "_" + std::to_string(n));
    return candidate;
}

AutoOutcome prepare_auto_workzones(const fs::path& job_folder, const std::string& ready_file_name, SeenModels& seen,
                                   const std::vector<std::string>& exclude) {
    AutoOutcome out;
    std::vector<std::string> names;
    try {
        for (const fs::directory_entry& entry : fs::directory_iterator(job_folder))
            names.push_back(entry.path().filename().string());
    } catch (const std::exception&) {
        // A listing that breaks off halfway is dropped as a whole, and seen stays as it was, so
        // the next pass can go on from the same signatures.
        out.problems.push_back("job folder unreadable: " + job_folder.string());
        return out;
    }
    // Directory order is unspecified; sorting makes the folder names repeatable. With "part.ply"
    // and "part.stl" both due, the first gets "part" and the second "part_2".
    std::sort(names.begin(), names.end());

    std::vector<fs::path> excluded;
    for (const std::string& e : exclude)
        if (!trimmed(e).empty()) excluded.push_back(fs::path(trimmed(e)));
    const auto is_excluded = [&](const fs::path& path) {
        return std::any_of(excluded.begin(), excluded.end(), [&](const fs::path& e) {
            return normal_abs(e) == normal_abs(path) || core::same_file(e, path);
        });
    };

    std::vector<std::string> models, references;
    for (const std::string& name : names) {
        const fs::path path = job_folder / name;
        if (is_model_file(name) && plain_file(path) && !is_excluded(path)) models.push_back(name);
        if (ends_with_nocase(name, PROJECT_EXTENSION) && plain_file(path)) references.push_back(name);
    }
    // Forgets models that are gone from the root, so a file that later returns under the same name
    // has to wait again. It runs before the early returns below, so it also happens in passes that
    // prepare nothing.
    for (auto it = seen.begin(); it != seen.end();)
        it = std::find(models.begin(), models.end(), it->first) == models.end() ? seen.erase(it) : std::next(it);
    if (models.empty()) return out;

    // Signatures are stored only further down, so while there is no single readable reference, new
    // models do not start their waiting pass.
    if (references.empty()) {
        out.problems.push_back(std::to_string(models.size()) +
                               " model file(s) at the root of the job folder but no reference .mcl file next to "
                               "them: nothing prepared");
        return out;
    }
    if (references.size() > 1) {
        std::string joined;
        for (const std::string& r : references) joined += (joined.empty() ? "" : ", ") + r;
        out.problems.push_back("several .mcl files at the root of the job folder (" + joined +
                               "): only one reference is allowed, nothing prepared");
        return out;
    }
    const std::string& reference_name = references.front();
    // Read as every project is: within the size limit, a JSON object.
    Json reference;
    // An InputError leaves reference as JSON null, which the object test below reports together
    // with files of the wrong shape.
    try {
        reference = core::read_project_json(job_folder / reference_name);
    } catch (const InputError&) {
    }
    if (!reference.is_object()) {
        out.problems.push_back("the reference .mcl file is not a readable JSON text file: " + reference_name);
        return out;
    }
    // A plain file name only: the marker is written inside the new Workzone, nowhere else.
    const std::string ready = ready_file_or_default(ready_file_name);

    for (const std::string& name : models) {
        const fs::path source = job_folder / name;
        FileSignature signature;
        try {
            signature.size = fs::file_size(source);
            signature.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     fs::last_write_time(source).time_since_epoch())
                                     .count();
        } catch (const fs::filesystem_error& e) {
            out.problems.push_back("model file unreadable: " + name + " (" + e.code().message() + ")");
            continue;
        }
        const auto known = seen.find(name);
        // A model must show the same signature twice. On first sight it is stored and counted as
        // waiting; if it has grown by the next pass, the new signature replaces the old one and
        // the wait starts over.
        if (known == seen.end() || !(known->second == signature)) {
            seen[name] = signature;
            ++out.waiting;
            continue;
        }

        const fs::path folder = unique_folder(job_folder, fs::path(name).stem().string());
        const std::string folder_name = folder.filename().string();
        std::error_code ec;
        // create_directory returns false without an error when the folder already exists. That is
        // turned into an error so that the model is moved only into a folder created here.
        if (!fs::create_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
        if (!ec) fs::rename(source, folder / name, ec);
        if (ec) {
            ++out.waiting;
            // The signature stays in seen, so an unchanged model is tried again at the very next
            // pass.
            out.problems.push_back("model " + name + " could not be moved into its Workzone (" + ec.message() +
                                   "), retried at the next pass");
            std::error_code ignored;
            // Removing the empty folder frees its name; otherwise each retry would leave one
            // behind and move on to "part_2", "part_3" and so on.
            if (fs::is_directory(fs::symlink_status(folder, ignored)) && fs::is_empty(folder, ignored))
                fs::remove(folder, ignored);
            continue;
        }

        // Each model gets its own copy, so the edits below never reach the reference used for the
        // next one. The model path is a bare file name because project and model lie in the same
        // folder.
        Json project = reference;
        project["stl_path"] = name;
        project.erase("planes");
        const std::string project_name = folder_name + std::string(PROJECT_EXTENSION);
        // The model has already left the root by now, so later passes will not find it there; this
        // failure is reported and not counted as waiting.
        if (!core::dump_json(folder / project_name, project, 2)) {
            out.problems.push_back("project file could not be written in Workzone " + folder_name +
                                   ", model moved there but not processed");
            seen.erase(name);
            continue;
        }
        // The marker is an empty file written after the model and the project, so its presence
        // means both are in place. Closing is checked too, as a write error may show up only then.
        if (std::FILE* marker = std::fopen((folder / ready).c_str(), "wb"); !marker || std::fclose(marker) != 0) {
            out.problems.push_back("ready file could not be written in Workzone " + folder_name + " (" +
                                   std::strerror(errno) + "), model moved there but not processed");
            seen.erase(name);
            continue;
        }
        // Forgetting the name makes a later file with the same name wait a pass of its own instead
        // of being compared with the one just moved.
        seen.erase(name);
        out.created.push_back(folder);
        logger().info("Quotation: auto Workzone ", folder_name, " created from ", name, " (project ", project_name,
                      " from reference ", reference_name, ")");
    }
    return out;
}

std::vector<std::string> ProblemLog::tell(const std::vector<std::string>& problems) {
    // The set merges repeated texts within one pass and fixes the order in which they are logged.
    std::set<std::string> now(problems.begin(), problems.end());
    std::vector<std::string> told;
    for (const std::string& p : now)
        if (!last_.count(p)) {
            logger().warning("Quotation: ", p);
            told.push_back(p);
        }
    // Replaced, not added to, so a problem that goes away and comes back is logged again. This
    // relies on a call after every pass, even one with an empty list.
    last_ = std::move(now);
    return told;
}

}  // namespace morcela::quotation
