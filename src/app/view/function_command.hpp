#pragma once

#include <vtkCommand.h>

#include <functional>
#include <utility>

namespace morcela::view {

// A VTK observer that runs a std::function; the observed object keeps it alive.
class FunctionCommand : public vtkCommand {
public:
    using Function = std::function<void(vtkObject* caller, unsigned long event)>;

    static FunctionCommand* New() { return new FunctionCommand; }
    vtkTypeMacro(FunctionCommand, vtkCommand);

    void set_function(Function function) { function_ = std::move(function); }
    void Execute(vtkObject* caller, unsigned long event, void*) override {
        if (function_) function_(caller, event);
    }

private:
    FunctionCommand() = default;
    Function function_;
};

}  // namespace morcela::view
