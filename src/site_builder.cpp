/*
 * Brings a folder of sources and its pages, or a separate site folder with copies and pages, up to
 * date, doing just what a plan asks for. Facts about both folders and the last run's record go
 * into a plan; worker threads then read the sources to be made and write copies and pages, and the
 * calling thread writes the indexes, removes what is no longer needed and stores the record. The
 * record is written twice, before the first file is touched and after the last, so the order of
 * the calls in the main sequence matters. Threads share the plan read-only, put their results in
 * separate slots and announce them in a list under a mutex.
 */
#include "site_builder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common.h"
#include "converter.h"
#include "loaded_text.h"
#include "page_output.h"
#include "site_files.h"
#include "site_rules.h"

namespace kv2html::site {
namespace {

// A path below a folder as typed, for messages.
std::string shown(const std::string& folder, const std::string& path) {
    // An empty path is the folder itself. Otherwise "docs" and "docs/" both give "docs/a.txt" for
    // a.txt, and "." gives plain "a.txt".
    if (path.empty()) return folder;
    if (folder == ".") return path;
    return folder.ends_with('/') ? folder + path : folder + '/' + path;
}

// What became of one source's work.
struct Result {
    bool done = false;  // finished, well or not
    bool failed = false;
    std::string message;
    std::optional<MadeSource> made;  // the record's new entry, when made or found unchanged
};

// The run: what it works on and decided, and what its threads hand back.
class Run {
public:
    // Keeps references, so the three arguments must outlive the run.
    Run(const Options& options, const Observer& observer, Counts& counts)
        : options_(options), observer_(observer), counts_(counts) {}

    // Meant to be called once: it appends to work_ and moves next_ on, and nothing sets them back.
    Outcome go();

private:
    std::optional<Outcome> open_folders();
    std::optional<Outcome> gather_facts();
    void settle_doubts();
    void tell_plan() const;
    bool has_work() const;
    bool write_record(const Record& record);
    void work(std::size_t step);
    void make(const SourceStep& step, const Stamp& source_stamp, Result& result);
    Outcome run_threads();
    void finish(Record& record);

    // Where pages, indexes and the record go. On a dry run whose site folder does not exist this
    // falls back to the source folder, so gather_facts() tests site_ before it looks for anything
    // here.
    const Tree& out() const { return site_ ? *site_ : *source_; }
    const std::string& out_name() const { return options_.site ? *options_.site : options_.source; }

    const Options& options_;
    // Called from the thread that runs go(), not from the workers, which leave their messages in
    // results_. The same holds for changes to counts_.
    const Observer& observer_;
    Counts& counts_;
    std::optional<Tree> source_;
    std::optional<Tree> site_;  // nothing without a site folder, or on a dry run before it exists
    Facts facts_;
    Plan plan_;
    std::vector<std::size_t> work_;  // the steps of plan_.sources that read their sources
    std::vector<Result> results_;    // one per step of plan_.sources
    // The next place in work_ to hand out. It is not a step number: with work_ holding 2 and 5,
    // place 1 means step 5.
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable finished_;
    std::vector<std::size_t> reports_;  // finished steps not yet told, under lock_
};

// Returns an outcome if the run must end here, or nothing if it may go on; gather_facts() does the
// same.
std::optional<Outcome> Run::open_folders() {
    source_ = Tree::open(options_.source, false);
    if (!source_) {
        observer_.failed("Unable to open '" + options_.source + "'");
        return Outcome::unusable;
    }
    if (!options_.site) return std::nullopt;
    // Opened without creating it first, so that a refused or dry run leaves no new folder behind.
    site_ = Tree::open(*options_.site, false);
    if (site_ && site_->holds(*source_)) {
        observer_.failed("The site folder '" + *options_.site + "' is the source folder '" +
                         options_.source + "' or holds it: name a folder of its own");
        return Outcome::refused;
    }
    // A folder that did not exist a moment ago cannot hold the source, so the check above is not
    // repeated for it.
    if (!site_ && !options_.dry_run) {
        site_ = Tree::open(*options_.site, true);
        if (!site_) {
            observer_.failed("Unable to write '" + *options_.site + "'");
            return Outcome::unusable;
        }
    }
    return std::nullopt;
}

std::optional<Outcome> Run::gather_facts() {
    facts_.settings = {program_hash(), options_.tabsize, options_.crlf, options_.site.has_value()};
    facts_.fold_case = folds_case();
    facts_.force = options_.force;
    // A site inside the source folder is accepted, unlike the reverse, but find_sources() has to
    // be told of it.
    const bool site_inside = site_ && source_->holds(*site_);
    facts_.sources = source_->find_sources(site_inside ? &*site_ : nullptr, facts_.unknown);
    // Paths that could not be opened do not end the run. They make its outcome a failure, and
    // finish() keeps their record entries, since nothing is known of what became of them.
    for (const std::string& path : facts_.unknown) {
        observer_.failed("Unable to open '" + shown(options_.source, path) + "'");
    }
    // On a dry run the site may not exist yet: then nothing is in it.
    if (!options_.site || site_) {
        const std::string record(record_name);
        // A missing record is normal and the run goes on without one. A record that is there but
        // cannot be loaded or understood ends the run before anything is written.
        if (out().look(record).kind != Kind::missing) {
            const std::optional<LoadedSource> text = out().load(record);
            if (text)
                facts_.record = read_record(std::string_view(text->bytes.get(), text->length));
            if (!facts_.record) {
                observer_.failed("Unable to read the record '" + shown(out_name(), record) +
                                 "'; remove it, and the files it names, to start afresh");
                return Outcome::unusable;
            }
        }
        facts_.adopt =
            !facts_.record && out().look(std::string(recipe_settings_name)).kind == Kind::file;
        // Runs after the record is read, because the paths needed are worked out from the facts
        // gathered so far. Each path is looked up before it is moved into the map as the key.
        for (std::string& path : needed_paths(facts_)) {
            const Existing existing = out().look(path);
            facts_.existing.emplace(std::move(path), existing);
        }
    }
    return std::nullopt;
}

// A source whose stamp is as recorded but that may have changed within the same tick is read,
// and made only if its content differs from what its page was made from.
void Run::settle_doubts() {
    for (SourceStep& step : plan_.sources) {
        if (step.step != Step::check_content) continue;
        const std::optional<LoadedSource> loaded = source_->load(step.path);
        const bool same =
            loaded && step.made &&
            content_hash(std::string_view(loaded->bytes.get(), loaded->length)) == step.made->hash;
        // A source that cannot be loaded counts as changed, so make() tries it again and reports
        // the failure. After this loop no step is left at check_content, which go() relies on when
        // it fills work_.
        step.step = same ? Step::keep : Step::make;
    }
}

void Run::tell_plan() const {
    for (const SourceStep& step : plan_.sources) {
        if (step.step == Step::leave_out) {
            observer_.failed("Left out '" + shown(options_.source, step.path) +
                             "': " + step.reason);
        }
    }
    for (const IndexStep& step : plan_.indexes) {
        if (step.step == Step::leave_out) {
            observer_.failed("No index of '" + shown(out_name(), step.folder) +
                             "': " + step.reason);
        }
    }
    // What was left out is told on real runs too; the rest is a preview for dry runs.
    if (!options_.dry_run) return;
    for (const SourceStep& step : plan_.sources) {
        if (step.step == Step::make) {
            const std::string page = shown(out_name(), page_path(step.path));
            observer_.would(options_.site
                                ? "copy '" + shown(options_.source, step.path) + "' to '" +
                                      shown(out_name(), step.path) + "' and make '" + page + "'"
                                : "make '" + page + "'");
        }
    }
    for (const IndexStep& step : plan_.indexes) {
        if (step.step == Step::make) {
            observer_.would("write '" + shown(out_name(), index_path(step.folder)) + "'");
        }
    }
    for (const std::string& path : plan_.remove) {
        observer_.would("remove '" + shown(out_name(), path) + "'");
    }
    if (plan_.remove_recipe_settings) {
        observer_.would("remove '" + shown(out_name(), std::string(recipe_settings_name)) + "'");
    }
}

// Sources kept or left out are no work. Without work go() returns before the record is written, so
// a site that is up to date is not touched.
bool Run::has_work() const {
    return !work_.empty() || !plan_.remove.empty() || plan_.remove_recipe_settings ||
           std::any_of(plan_.indexes.begin(), plan_.indexes.end(),
                       [](const IndexStep& step) { return step.step == Step::make; });
}

bool Run::write_record(const Record& record) {
    // The qualified name is needed: inside the class, write_record alone would find this member
    // and not the function that turns a record into text.
    const std::string text = site::write_record(record);
    Stamp made;
    const OutputFailure failure = out().write(
        std::string(record_name), FileIdentity{}, [&text](int fd) { return write_bytes(fd, text); },
        made);
    if (failure == OutputFailure::none) return true;
    observer_.failed("Unable to write '" + shown(out_name(), std::string(record_name)) + "'");
    return false;
}

// Reads the source, and unless it is found unchanged writes its copy and its page, each
// through the output module; the page is converted on this thread, as the program converts.
void Run::make(const SourceStep& step, const Stamp& source_stamp, Result& result) {
    const std::optional<LoadedSource> loaded = source_->load(step.path);
    if (!loaded) {
        result.failed = true;
        result.message = "Unable to open '" + shown(options_.source, step.path) + "'";
        return;
    }
    const std::string_view bytes(loaded->bytes.get(), loaded->length);
    // Taken from the bytes as read, before any change of line ends, because settle_doubts()
    // compares it with a hash of the source's own bytes.
    const std::uint64_t hash = content_hash(bytes);
    // The page shows the copy: with CR LF line ends, a text of its own.
    SourceText crlf_text;
    const char* page_text = loaded->bytes.get();
    std::string_view copy = bytes;
    // Declared outside the branch because copy becomes a view of it and is used until the copy is
    // written.
    std::string crlf_bytes;
    if (options_.crlf) {
        crlf_bytes = crlf_copy(bytes);
        copy = crlf_bytes;
        crlf_text = allocate_text(copy.size());
        if (!crlf_text) {
            result.failed = true;
            result.message = "Unable to open '" + shown(options_.source, step.path) + "'";
            return;
        }
        std::copy(copy.begin(), copy.end(), crlf_text.get());
        // The converter has no length to go by and stops at the first NUL, so the text must be
        // ended before it is converted.
        end_text(crlf_text.get(), copy.size());
        page_text = crlf_text.get();
    }
    const FileIdentity& from = loaded->identity;
    MadeSource made;
    // The copy's stamp is created in the course of this call, so without a site folder made.copy
    // stays empty. The copy comes before the page, and if it fails the page is not attempted.
    if (options_.site && out().write(
                             step.path, from, [copy](int fd) { return write_bytes(fd, copy); },
                             made.copy.emplace()) != OutputFailure::none) {
        result.failed = true;
        result.message = "Unable to write '" + shown(out_name(), step.path) + "'";
        return;
    }
    const std::string page = page_path(step.path);
    const std::string title = page_title(step.path);
    const OutputFailure failure = out().write(
        page, from,
        [&](int fd) {
            // convert() takes its input from these variables and not from arguments: it reads from
            // cursor up to the NUL and sets token_start itself.
            kv2html::text = page_text;
            kv2html::cursor = kv2html::text;
            kv2html::tabsize = options_.tabsize;
            kv2html::out = fd;
            convert(title);
            return !output_failed();
        },
        made.page);
    if (failure != OutputFailure::none) {
        result.failed = true;
        result.message = "Unable to write '" + shown(out_name(), page) + "'";
        return;
    }
    made.path = step.path;
    // This stamp was taken when the folder was listed, before the source was read. If the file
    // changed in between, the recorded stamp is the older one, and the next run can see the
    // difference.
    made.source = source_stamp;
    made.hash = hash;
    // Set last, so that a return on failure above leaves it empty and finish() does not touch the
    // source's entry.
    result.made = std::move(made);
}

void Run::work(std::size_t step) {
    // Needs no lock: next_ gives a step to one thread, and results_ is not resized while threads
    // run.
    Result& result = results_[step];
    // The plan has a step for each source found, in the same order.
    make(plan_.sources[step], facts_.sources[step].second, result);
    // The lock also makes the finished result visible to the calling thread, which reads it after
    // taking the step from reports_ under the same lock.
    const std::lock_guard held(lock_);
    result.done = true;
    reports_.push_back(step);
    finished_.notify_one();
}

Outcome Run::run_threads() {
    const auto worker = [this] {
        while (!stop_) {
            // The increment is atomic, so no two workers get the same place, and a value past the
            // end tells a worker to quit.
            const std::size_t at = next_++;
            if (at >= work_.size()) break;
            work(work_[at]);
        }
    };
    // No jobs counts as one, and there are no more threads than sources: 8 jobs and 3 sources give
    // 3 threads. With nothing to make, no thread starts and the loop below is passed over.
    const unsigned count =
        static_cast<unsigned>(std::min<std::size_t>(std::max(options_.jobs, 1u), work_.size()));
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < count; ++i) threads.emplace_back(worker);
    std::size_t told = 0;
    while (told < work_.size() && !(stop_ && next_ >= work_.size())) {
        std::vector<std::size_t> ready;
        {
            std::unique_lock held(lock_);
            // The time limit lets the loop ask for a stop about ten times a second even while a
            // long file is being converted and nothing is reported.
            finished_.wait_for(held, std::chrono::milliseconds(100),
                               [this] { return !reports_.empty(); });
            // Taking the whole list at once keeps the lock short: the observer is called without
            // it and does not hold up the workers.
            ready.swap(reports_);
        }
        for (const std::size_t step : ready) {
            ++told;
            const Result& result = results_[step];
            if (result.failed) observer_.failed(result.message);
            if (observer_.progress)
                observer_.progress(told, work_.size(), plan_.sources[step].path);
        }
        if (!stop_ && observer_.stop_requested && observer_.stop_requested()) {
            stop_ = true;
            next_ = work_.size();  // no thread takes more: each finishes the file it holds
            break;
        }
    }
    for (std::thread& thread : threads) thread.join();
    // Files finished after a stop was noticed are still in the list; their failures are told here,
    // without progress. After the join no lock is needed.
    for (const std::size_t step : reports_) {
        if (results_[step].failed) observer_.failed(results_[step].message);
    }
    return stop_ ? Outcome::stopped : Outcome::done;
}

// Puts what the threads made in the record, writes the index pages and removes what the
// site needs no longer.
void Run::finish(Record& record) {
    // The pointers lead into record.sources, so that vector must not grow or shrink until the loop
    // below is done; entries are erased further down.
    std::map<std::string, MadeSource*> entries;
    for (MadeSource& made : record.sources) entries.emplace(made.path, &made);
    for (std::size_t step = 0; step < plan_.sources.size(); ++step) {
        const SourceStep& planned = plan_.sources[step];
        if (planned.step == Step::leave_out) {
            ++counts_.failed;
            continue;
        }
        if (planned.step == Step::keep) {
            ++counts_.kept;
            continue;
        }
        // After a stop, a step no thread took has neither failed nor made set, and is counted
        // nowhere.
        const Result& result = results_[step];
        if (result.failed) ++counts_.failed;
        if (!result.made) continue;  // stays pending
        *entries.at(planned.path) = *result.made;
        ++counts_.made;
    }
    // A stopped run leaves indexes and old files alone, but the entries filled in above are still
    // stored by go().
    if (stop_) return;
    for (const IndexStep& step : plan_.indexes) {
        if (step.step != Step::make) continue;
        const std::string path = index_path(step.folder);
        Stamp written;
        const OutputFailure failure = out().write(
            path, FileIdentity{}, [&step](int fd) { return write_bytes(fd, step.page); }, written);
        if (failure != OutputFailure::none) {
            observer_.failed("Unable to write '" + shown(out_name(), path) + "'");
            ++counts_.failed;
            // The index's entry stays as it was before the write, without the new stamp.
            continue;
        }
        for (MadeIndex& made : record.indexes) {
            if (made.folder == step.folder) made = {step.folder, step.hash, written};
        }
    }
    std::vector<std::string> left;  // what could not be removed
    for (const std::string& path : plan_.remove) {
        if (out().remove(path)) {
            ++counts_.removed;
        } else {
            observer_.failed("Unable to remove '" + shown(out_name(), path) + "'");
            ++counts_.failed;
            // Remembered so that the entry naming the file is kept below; without it the site
            // would lose track of a file that is still there.
            left.push_back(path);
        }
    }
    // Follows the removals, since a folder may become empty through them.
    for (const std::string& folder : plan_.prune) out().remove_folder_if_empty(folder);
    if (plan_.remove_recipe_settings) out().remove(std::string(recipe_settings_name));
    // Entries kept only until their files were gone go now, unless a file stayed.
    const auto stays = [&left](const std::string& path) {
        return std::find(left.begin(), left.end(), path) != left.end();
    };
    std::erase_if(record.sources, [&](const MadeSource& made) {
        const bool planned =
            std::any_of(plan_.sources.begin(), plan_.sources.end(), [&](const SourceStep& step) {
                return step.path == made.path && step.step != Step::leave_out;
            });
        // An entry goes when no step uses it, its state is known and neither its copy nor its page
        // was left behind. If a.txt is gone from the source but its page could not be removed, the
        // entry stays.
        return !planned && !is_unknown(facts_, made.path) && !stays(made.path) &&
               !stays(page_path(made.path));
    });
    std::erase_if(record.indexes, [&](const MadeIndex& made) {
        const bool planned =
            std::any_of(plan_.indexes.begin(), plan_.indexes.end(), [&](const IndexStep& step) {
                return step.folder == made.folder && step.step != Step::leave_out;
            });
        const std::string path = index_path(made.folder);
        return !planned && !is_unknown(facts_, made.folder) && !stays(path);
    });
}

Outcome Run::go() {
    if (const std::optional<Outcome> outcome = open_folders()) return *outcome;
    if (const std::optional<Outcome> outcome = gather_facts()) return *outcome;
    plan_ = plan_run(facts_);
    // Must come before work_ is filled, as it turns doubtful steps into keep or make. It also runs
    // on a dry run, so that the preview shows settled steps.
    settle_doubts();
    for (std::size_t step = 0; step < plan_.sources.size(); ++step) {
        if (plan_.sources[step].step == Step::make) work_.push_back(step);
    }
    results_.resize(plan_.sources.size());
    tell_plan();
    bool failed = !facts_.unknown.empty() ||
                  std::any_of(plan_.sources.begin(), plan_.sources.end(),
                              [](const SourceStep& step) { return step.step == Step::leave_out; });
    if (options_.dry_run || !has_work()) {
        // finish() does this counting on a full run, but it is not reached from here.
        for (const SourceStep& step : plan_.sources) {
            if (step.step == Step::keep) ++counts_.kept;
            if (step.step == Step::leave_out) ++counts_.failed;
        }
        return failed ? Outcome::failed : Outcome::done;
    }
    // Whatever the run is about to make or remove is the site's from now on, in case it
    // stops half way.
    Record record = record_during(facts_, plan_);
    // If this fails, no page has been touched yet, so the run can simply end.
    if (!write_record(record)) return Outcome::unusable;
    const Outcome threads = run_threads();
    finish(record);
    failed = failed || counts_.failed > 0;
    // Also done after a stop, so that files finished by then are not pending in the record.
    if (!write_record(record)) failed = true;
    // A stop takes precedence over failures, which the observer has been told of and counts hold.
    if (threads == Outcome::stopped) return Outcome::stopped;
    return failed ? Outcome::failed : Outcome::done;
}

}  // namespace

Outcome build_site(const Options& options, const Observer& observer, Counts& counts) {
    Run run(options, observer, counts);
    return run.go();
}

}  // namespace kv2html::site
