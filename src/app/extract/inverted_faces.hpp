#pragma once

// Faces the selection engine had to turn to wind the body coherently: the user is told, then
// the body file is rewritten with those faces reversed (points, colours and face order kept, so
// the paint sidecar still fits) and the previous file is kept in the body's history folder.

#include <cstdint>

namespace morcela::services {
class WindowServices;
}
namespace morcela::smart_select {
class SmartSelectSession;
}

namespace morcela::extract_ui {

// The notice, then, once it is closed, the corrected save.
void _notify_flipped_faces(services::WindowServices& services, smart_select::SmartSelectSession* session, std::int64_t n_flipped);

// The corrected rewrite of the session's body file and of the shown body; tells its own
// failures.
void _save_corrected_source(services::WindowServices& services, smart_select::SmartSelectSession* session);

}  // namespace morcela::extract_ui
