/*
 * Builds caps over a boundary loop by handing the wall mesh to external programs as raw binary
 * files in a temp folder and reading back triangles. The wall is checked and flattened into a
 * Wall, written out, and a first run returns triangles in wall indices. A smooth cap then feeds
 * those triangles to a second program, whose output adds points numbered after the wall's. Both
 * paths end in compact, which drops unused points. One polling loop serves both runs and handles
 * cancellation, progress and the time limit; what the programs write back is range-checked before
 * it is used as an index.
 */
#include "extract/minarea_cap.hpp"

#include "core/child_process.hpp"
#include "core/log.hpp"
#include "core/temp_folder.hpp"
#include "geom/kdtree.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace morcela::extract {

namespace fs = std::filesystem;

// Flags and values are separate argv entries, so each value has to stay directly after its flag.
const std::vector<std::string> SMOOTH_ARGS = {
    "--rim",        "0.2",    "--grad",         "0.5",  "--far",        "6.0",   "--far-ratio",       "0.35",
    "--collapse",   "0.5",    "--dev-rim",      "0.05", "--dev-in",     "0.30",  "--area-grow",       "1.001",
    "--normal-dot", "0.5",    "--flip-passes",  "5",    "--collapse-passes", "3", "--max-passes",     "40",
    "--stop-frac",  "0.0005", "--max-faces",    "400000", "--radius",   "10.0",  "--cg-tol",          "1e-12",
    "--clear",      "0.30",   "--clear-max",    "1.50", "--dbord",      "0.5",   "--drap-passes",     "10",
    "--rim-grad",   "1.3"};

namespace {

// The text_key calls below repeat this string as a literal; change them together, or the context
// stored in a LocalText no longer matches the one its key was given.
constexpr const char* STAGE_CONTEXT = "extract progress";

const core::Logger& logger() { return core::get_logger("morcela.extract.minarea_cap"); }

// Tries the variable's path first, then the two places beside the running program. A variable
// naming something that is not a regular file does not end the search: the next candidates are
// still tried. Only the exact value "0" switches the engine off.
std::optional<fs::path> find_exe(const char* var, const char* name) {
    const char* env = std::getenv(var);
    if (env && std::string_view(env) == "0") return std::nullopt;
    std::vector<fs::path> candidates;
    if (env && *env) candidates.emplace_back(env);
    // The error_code overload keeps a failed lookup of the running program from throwing; the
    // variable's path is then the one candidate left.
    std::error_code ec;
    const fs::path self = fs::canonical("/proc/self/exe", ec);
    if (!ec) {
        candidates.push_back(self.parent_path() / name);
        candidates.push_back(self.parent_path() / "_internal" / name);
    }
    for (const auto& c : candidates) {
        std::error_code e;
        if (fs::is_regular_file(c, e) && !e) return c;
    }
    return std::nullopt;
}

std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Invalid UTF-8 sequences become U+FFFD.
std::string valid_utf8(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        // The leading bits give the sequence length: 110 means 2 bytes, 1110 means 3, 11110 means
        // 4. A stray continuation byte or other lead gives 0 and is refused.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= in.size();
        for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
        if (ok) {
            out.append(in, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips one byte, not the length the lead byte announced, so readable text after it
            // survives. Byte 0xE9 followed by "t" announces 3 bytes, but "t" is no continuation
            // byte: the result is U+FFFD and then "t".
            ++i;
        }
    }
    return out;
}

// Flat arrays in the element types the engines' input files use. Both tris and loop hold point
// numbers, so entry v stands for the coordinates pts[3v] to pts[3v + 2].
struct Wall {
    std::vector<double> pts;  // 3 per point
    std::vector<std::int32_t> tris;
    std::vector<std::int32_t> loop;
};

// Throws MinareaUnavailable for input the engines are not given: a loop outside the size limits,
// an empty wall, or a face naming a point that does not exist. The loop is turned into wall point
// numbers, so the cap's border uses the wall's own coordinates.
Wall wall_arrays(const Eigen::MatrixX3d& boundary, const geom::IndexedMesh& wall, const std::string& label) {
    const Eigen::Index n = boundary.rows();
    if (n < 3 || n > N_MAX_BOUNDARY)
        throw MinareaUnavailable("boundary has " + std::to_string(n) + " points (supported: 3.." +
                                 std::to_string(N_MAX_BOUNDARY) + ")");
    // Point numbers and counts are stored as 32-bit integers, hence the upper bound on the rows.
    if (wall.V.rows() == 0 || wall.F.rows() == 0 || wall.V.rows() > INT32_MAX)
        throw MinareaUnavailable("wall mesh is not pure triangles");
    for (Eigen::Index f = 0; f < wall.F.rows(); ++f)
        for (int k = 0; k < 3; ++k)
            if (wall.F(f, k) < 0 || wall.F(f, k) >= wall.V.rows()) throw MinareaUnavailable("wall mesh is not pure triangles");
    Wall w;
    w.pts.resize(std::size_t(wall.V.rows()) * 3);
    for (Eigen::Index i = 0; i < wall.V.rows(); ++i)
        for (int k = 0; k < 3; ++k) w.pts[std::size_t(i) * 3 + std::size_t(k)] = wall.V(i, k);
    w.tris.resize(std::size_t(wall.F.rows()) * 3);
    for (Eigen::Index f = 0; f < wall.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) w.tris[std::size_t(f) * 3 + std::size_t(k)] = wall.F(f, k);
    const geom::KdTree tree(wall.V);
    double worst = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        // Each loop point is replaced by its nearest wall point, however far that is. The distance
        // only leads to a warning, and a single one for the largest gap.
        const auto h = tree.nearest(boundary.row(i).transpose());
        worst = std::max(worst, h.distance);
        w.loop.push_back(std::int32_t(h.index));
    }
    if (worst > 1e-9) logger().warning(label, ": loop points off the wall by up to ", worst, " mm; nearest wall points used");
    return w;
}

// Writes the value's bytes as they lie in memory, in the machine's byte order, so T must be a
// plain number type.
template <typename T>
void put(std::ofstream& out, const T& v) {
    out.write(reinterpret_cast<const char*>(&v), sizeof(T));
}
// Writes the elements without their count; write_wall and build_smooth_cap put the count first.
template <typename T>
void put_all(std::ofstream& out, const std::vector<T>& v) {
    out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(T)));
}

// Three blocks, each a 32-bit count followed by its data: points as 3 doubles, triangles as 3
// integers, loop as single integers. With 4 points, 2 triangles and a loop of 4 that is 4 + 96 + 4
// + 24 + 4 + 16 = 148 bytes. The order is part of the file format.
void write_wall(std::ofstream& out, const Wall& w) {
    put(out, std::int32_t(w.pts.size() / 3));
    put_all(out, w.pts);
    put(out, std::int32_t(w.tris.size() / 3));
    put_all(out, w.tris);
    put(out, std::int32_t(w.loop.size()));
    put_all(out, w.loop);
}

// A file that cannot be opened gives an empty string rather than an error; the callers' length
// checks then report it as truncated or too short.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// How a run ended. After a time-out, code describes the killed child, so timed_out has to be
// looked at first.
struct RunEnd {
    int code = 0;
    std::string err;
    bool timed_out = false;
};

// One run: the pump every 0.05 s, the progress feed every 0.25 s, the time limit.
RunEnd run_exe(const std::vector<std::string>& argv, const fs::path& folder, const EnginePump& pump,
               const EngineProgress& progress, std::string_view prefix, double time_limit_s) {
    using clock = std::chrono::steady_clock;
    core::ChildProcess child(argv, folder);
    const auto start = clock::now();
    // Set one second back so that the first turn of the loop already looks for progress instead of
    // waiting out the interval.
    auto last_look = start - std::chrono::seconds(1);
    std::string last_line;
    RunEnd end;
    std::optional<core::ChildExit> ex;
    while (!(ex = child.poll())) {
        if (pump) {
            bool stop = false;
            try {
                stop = pump();
            } catch (const std::exception& e) {
                // An exception from the pump is logged and counts as "go on", since stop is still
                // false.
                logger().warning("pump failed: ", e.what());
            }
            if (stop) {
                // The child is killed and waited for before the throw, so it has ended by the time
                // the caller's temp folder goes out of scope.
                child.kill();
                child.wait();
                throw Cancelled();
            }
        }
        const auto now = clock::now();
        if (progress && now - last_look > std::chrono::milliseconds(250)) {
            last_look = now;
            const std::string line = _last_stderr_line(child.output());
            if (!line.empty() && line != last_line) {
                // Remembered before the callback runs: a line is reported once while it stays the
                // last one, even if the callback throws. Such an exception is dropped, as a failed
                // display must not end the run.
                last_line = line;
                try {
                    progress(core::LocalText{STAGE_CONTEXT, std::string(prefix), {}, {{"stage", _stage_text(line)}}});
                } catch (...) {
                }
            }
        }
        if (std::chrono::duration<double>(now - start).count() > time_limit_s) {
            child.kill();
            // Fills ex, which the failed poll left empty; the exit code is read from it after the
            // loop.
            ex = child.wait();
            end.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Follows the shell's convention of 128 plus the signal number, so an end by signal 11 reads
    // as 139 and cannot be taken for success.
    end.code = ex->signalled ? 128 + ex->code : ex->code;
    end.err = trim(valid_utf8(child.output()));
    std::istringstream lines(end.err);
    for (std::string l; std::getline(lines, l);)
        if (!trim(l).empty()) logger().debug(fs::path(argv[0]).filename().string(), ": ", trim(l));
    return end;
}

std::string seconds_text(double s) {
    std::ostringstream o;
    o << s;
    return o.str();
}

// The minarea_fill run: the cap's triangles in wall indices.
std::vector<std::int32_t> v5_global_tris(const fs::path& exe, const Wall& w, const fs::path& folder,
                                         const EnginePump& pump, const EngineProgress& progress, double limit) {
    const fs::path in = folder / "in.bin", out = folder / "out.bin";
    {
        // The inner scope closes the stream, and with it flushes the buffer, before the child
        // process opens the file.
        std::ofstream f(in, std::ios::binary);
        write_wall(f, w);
        if (!f) throw MinareaUnavailable("cannot write " + in.string());
    }
    const RunEnd r = run_exe({exe.string(), "--v5", in.string(), out.string()}, folder, pump, progress,
                             core::text_key("extract progress", "advanced engine: {stage}"), limit);
    if (r.timed_out)
        throw MinareaUnavailable("minarea_fill --v5 did not finish within " + seconds_text(limit) + " s");
    if (r.code != 0)
        throw MinareaUnavailable("minarea_fill --v5 exited with code " + std::to_string(r.code) + ": " + r.err);
    const std::string bytes = read_file(out);
    // The output is read as 32-bit values: the triangle count m, then 3m point numbers. For m = 2
    // at least 7 values, or 28 bytes, must be there; further bytes are ignored.
    const std::size_t nvals = bytes.size() / 4;
    std::int32_t m = 0;
    if (nvals >= 1) std::memcpy(&m, bytes.data(), 4);
    // The product is taken in 64 bits, so a huge m from a damaged file cannot wrap round and pass
    // the test. A count of 0 is accepted and gives an empty cap.
    if (nvals < 1 || m < 0 || std::uint64_t(nvals) < 1 + 3 * std::uint64_t(m))
        throw MinareaUnavailable("minarea_fill --v5 output truncated");
    std::vector<std::int32_t> tris(std::size_t(m) * 3);
    if (m > 0) std::memcpy(tris.data(), bytes.data() + 4, tris.size() * 4);
    const std::int32_t np = std::int32_t(w.pts.size() / 3);
    // compact uses these numbers to index the coordinate array unchecked, so they are held to the
    // wall's range here.
    for (const auto v : tris)
        if (v < 0 || v >= np) throw MinareaUnavailable("minarea_fill --v5 output names a point outside the wall");
    return tris;
}

// A cursor over a byte string that it refers to but does not own, so the string must outlive it.
// left() is an unsigned difference: code that moves at by hand must first check that enough bytes
// remain.
struct Reader {
    const std::string& b;
    std::size_t at = 0;
    std::size_t left() const { return b.size() - at; }
    template <typename T>
    T get() {
        if (left() < sizeof(T)) throw std::runtime_error("file too short");
        T v;
        // Copied rather than read through a cast pointer, because a double may start at an offset
        // that is not a multiple of 8.
        std::memcpy(&v, b.data() + at, sizeof(T));
        at += sizeof(T);
        return v;
    }
};

// The compacted cap: the used points in increasing index order, the triangles renumbered.
OutsideCap compact(const std::vector<double>& pts, const std::vector<std::int32_t>& tris) {
    // The map's order gives the numbering: triangle (7, 2, 9) yields 2→0, 7→1, 9→2 and becomes (1,
    // 0, 2). Created points have the highest numbers, so they come after the wall's.
    std::map<std::int32_t, int> used;
    for (const auto v : tris) used.emplace(v, 0);
    OutsideCap cap;
    cap.V.resize(Eigen::Index(used.size()), 3);
    int k = 0;
    for (auto& [v, idx] : used) {
        idx = k;
        for (int c = 0; c < 3; ++c) cap.V(k, c) = pts[std::size_t(v) * 3 + std::size_t(c)];
        ++k;
    }
    cap.F.resize(Eigen::Index(tris.size() / 3), 3);
    for (std::size_t t = 0; t < tris.size() / 3; ++t)
        for (int c = 0; c < 3; ++c) cap.F(Eigen::Index(t), c) = used.at(tris[t * 3 + std::size_t(c)]);
    return cap;
}

}  // namespace

std::optional<fs::path> minarea_exe() { return find_exe(MINAREA_EXE_ENV, "minarea_fill"); }
std::optional<fs::path> cap_smooth_exe() { return find_exe(CAP_SMOOTH_EXE_ENV, "cap_smooth"); }

// minarea_fill is looked at first, since smoothing starts from its result; with both engines
// absent the notice names that one alone.
std::optional<CapEngineNotice> missing_cap_engine_notice() {
    if (!minarea_exe())
        return CapEngineNotice{"minarea_fill",
                               {"extract",
                                std::string(core::text_key(
                                    "extract",
                                    "The outside cap engine {engine} is not installed, so minimum-area caps cannot be "
                                    "built.\nUse the built-in caps (interlocking or patch) instead?")),
                                {{"engine", std::string("minarea_fill")}},
                                {}}};
    if (!cap_smooth_exe())
        return CapEngineNotice{"cap_smooth",
                               {"extract",
                                std::string(core::text_key(
                                    "extract",
                                    "The outside cap engine {engine} is not installed, so caps cannot be smoothed.\nUse "
                                    "the built-in caps (interlocking or patch) instead?")),
                                {{"engine", std::string("cap_smooth")}},
                                {}}};
    return std::nullopt;
}

std::string _last_stderr_line(const std::string& text) {
    // The cut at 4096 bytes may fall inside a character, so the repair comes after it: leftover
    // continuation bytes turn into U+FFFD. A last line longer than the limit loses its beginning.
    const std::string tail = valid_utf8(text.size() > 4096 ? text.substr(text.size() - 4096) : text);
    std::istringstream in(tail);
    std::string last;
    for (std::string l; std::getline(in, l);)
        if (!trim(l).empty()) last = trim(l);
    return last;
}

// Matches words in the lower-cased line, the numbered forms first and then single words. The order
// matters, since one line can hold several of them: "remaillage passe 2 : zone" must give the pass
// and not the local repair.
core::LocalText _stage_text(const std::string& line) {
    std::string s = line;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    auto number_after = [&](const std::string& words) -> std::optional<long long> {
        const auto p = s.find(words);
        if (p == std::string::npos) return std::nullopt;
        std::size_t i = p + words.size(), j = i;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        // None without a digit right after the words, which leaves the line to the later tests. At
        // most 15 digits are accepted, so stoll cannot overflow.
        if (j == i || j - i > 15) return std::nullopt;
        return std::stoll(s.substr(i, j - i));
    };
    auto stage = [](std::string_view key, core::TextArgs args = {}) {
        return core::LocalText{STAGE_CONTEXT, std::string(key), std::move(args), {}};
    };
    // This number and the next are shown one higher, so "remaillage passe 0" reads as pass 1; the
    // two after them are shown as they stand.
    if (auto p = number_after("remaillage passe "))
        return stage(core::text_key("extract progress", "remeshing, pass {n}"), {{"n", *p + 1}});
    if (auto p = number_after("drap : detection "))
        return stage(core::text_key("extract progress", "draping, check {n}"), {{"n", *p + 1}});
    if (auto p = number_after("drap passe "))
        return stage(core::text_key("extract progress", "draping, pass {n}"), {{"n", *p}});
    if (auto p = number_after("relissage ")) return stage(core::text_key("extract progress", "re-smoothing {n}"), {{"n", *p}});
    auto has = [&](const char* w) { return s.find(w) != std::string::npos; };
    // The first match wins, from the more telling words to the more general: "drap" comes last, so
    // a draping line that also names a zone is shown as local repair. "relissage" without a number
    // still contains "lissage" and reads as smoothing.
    if (has("cap global")) return stage(core::text_key("extract progress", "global cap"));
    if (has("detection en")) return stage(core::text_key("extract progress", "checking crossings"));
    if (has("zone")) return stage(core::text_key("extract progress", "local repair"));
    if (has("penalites") || has("total v5")) return stage(core::text_key("extract progress", "finishing"));
    if (has("cible")) return stage(core::text_key("extract progress", "edge targets"));
    if (has("remaillage")) return stage(core::text_key("extract progress", "remeshing done"));
    if (has("operateur") || has("lissage")) return stage(core::text_key("extract progress", "smoothing"));
    if (has("grille") || has("cote matiere")) return stage(core::text_key("extract progress", "checking wall"));
    if (has("drap")) return stage(core::text_key("extract progress", "draping"));
    return stage(core::text_key("extract progress", "working"));
}

// Passes an empty progress function, which makes run_exe skip the feed; the pump and the time
// limit still apply.
OutsideCap build_minarea_cap(const Eigen::MatrixX3d& boundary, const geom::IndexedMesh& wall, const EnginePump& pump,
                             const std::string& label, double limit) {
    const auto exe = minarea_exe();
    if (!exe) throw MinareaUnavailable("minarea_fill executable not found");
    const Wall w = wall_arrays(boundary, wall, label);
    core::TempFolder folder("mcl_minarea_");
    return compact(w.pts, v5_global_tris(*exe, w, folder.path, pump, {}, limit));
}

// The minimum-area run has to succeed. After it, a missing cap_smooth, a time-out, a non-zero exit
// or unusable output is written to note and the unsmoothed triangles are returned. Cancelling
// throws from either run.
OutsideCap build_smooth_cap(const Eigen::MatrixX3d& boundary, const geom::IndexedMesh& wall, const EnginePump& pump,
                            const std::string& label, const EngineProgress& progress, double limit) {
    const auto exe = minarea_exe();
    if (!exe) throw MinareaUnavailable("minarea_fill executable not found");
    const Wall w = wall_arrays(boundary, wall, label);
    core::TempFolder folder("mcl_smooth_");
    const std::vector<std::int32_t> tris = v5_global_tris(*exe, w, folder.path, pump, progress, limit);
    const std::int32_t np = std::int32_t(w.pts.size() / 3);

    // Either note is set, or pts, smooth_tris and deep are filled together; the end of the
    // function relies on this to choose the cap.
    std::optional<std::string> note;
    std::optional<double> deep;
    std::vector<double> pts;
    std::vector<std::int32_t> smooth_tris;
    const auto smooth = cap_smooth_exe();
    if (!smooth) {
        note = "cap_smooth executable not found";
    } else {
        const fs::path in = folder.path / "smooth_in.bin", out = folder.path / "smooth_out.bin";
        {
            std::ofstream f(in, std::ios::binary);
            // The same wall layout as in.bin, followed by the first cap's triangle count and
            // triangles.
            write_wall(f, w);
            put(f, std::int32_t(tris.size() / 3));
            put_all(f, tris);
        }
        std::vector<std::string> argv = {smooth->string(), "--drape", in.string(), out.string()};
        argv.insert(argv.end(), SMOOTH_ARGS.begin(), SMOOTH_ARGS.end());
        // The limit counts afresh for this run, so the whole call may take up to about twice the
        // limit.
        const RunEnd r = run_exe(argv, folder.path, pump, progress, core::text_key("extract progress", "smoothing: {stage}"), limit);
        if (r.timed_out) {
            note = "cap_smooth --drape did not finish within " + seconds_text(limit) + " s";
        } else if (r.code != 0) {
            note = "cap_smooth --drape exited with code " + std::to_string(r.code) + ": " + r.err;
        } else {
            const std::string bytes = read_file(out);
            try {
                // Expected content: the created point count nc, nc points, the triangle count, the
                // triangles, then two or more blocks of nc points, and a depth as one double.
                Reader rd{bytes};
                const std::int32_t nc = rd.get<std::int32_t>();
                // A point takes 24 bytes (3 doubles) and a triangle 12 (3 integers). Comparing
                // with the bytes left keeps a damaged count from moving the cursor past the end or
                // asking for a huge array.
                if (nc < 0 || std::uint64_t(nc) * 24 > rd.left()) throw std::runtime_error("bad created point count");
                // These first positions are passed over; the cap takes its created points from the
                // last position block further on.
                rd.at += std::size_t(nc) * 24;
                const std::int32_t mt = rd.get<std::int32_t>();
                if (mt < 0 || std::uint64_t(mt) * 12 > rd.left()) throw std::runtime_error("bad triangle count");
                std::vector<std::int32_t> t(std::size_t(mt) * 3);
                for (auto& v : t) {
                    v = rd.get<std::int32_t>();
                    // Numbers below np are wall points, the next nc are created ones. With np =
                    // 1000 and nc = 50, 1000 is the first created point and 1050 is refused.
                    if (v < 0 || std::int64_t(v) >= std::int64_t(np) + nc)
                        throw std::runtime_error("a triangle names a missing point");
                }
                // Position blocks: a cap with no created point has none to give.
                int blocks = 0;
                std::size_t last = 0;
                // With nc = 0 a block would have no length and the loop would not end. The extra 8
                // bytes keep the depth out of the blocks: for nc = 10 and 488 bytes left, two
                // blocks of 240 are taken and 8 bytes remain.
                if (nc > 0)
                    while (rd.left() >= std::size_t(nc) * 24 + 8) {
                        last = rd.at;
                        rd.at += std::size_t(nc) * 24;
                        ++blocks;
                    }
                if (nc > 0 && blocks < 2)
                    throw std::runtime_error(std::to_string(blocks) + " position block(s), 2 expected");
                if (rd.left() < 8) throw std::runtime_error("depth block missing");
                const double d = rd.get<double>();
                std::vector<double> created(std::size_t(nc) * 3);
                if (nc > 0) std::memcpy(created.data(), bytes.data() + last, created.size() * 8);
                const auto bad = std::count_if(created.begin(), created.end(), [](double v) { return !std::isfinite(v); });
                // Counted by point for the message, whereas bad counts coordinates: a point with
                // two non-finite ones adds 2 to bad and 1 here.
                std::size_t bad_pts = 0;
                for (std::size_t i = 0; i < std::size_t(nc); ++i)
                    bad_pts += !std::isfinite(created[i * 3]) || !std::isfinite(created[i * 3 + 1]) ||
                               !std::isfinite(created[i * 3 + 2]);
                if (bad > 0) {
                    note = "cap_smooth output has " + std::to_string(bad_pts) + " point(s) with non-finite coordinates (of " +
                           std::to_string(nc) + " created)";
                } else {
                    pts = w.pts;
                    // Created points go right behind the wall's, so that triangle number np + i
                    // finds created point i.
                    pts.insert(pts.end(), created.begin(), created.end());
                    // Reached after the checks have passed, so a refused output leaves no
                    // half-filled result behind.
                    smooth_tris = std::move(t);
                    deep = d;
                }
            } catch (const std::exception& e) {
                note = std::string("cap_smooth output unreadable: ") + e.what();
            }
        }
    }
    OutsideCap cap;
    if (note) {
        logger().warning(label, ": cap not smoothed: ", *note);
        cap = compact(w.pts, tris);
    } else {
        cap = compact(pts, smooth_tris);
    }
    cap.note = note;
    cap.deep_max = deep;
    return cap;
}

}  // namespace morcela::extract
