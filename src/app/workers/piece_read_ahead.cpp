/*
 * Reads STL pieces on background threads and keeps each result as a shared future in a map keyed
 * by normalised absolute path. read() notes a file's size and write time before starting its
 * thread; take() later removes the entry, waits for the mesh and returns it only if both still
 * match. The mutex guards the map and the counter, while read(), take(), wait() and clear() do
 * their waiting outside it. A folder rename goes in the order wait(), rename, move_folder(), so
 * that later lookups find the new paths.
 */
#include "workers/piece_read_ahead.hpp"

#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "io/mesh_polydata.hpp"

#include <system_error>
#include <utility>

namespace morcela::workers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.workers.piece_read_ahead"); }

// Works on the text of the path: "/a/x/../b" and "/a/./b" both become "/a/b", while symbolic links
// are not resolved. The path serves as given when absolute() fails.
fs::path key_of(const fs::path& file) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(file, ec);
    return (ec ? file : absolute).lexically_normal();
}

// The size and write time of a file; false when it cannot be read.
bool stamp_of(const fs::path& file, std::uintmax_t& bytes, fs::file_time_type& written) {
    std::error_code ec;
    bytes = fs::file_size(file, ec);
    if (ec) return false;
    written = fs::last_write_time(file, ec);
    return !ec;
}

}  // namespace

PieceReadAhead::~PieceReadAhead() { clear(); }

void PieceReadAhead::read(const std::vector<fs::path>& files) {
    for (const fs::path& file : files) {
        if (core::is_ply_piece(file)) continue;
        Entry entry;
        // Stamped before the read starts, so a file rewritten during the read no longer matches
        // its stamp and take() refuses the mesh.
        if (!stamp_of(file, entry.bytes, entry.written)) continue;
        entry.mesh = std::async(std::launch::async, [file]() -> vtkSmartPointer<vtkPolyData> {
                         try {
                             return io::read_mesh_polydata(file, io::StlPoints::Shared);
                         } catch (const std::exception& e) {
                             logger().debug("piece not read ahead: ", file.string(), ": ", e.what());
                             return nullptr;
                         }
                     }).share();
        Entry replaced;
        {
            std::lock_guard lock(mutex_);
            Entry& slot = entries_[key_of(file)];
            // The old entry is moved out so that its future, whose release can block until its
            // read ends, goes after the unlock.
            replaced = std::exchange(slot, std::move(entry));
        }
        // A replaced read in flight is waited for here, outside the lock.
    }
}

void PieceReadAhead::wait() const {
    std::vector<std::shared_future<vtkSmartPointer<vtkPolyData>>> reads;
    {
        std::lock_guard lock(mutex_);
        // Copies of the futures, so an entry taken or dropped meanwhile can still be waited for.
        for (const auto& [file, entry] : entries_) reads.push_back(entry.mesh);
    }
    for (const auto& read : reads) read.wait();
}

void PieceReadAhead::move_folder(const fs::path& from, const fs::path& to) {
    const fs::path old_root = key_of(from), new_root = key_of(to);
    std::lock_guard lock(mutex_);
    std::map<fs::path, Entry> moved;
    for (auto it = entries_.begin(); it != entries_.end();) {
        // With old root "/a/old", "/a/old/p.stl" gives "p.stl" and moves, while "/a/other/p.stl"
        // gives "../other/p.stl" and stays.
        const fs::path inside = it->first.lexically_relative(old_root);
        if (inside.empty() || *inside.begin() == "..") {
            ++it;
            continue;
        }
        moved.emplace(new_root / inside, std::move(it->second));
        it = entries_.erase(it);
    }
    // merge() does not overwrite: an entry already held under a new key stays.
    entries_.merge(moved);
}

vtkSmartPointer<vtkPolyData> PieceReadAhead::take(const fs::path& file) {
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(key_of(file));
        if (it == entries_.end()) return nullptr;
        // Removed before the wait, so a second take() of the same file returns null at once.
        entry = std::move(it->second);
        entries_.erase(it);
    }
    vtkSmartPointer<vtkPolyData> mesh = entry.mesh.get();
    std::uintmax_t bytes = 0;
    fs::file_time_type written;
    if (!mesh || !stamp_of(file, bytes, written) || bytes != entry.bytes || written != entry.written) {
        if (mesh) logger().debug("piece changed since it was read ahead: ", file.string());
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    ++taken_;
    return mesh;
}

void PieceReadAhead::clear() {
    std::map<fs::path, Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(entries_);
    }
    // The reads still running are waited for as their last futures go.
}

std::size_t PieceReadAhead::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t PieceReadAhead::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

PieceReadAhead& piece_read_ahead() {
    static PieceReadAhead instance;
    return instance;
}

}  // namespace morcela::workers
