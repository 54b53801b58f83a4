// Splits generated CAD-like scenes, each run in a child process of its own (memory and time
// limited), and checks every piece against the exact volumes of the scene. One line per failing
// run, then the counts by family, mode and kind of fault.
//   split_scenes --seeds FIRST COUNT [--modes none,male_female,female_female,lap_joint] [--threads N]
//                [--work DIR] [--keep] [--engine current|legacy]
//   split_scenes --seed N --mode M --box SX SY SZ [--threads N] [--work DIR] [--keep] [--no-fork]
//                [--engine current|legacy]
//   split_scenes --seed N --write FILE.stl   (the scene's model, and the split_bench commands)
// Exit 1 when a run failed, 0 when none did, 2 on bad arguments.
#include "bench_args.hpp"
#include "cad_scenes.hpp"
#include "core/joint_mode.hpp"
#include "core/large_pages.hpp"
#include "io/stl.hpp"
#include "split_scene_check.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace morcela;
using bench::CadScene;
using bench::RunReport;
using bench::SceneRun;

namespace {

// 3 × 2^30 = 3221225472 bytes. The cast comes before the shift because the value does not fit in a
// 32-bit int. It is used as RLIMIT_AS, so it bounds mapped address space, not resident memory.
constexpr rlim_t MEMORY_LIMIT_BYTES = rlim_t(3) << 30;
// Given to alarm(), so it counts elapsed time, not processor time: a loaded machine uses it up
// sooner.
constexpr unsigned TIME_LIMIT_S = 120;
// Must differ from 0 and 1, the codes the child uses for a written and an unwritten report.
constexpr int OUT_OF_MEMORY_EXIT = 3;

int usage() {
    std::cerr << "usage: split_scenes --seeds FIRST COUNT [--modes none,male_female,female_female,lap_joint] "
                 "[--threads N] [--work DIR] [--keep] [--engine current|legacy]\n"
                 "       split_scenes --seed N --mode M --box SX SY SZ [--threads N] [--work DIR] [--keep] [--no-fork] "
                 "[--engine current|legacy]\n"
                 "       split_scenes --seed N --write FILE.stl\n";
    return 2;
}

std::string num(double x) {
    char buffer[32];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, x).ptr);
}

std::string box_text(const Eigen::Vector3d& b, const char* separator) {
    return num(b.x()) + separator + num(b.y()) + separator + num(b.z());
}

struct Options {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::vector<std::string> modes = {"none", "male_female", "female_female", "lap_joint"};
    // Set by --mode, not by --box. The box then replaces the scene's own sizes and the output is
    // the detailed kind.
    bool one_run = false;
    // Zero stands for "not given"; parse() refuses it when --mode is used.
    Eigen::Vector3d box = Eigen::Vector3d::Zero();
    fs::path write;
    fs::path work;
    int threads = 4;
    bool keep = false;
    bool fork = true;
    bool legacy = false;
};

RunReport failure(const std::string& kind, const std::string& text) { return {{{kind, text}}, ""}; }

// Turns exceptions into a report, so both ways of running give the caller the same result.
// bad_alloc is caught first because it derives from std::exception. In the child the new-handler
// exits before operator new can throw it, so that branch mainly serves --no-fork.
RunReport run_here(const CadScene& scene, const fs::path& model, const SceneRun& run, const fs::path& dir) {
    try {
        return bench::split_and_check(scene, model, run, dir);
    } catch (const std::bad_alloc&) {
        return failure("out_of_memory", "std::bad_alloc");
    } catch (const std::exception& e) {
        return failure("exception", e.what());
    }
}

// The run in a child process: its output goes to split.log in dir; a crash, a timeout or an
// allocation past the limit is that run's failure.
RunReport run_in_child(const CadScene& scene, const fs::path& model, const SceneRun& run, const fs::path& dir) {
    const fs::path report_path = dir / "report.txt";
    // A kept work folder may hold the report of an earlier run, which must not be taken for this
    // one's.
    fs::remove(report_path);
    // The child inherits a copy of unflushed text, and a flush there would write it a second time.
    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = fork();
    if (pid < 0) return failure("crash", std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // If the log cannot be opened, the run goes on with the parent's streams.
        const int log = open((dir / "split.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        // Set after the fork, so the parent keeps its own limits. What the child inherited already
        // mapped counts towards it.
        const rlimit limit{MEMORY_LIMIT_BYTES, MEMORY_LIMIT_BYTES};
        setrlimit(RLIMIT_AS, &limit);
        // A new-handler that returns is called again after another failed try, so this one has to
        // leave. It covers operator new; memory asked for in other ways does not pass here.
        std::set_new_handler([] { _exit(OUT_OF_MEMORY_EXIT); });
        // SIGALRM's default action ends the process, and the parent recognises the timeout by that
        // signal.
        alarm(TIME_LIMIT_S);
        const RunReport report = run_here(scene, model, run, dir);
        try {
            // The child's memory is not shared with the parent, so the report travels through a
            // file.
            bench::write_report(report, report_path);
        } catch (...) {
            _exit(1);
        }
        // _exit rather than return: the child must not go on with main's loop, nor run the exit
        // handlers copied from the parent.
        _exit(0);
    }
    int status = 0;
    // A wait interrupted by a signal is tried again; other errors end it.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return failure("crash", std::string("waitpid: ") + std::strerror(errno));
    // Tested first because WEXITSTATUS means something only for a process that exited by itself.
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        if (signal == SIGALRM) return failure("timeout", "no end after " + std::to_string(TIME_LIMIT_S) + " s");
        return failure("crash", "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")");
    }
    const int code = WEXITSTATUS(status);
    if (code == OUT_OF_MEMORY_EXIT) return failure("out_of_memory", "past " + std::to_string(MEMORY_LIMIT_BYTES >> 30) + " GB");
    if (code != 0) return failure("crash", "exit code " + std::to_string(code));
    try {
        // Exit code 0 is not enough: a report that cannot be read counts as a crash too.
        return bench::read_report(report_path);
    } catch (const std::exception& e) {
        return failure("crash", e.what());
    }
}

// Giving --mode and --box makes parse() choose the single detailed run, and num() keeps the box
// exact.
std::string reproduce(const SceneRun& run) {
    return "build/bench/split_scenes --seed " + std::to_string(run.seed) + " --mode " + run.mode + " --box " +
           box_text(run.box, " ") + (run.legacy ? " --engine legacy" : "");
}

std::string run_label(const SceneRun& run, const CadScene& scene) {
    return "seed=" + std::to_string(run.seed) + " mode=" + run.mode + " box=" + box_text(run.box, ",") +
           " family=" + bench::family_name(scene.family);
}

struct Counts {
    int runs = 0;
    int failed = 0;
};

struct Summary {
    int scenes = 0;
    Counts all;
    std::map<std::pair<std::string, std::string>, Counts> by_family_mode;
    // Counts runs, not problems: see add().
    std::map<std::pair<std::string, std::string>, int> by_kind_mode;

    // A run with problems of kinds A, A and B adds 1 to failed, 1 to A and 1 to B. The counts by
    // kind can therefore add up to more than the failed runs.
    void add(const CadScene& scene, const SceneRun& run, const RunReport& report) {
        const bool failed = !report.problems.empty();
        // Indexing the map creates a zeroed entry the first time a family and mode meet.
        for (Counts* c : {&all, &by_family_mode[{bench::family_name(scene.family), run.mode}]}) {
            ++c->runs;
            c->failed += failed;
        }
        std::set<std::string> kinds;
        for (const auto& p : report.problems) kinds.insert(p.kind);
        for (const auto& k : kinds) ++by_kind_mode[{k, run.mode}];
    }
    void print() const {
        std::cout << "scenes=" << scenes << " runs=" << all.runs << " failed=" << all.failed << "\n";
        for (const auto& [key, c] : by_family_mode)
            std::cout << "family=" << key.first << " mode=" << key.second << " runs=" << c.runs << " failed=" << c.failed << "\n";
        for (const auto& [key, n] : by_kind_mode) std::cout << "kind=" << key.first << " mode=" << key.second << " runs=" << n << "\n";
    }
};

// Runs one (scene, size, mode) and prints its FAIL or JOINT line.
RunReport run_and_print(const CadScene& scene, const fs::path& model, const SceneRun& run, const fs::path& dir,
                        const Options& options, bool detailed) {
    // Needed before the fork, since the child opens split.log in it.
    fs::create_directories(dir);
    // Without the fork there is no memory or time limit, and a crash ends the whole bench.
    const RunReport report = options.fork ? run_in_child(scene, model, run, dir) : run_here(scene, model, run, dir);
    if (!report.problems.empty()) {
        std::string what;
        for (const auto& p : report.problems) {
            if (!what.empty()) what += detailed ? "\n  " : "; ";
            what += p.kind + ": " + p.text;
        }
        std::cout << "FAIL " << run_label(run, scene) << " : " << (detailed ? "\n  " : "") << what
                  << (detailed ? "\n" : " ") << "| reproduce: " << reproduce(run) << std::endl;
    } else if (detailed) {
        std::cout << "OK " << run_label(run, scene) << std::endl;
    }
    // Printed for passed and failed runs alike; reports made by failure() carry no note.
    if (!report.note.empty()) std::cout << "JOINT " << run_label(run, scene) << " : " << report.note << std::endl;
    // Only now, after the report has been read from it.
    if (!options.keep) fs::remove_all(dir);
    return report;
}

// Splits nothing: it writes the model of the first seed and prints one command per box size of the
// scene.
int write_scene(const Options& options) {
    const CadScene scene = bench::make_cad_scene(options.first);
    io::write_stl(options.write, scene.mesh);
    std::cout << "seed " << options.first << " family " << bench::family_name(scene.family) << ": " << scene.description
              << "\n";
    for (const auto& size : scene.box_sizes)
        std::cout << "build/bench/split_bench " << options.write.string() << " --box " << box_text(size, " ")
                  << " --mode none --out OUT_DIR\n";
    return 0;
}

bool parse(int argc, char** argv, Options& o) {
    bool seeds = false;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        // True when n values follow the current key. With argc 4 and i 2, more(1) holds and
        // more(2) does not. A key short of its values falls through to the last branch and is
        // refused.
        auto more = [&](int n) { return i + n < argc; };
        if (key == "--seeds" && more(2)) {
            // The bounds keep first + count, at most 2^60 + 2^40, well inside 64 bits, so main's
            // loop end cannot wrap.
            o.first = static_cast<std::uint64_t>(bench::parse_count(argv[++i], "--seeds", 0, 1LL << 60));
            o.count = static_cast<std::uint64_t>(bench::parse_count(argv[++i], "--seeds", 1, 1LL << 40));
            seeds = true;
        } else if (key == "--seed" && more(1)) {
            o.first = static_cast<std::uint64_t>(bench::parse_count(argv[++i], "--seed", 0, 1LL << 60));
            o.count = 1;
        } else if (key == "--modes" && more(1)) {
            o.modes.clear();
            std::stringstream list(argv[++i]);
            for (std::string m; std::getline(list, m, ',');) o.modes.push_back(m);
        } else if (key == "--mode" && more(1)) {
            o.modes = {argv[++i]};
            o.one_run = true;
        } else if (key == "--box" && more(3)) {
            // atof gives 0 for text that is no number, which the check for positive sides refuses
            // in a single run.
            for (int a = 0; a < 3; ++a) o.box[a] = std::atof(argv[++i]);
        } else if (key == "--write" && more(1)) {
            o.write = argv[++i];
        } else if (key == "--threads" && more(1)) {
            o.threads = static_cast<int>(bench::parse_count(argv[++i], "--threads", 1, 64));
        } else if (key == "--work" && more(1)) {
            o.work = argv[++i];
        } else if (key == "--keep") {
            o.keep = true;
        } else if (key == "--no-fork") {
            o.fork = false;
        } else if (key == "--engine" && more(1)) {
            const std::string engine = argv[++i];
            if (engine != "current" && engine != "legacy") return false;
            o.legacy = engine == "legacy";
        } else {
            return false;
        }
    }
    // Still 0 means neither --seeds nor --seed was given.
    if (o.count == 0) return false;
    for (const auto& m : o.modes)
        if (!core::joint_mode_from_name(m)) return false;
    // A single run needs --seed and three positive sides. Otherwise --seed alone is not enough: it
    // needs --write, or --seeds in its place.
    if (o.one_run) return !seeds && o.box.minCoeff() > 0;
    return seeds || !o.write.empty();
}

}  // namespace

int main(int argc, char** argv) {
    // As split_bench runs (the program's processes start so).
    core::restart_with_large_pages(argv);
    Options options;
    try {
        if (!parse(argc, argv, options)) return usage();
    } catch (const std::exception& e) {
        std::cerr << "split_scenes: " << e.what() << "\n";
        return usage();
    }
    // Writing takes precedence: no run starts, even if --mode or --seeds was given too.
    if (!options.write.empty()) return write_scene(options);
    // Remembers who owns the folder. One made here is removed at the end; one given by --work
    // stays, and only its seed folders go.
    const bool made_work = options.work.empty();
    if (made_work) options.work = fs::temp_directory_path() / ("split_scenes." + std::to_string(getpid()));

    Summary summary;
    // The end is excluded: --seeds 5 3 takes 5, 6 and 7.
    for (std::uint64_t seed = options.first; seed < options.first + options.count; ++seed) {
        const CadScene scene = bench::make_cad_scene(seed);
        ++summary.scenes;
        const fs::path seed_dir = options.work / ("seed_" + std::to_string(seed));
        fs::create_directories(seed_dir);
        const fs::path model = seed_dir / ("scene_" + std::to_string(seed) + ".stl");
        // Written once and read by each run of this seed, so the seed folder is removed only after
        // both loops.
        io::write_stl(model, scene.mesh);
        if (options.one_run) std::cout << "scene " << seed << " (" << bench::family_name(scene.family) << "): " << scene.description << "\n";
        const std::vector<Eigen::Vector3d> sizes = options.one_run ? std::vector<Eigen::Vector3d>{options.box} : scene.box_sizes;
        for (const auto& size : sizes)
            for (const auto& mode : options.modes) {
                const SceneRun run{seed, mode, size, options.threads, options.legacy};
                // For example none_100x80x60: modes and sizes get folders of their own, so one
                // run's files do not mix with another's.
                const fs::path dir = seed_dir / (mode + "_" + box_text(size, "x"));
                summary.add(scene, run, run_and_print(scene, model, run, dir, options, options.one_run));
            }
        if (!options.keep) fs::remove_all(seed_dir);
    }
    if (made_work && !options.keep) fs::remove_all(options.work);
    else if (options.keep) std::cout << "kept in " << options.work.string() << "\n";
    summary.print();
    return summary.all.failed > 0 ? 1 : 0;
}
