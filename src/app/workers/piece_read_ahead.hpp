#pragma once

// Piece files read in the background while a Split still writes the others, so that the
// Explode view shown next takes them from memory instead of reading them again. A mesh is
// handed out only while its file is the one that was read (same size and write time).

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <vector>

namespace morcela::workers {

class PieceReadAhead {
public:
    PieceReadAhead() = default;
    ~PieceReadAhead();
    PieceReadAhead(const PieceReadAhead&) = delete;
    PieceReadAhead& operator=(const PieceReadAhead&) = delete;

    // Starts reading each STL file on a thread of its own, as the Explode view reads it; other
    // files are left to the view. Any thread.
    void read(const std::vector<std::filesystem::path>& files);
    // Waits for the reads still running: a folder is renamed only after, as a read that opens
    // its file after the rename would not find it.
    void wait() const;
    // The folder that held files read here was renamed to `to`: their entries follow it.
    void move_folder(const std::filesystem::path& from, const std::filesystem::path& to);
    // The mesh read from file, waiting for a read still running, and removed from here; null
    // when the file was not read here, could not be read, or changed since.
    vtkSmartPointer<vtkPolyData> take(const std::filesystem::path& file);
    // Drops every entry, waiting for the reads still running.
    void clear();
    // Entries held, and meshes handed out so far.
    std::size_t size() const;
    std::size_t taken() const;

private:
    struct Entry {
        std::shared_future<vtkSmartPointer<vtkPolyData>> mesh;
        std::uintmax_t bytes = 0;
        std::filesystem::file_time_type written;
    };

    mutable std::mutex mutex_;
    std::map<std::filesystem::path, Entry> entries_;
    std::size_t taken_ = 0;
};

// The one that the window's Split fills and its Explode view takes from.
PieceReadAhead& piece_read_ahead();

}  // namespace morcela::workers
