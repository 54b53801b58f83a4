#pragma once

#include <vtkRenderWindowInteractor.h>

#include <string>

namespace morcela::view {

// The name of the key the interactor holds. The view gives a key's text as its symbol, so the keys
// the brushes use (Escape, + = - _) are named here; other keys keep their symbol.
inline std::string brush_key_name(vtkRenderWindowInteractor* iren) {
    switch (iren->GetKeyCode()) {
        case 27: return "escape";
        case '+': return "plus";
        case '=': return "equal";
        case '-': return "minus";
        case '_': return "underscore";
        default: break;
    }
    const char* sym = iren->GetKeySym();
    return sym ? sym : "";
}

}  // namespace morcela::view
