#pragma once

// The check a tool that works on the model's file makes before it starts: a model is loaded,
// its file is still on disk, and a Workzone takes its edits.

#include <QString>

#include <filesystem>
#include <optional>

namespace morcela::services {

class WindowServices;

// What the tool says when it cannot start, already translated.
struct ModelGuardTexts {
    QString title;
    QString no_model;   // no model loaded
    QString file_gone;  // its file is no longer on disk
};

// The current body's file once the guard passed (the Workzone wizard may have moved it); none
// after the user was told why, or when the wizard was cancelled or failed.
std::optional<std::filesystem::path> guarded_model_file(WindowServices& services, const ModelGuardTexts& texts);

}  // namespace morcela::services
