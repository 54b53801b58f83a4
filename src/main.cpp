// One executable, several roles: the role is chosen before any Qt object exists.
#include "bootstrap/process_roles.hpp"

int main(int argc, char** argv) { return morcela::bootstrap::run_process(argc, argv); }
