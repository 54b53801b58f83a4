#pragma once

#include <vtkCommand.h>
#include <vtkObject.h>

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

// Runs fn on each event of object, at the given priority; returns the observer's tag.
inline unsigned long add_function_observer(vtkObject* object, unsigned long event, float priority,
                                           FunctionCommand::Function fn) {
    auto* command = FunctionCommand::New();
    command->set_function(std::move(fn));
    const unsigned long tag = object->AddObserver(event, command, priority);
    command->Delete();
    return tag;
}

}  // namespace morcela::view
