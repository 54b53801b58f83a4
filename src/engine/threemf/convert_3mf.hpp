#pragma once

// Whole-mesh conversions between 3MF packages and the other mesh files, for the outside
// repair program: the geometry of every object joined into one mesh, in place.

#include <filesystem>

namespace morcela::threemf {

// Reads input (STL, PLY or OBJ) as one mesh and writes it as a 3MF package of one object,
// without colour. Throws io::FormatError "Mesh is empty or invalid: <input>" for a mesh
// without faces, and the reader's and writer's errors.
void convert_stl_to_3mf(const std::filesystem::path& input_path, const std::filesystem::path& output_path);

// Reads a 3MF package as one mesh (every placed model part, where the build puts it; the
// slicer's modifier, negative and support volumes left out) and writes it in the type the
// output's extension names (".stl", ".obj", ".ply", ".3mf"). Throws io::FormatError "Mesh is
// empty or invalid: <input>" for a package without triangles, ThreeMfError for a package it
// refuses, and the writers' errors. Nothing is left where the output goes on a failure.
void convert_3mf_to_stl(const std::filesystem::path& input_path, const std::filesystem::path& output_path);

}  // namespace morcela::threemf
