#pragma once

// The slicing of one Workzone: every measured piece and the loose tenon go to the slicer, a few
// runs at a time, each in its own run folder with its own time limit. A run that crashed or left
// nothing behind is tried once more, bodies the slicer left out are sliced alone, and each item's
// block and the Workzone's summary are filled in. Driven by step() from the caller's timer, or to
// its end by run_to_end(); it never fails the Workzone.

#include "quotation/result_files.hpp"
#include "quotation/slicer_project.hpp"
#include "quotation/slicer_run.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::quotation {

// Slicer runs at once when nothing else is asked: one per processor core.
int default_slicer_runs();

struct SlicingOptions {
    int max_parallel = 1;                   // slicer processes at once (at least 1)
    std::optional<SlicerRunLimits> limits;  // none: the settings' time limit and the 15 s grace
    Platform platform = current_platform();
};

// One status line per started run: "Quotation: <workzone>, slicing <label> (<n> of <total>)".
using SlicingStatus = std::function<void(const std::string&)>;

class SlicingQueue {
public:
    // Makes the summary and the items (a skipped slicing is done at once). record outlives the queue.
    SlicingQueue(WorkzoneRecord& record, const QuotationSettings& settings, SlicingOptions options = {},
                 SlicingStatus status = {});
    ~SlicingQueue();
    SlicingQueue(const SlicingQueue&) = delete;
    SlicingQueue& operator=(const SlicingQueue&) = delete;

    // Collects the runs that ended and starts the next items; false once every item is done.
    bool step();
    bool done() const;
    void run_to_end(std::chrono::milliseconds poll_every = std::chrono::milliseconds(50));
    // Runs planned so far (bodies sliced alone included) and items started, a retry counting
    // with its first run.
    int total_runs() const { return total_; }
    int started_runs() const { return index_; }

    struct Item {
        int piece = -1;  // index in the record's pieces; -1 for the tenon
        std::filesystem::path input;
        std::string stem, label;
        long long multiplier = 1;
        std::vector<std::filesystem::path> bodies;  // the slicer arranges them
        std::vector<PlateOffset> centres;           // a tenon plate
        int plate_index = 0;
        long long tenon_count = 0;
        int body = 0;  // a body sliced alone: its number
        bool retried = false;
        int number = 0;  // its place among the runs, from its first start; a retry keeps it
        ItemInfo info;
    };

private:
    struct Running;
    void start_item(Item item);
    void end_item(Running& running, const SlicerRunOutcome& outcome);
    void fail_item(const Item& item, const std::string& reason, const std::filesystem::path& run_folder,
                   const std::string& output);
    void store(const Item& item, nlohmann::ordered_json block);
    void merge_body(const Item& item, nlohmann::ordered_json block);
    void count(const nlohmann::ordered_json& block, long long multiplier);
    void finish();
    nlohmann::ordered_json& target(const Item& item);

    WorkzoneRecord& record_;
    QuotationSettings settings_;
    SlicingOptions options_;
    SlicerRunLimits limits_;
    SlicingStatus status_;
    SlicingSummary& summary_;
    std::filesystem::path gcode_dir_, program_, profile_;
    std::deque<Item> queue_;
    std::vector<std::unique_ptr<Running>> running_;
    int total_ = 0;
    int index_ = 0;
    int tenon_plates_ = 0;
    std::map<int, int> bodies_pending_;  // piece index -> bodies still to merge
    bool done_ = false;
};

}  // namespace morcela::quotation
