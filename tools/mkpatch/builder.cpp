/*
 * Builds one patch archive. It scans both trees and takes make_plan's steps, then adds every
 * folder and delete item in plan order. Next it reads and encodes the file-writing steps on an
 * EncoderPool and adds their items to the zip strictly in plan order. Last it finishes the central
 * directory, signed when a key is set, and commits the temporary file. The pool's workers and the
 * calling thread share one mutex and condition variable. The caller must take results as 0, 1, 2,
 * ..., because workers may only start a job inside a window that moves forward as results are
 * taken. Cancellation is checked by the workers before each job and by the caller after every
 * step.
 */
#include "builder.hpp"

#include "bsdiff.hpp"
#include "codec.hpp"
#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/file_handle.hpp"
#include "patch/item_hash.hpp"
#include "tool_text.hpp"
#include "zip_writer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace mkpatch {

namespace fs = std::filesystem;

namespace {

// A null cancel pointer means the build cannot be cancelled. The relaxed load only has to see the
// flag eventually; no other data is published through it.
bool cancelled(const Options& options) {
  return options.cancel && options.cancel->load(std::memory_order_relaxed);
}

// Reads the whole file into memory, sized by fstat on the same open handle.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  boost::system::error_code ec;
  common::FileHandle file =
      common::open_file(path, common::access_read, common::Disposition::open_existing, ec);
  struct stat st {};
  // fstat runs only when the open succeeded; a failed open has already set ec.
  if (file && ::fstat(file.get(), &st) != 0) ec = common::system_error_code(errno, path);
  if (ec) {
    throw std::runtime_error("cannot read " + path.string() + ": " + tool_text::message(ec));
  }
  // Files at or above kMaxArchiveSize are refused before the buffer is allocated.
  if (static_cast<std::uint64_t>(st.st_size) >= kMaxArchiveSize) {
    throw std::runtime_error("file too large for a patch (2 GiB or more): " + path.string());
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
  // A false result with no error code means the file ended before st_size bytes, that is, it
  // shrank after fstat.
  if (!file.read_exactly(data.data(), data.size(), ec)) {
    throw std::runtime_error("cannot read " + path.string() + ": " +
                             (ec ? tool_text::message(ec) : "file changed while read"));
  }
  return data;
}

// std::map::operator[] creates a kind's zeroed totals the first time that kind is counted; the
// overall item count grows with every call.
void count(Summary& summary, const std::string& kind, std::uint64_t stored, std::uint64_t file) {
  KindStats& k = summary.kinds[kind];
  ++k.items;
  k.stored_bytes += stored;
  k.file_bytes += file;
  ++summary.items;
}

// Summary kinds for the steps that write no file data. write_file yields an empty string, but
// build_patch never asks for it, because file items take their kind from encode_file.
std::string summary_kind(Action action) {
  switch (action) {
    case Action::delete_file:
      return ".delete";
    case Action::delete_folder:
      return "\\.delete";
    case Action::make_folder:
      return "name/";
    case Action::write_file:
      break;
  }
  return {};
}

// The items of write steps, produced by a pool of workers in any order and taken by the
// archive writer in plan order. At most `window` results wait, which bounds the memory held.
class EncoderPool {
 public:
  // Starts min(threads, jobs) workers, at least one, and a window twice that size. Example: 4
  // threads and 100 jobs give 4 workers, and job k may start only while k < taken_ + 8. With no
  // jobs the single worker returns at once. errors_ is sized from jobs_ in its member initializer,
  // which works because jobs_ is declared before it.
  EncoderPool(const std::vector<const Step*>& jobs, const Options& options)
      : jobs_(jobs), options_(options), results_(jobs.size()) {
    unsigned n = std::max(1u, std::min<unsigned>(options.threads, jobs.size()));
    window_ = 2 * static_cast<std::size_t>(n);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  // stop_ releases workers waiting for the window. A worker in the middle of encoding finishes its
  // current job, then returns at its next wait. Joining here keeps the threads from outliving the
  // jobs_ and options_ references, including when take throws.
  ~EncoderPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Waits for job k's result (k = 0, 1, 2, ... in order) and hands it over. Rethrows the
  // job's failure.
  Encoded take(std::size_t k) {
    std::unique_lock lock(mutex_);
    // Woken by every notify; returns only once a worker has stored either the result or the error
    // for k.
    changed_.wait(lock, [&] { return results_[k].has_value() || errors_[k]; });
    if (errors_[k]) std::rethrow_exception(errors_[k]);
    Encoded e = std::move(*results_[k]);
    // Resetting the slot frees the moved-from storage. Raising taken_ moves the window forward,
    // and the notify wakes workers blocked on it.
    results_[k].reset();
    taken_ = k + 1;
    changed_.notify_all();
    return e;
  }

 private:
  void work() {
    for (;;) {
      std::size_t k;
      {
        std::unique_lock lock(mutex_);
        // A worker wakes to exit (stop, or every job already handed out) or when the next job
        // index falls inside the window.
        changed_.wait(lock,
                      [&] { return stop_ || next_ >= jobs_.size() || next_ < taken_ + window_; });
        if (stop_ || next_ >= jobs_.size()) return;
        // Indices are handed out in increasing order under the lock, so each job is encoded by
        // exactly one worker.
        k = next_++;
        // A cancelled job reads no files; take rethrows "cancelled" for it. The worker keeps
        // claiming jobs, marking each of them the same way.
        if (cancelled(options_)) {
          errors_[k] = std::make_exception_ptr(std::runtime_error("cancelled"));
          changed_.notify_all();
          continue;
        }
      }
      // Encoding runs outside the lock, so workers proceed in parallel.
      std::optional<Encoded> result;
      std::exception_ptr error;
      try {
        const Step& step = *jobs_[k];
        std::vector<std::uint8_t> new_data = read_file(options_.new_dir / step.path);
        std::vector<std::uint8_t> old_data;
        // The old file is read only when the plan says the old tree has this path.
        if (step.old_file) old_data = read_file(options_.old_dir / step.path);
        result = encode_file(std::move(old_data), step.old_file, new_data, options_);
      } catch (const std::bad_alloc&) {
        error = std::make_exception_ptr(
            std::runtime_error("out of memory while encoding " + jobs_[k]->path));
      } catch (const std::exception& e) {
        error = std::make_exception_ptr(std::runtime_error(jobs_[k]->path + ": " + e.what()));
      }
      {
        std::lock_guard lock(mutex_);
        if (error) {
          errors_[k] = error;
        } else {
          results_[k] = std::move(result);
        }
      }
      // Notified after the lock is released; this wakes take and any worker waiting on the window.
      changed_.notify_all();
    }
  }

  // Both are references: the vector and the options must stay alive until the pool is destroyed.
  const std::vector<const Step*>& jobs_;
  const Options& options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Slot k holds job k's item from the time its worker finishes until take moves it out.
  std::vector<std::optional<Encoded>> results_;
  std::vector<std::exception_ptr> errors_ = std::vector<std::exception_ptr>(jobs_.size());
  // Index of the next job to hand to a worker.
  std::size_t next_ = 0;
  // Count of results taken so far; the window starts here.
  std::size_t taken_ = 0;
  // Replaced in the constructor by twice the worker count.
  std::size_t window_ = 2;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

namespace {

trust::Sha256Digest sha256(std::span<const std::uint8_t> data) {
  trust::Sha256 hash;
  hash.update(data.data(), data.size());
  return hash.finish();
}

// The item hash field of an entry (patch/item_hash.hpp).
std::vector<std::uint8_t> hash_field(const Encoded& item) {
  std::vector<std::uint8_t> out;
  if (!item.new_hash) return out;
  const std::size_t size = item.old_hash ? 64 : 32;
  out = {static_cast<std::uint8_t>(patch::kItemHashField & 0xff),
         static_cast<std::uint8_t>(patch::kItemHashField >> 8), static_cast<std::uint8_t>(size), 0};
  out.insert(out.end(), item.new_hash->begin(), item.new_hash->end());
  if (item.old_hash) out.insert(out.end(), item.old_hash->begin(), item.old_hash->end());
  return out;
}

}  // namespace

// std::equal with four iterators also compares lengths. An identical file returns at once, before
// any hashing or encoding.
Encoded encode_file(std::vector<std::uint8_t> old_data, bool has_old,
                    std::span<const std::uint8_t> new_data, const Options& options) {
  Encoded out;
  std::optional<std::vector<std::uint8_t>> diff;
  if (has_old) {
    if (std::equal(old_data.begin(), old_data.end(), new_data.begin(), new_data.end())) {
      out.unchanged = true;
      return out;
    }
  }
  std::optional<trust::Sha256Digest> old_hash;
  // Hashes are taken while old_data still holds the old file, before it is released below.
  if (options.sign_key) {
    out.new_hash = sha256(new_data);
    if (has_old) old_hash = sha256(old_data);
  }
  if (has_old) {
    // No diff is made when either side is empty.
    if (!old_data.empty() && !new_data.empty()) diff = make_bsdiff_crc2(old_data, new_data);
    // Assigning an empty vector frees the old file before whole-file compression starts.
    old_data = {};
  }
  // Whole-file compression stops as soon as it cannot beat the diff or the raw bytes.
  const std::size_t limit = std::min(diff ? diff->size() : SIZE_MAX, new_data.size());
  // Example: a 1000-byte new file with a 300-byte diff gives limit 300, so the encoder returns
  // nullopt unless it gets below 300. An empty new file gives limit 0, both encoders return
  // nullopt, and the item becomes an empty "raw".
  std::optional<std::vector<std::uint8_t>> whole =
      options.bz2 ? encode_bz2(new_data, limit) : encode_lzma2_p(new_data, options.level, limit);
  if (whole) {
    out.kind = options.bz2 ? "bz2" : "lzma2_p";
    out.data = std::move(*whole);
  } else if (diff && diff->size() < new_data.size()) {
    out.kind = "bsdiff_crc2";
    out.data = std::move(*diff);
    // Only diff items record the old file's hash; whole and raw items carry just the new one.
    out.old_hash = old_hash;
  } else {
    out.kind = "raw";
    out.data.assign(new_data.begin(), new_data.end());
  }
  return out;
}

namespace {

// True when path is root or lies below it (both made absolute, symbolic links resolved).
bool is_inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  // Compares whole path elements, not characters. Root /a/b against /a/bc/x stops at "bc" != "b"
  // and gives false.
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // the empty element after a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

Summary build_patch(const Options& options, const std::function<void(const Progress&)>& progress) {
  // An output inside either tree would be created inside a folder the build is scanning and
  // describing.
  for (const fs::path& dir : {options.old_dir, options.new_dir}) {
    if (is_inside(options.output, dir)) {
      throw std::runtime_error("the archive must not be written inside " + dir.string() +
                               ": it would become part of the trees it describes");
    }
  }
  const Tree old_tree = scan_tree(options.old_dir);
  const Tree new_tree = scan_tree(options.new_dir);
  const std::vector<Step> steps = make_plan(old_tree, new_tree);

  Progress state;
  state.steps_total = steps.size();
  std::vector<const Step*> jobs;
  // Only file-writing steps become jobs. bytes_total sums their sizes, so progress is weighted by
  // file size.
  for (const Step& step : steps) {
    if (step.action == Action::write_file) {
      jobs.push_back(&step);
      state.bytes_total += step.size;
    }
  }

  common::AtomicFile file;
  boost::system::error_code ec;
  if (!file.open(options.output, ec)) {
    throw std::runtime_error("cannot create " + options.output.string() + ": " +
                             tool_text::message(ec));
  }
  // A failed write throws out of zip.add or zip.finish. The AtomicFile is then never committed.
  ZipWriter zip([&](const std::uint8_t* data, std::size_t n) {
    boost::system::error_code wec;
    if (!file.handle().write_all(data, n, wec)) {
      throw std::runtime_error("cannot write " + options.output.string() + ": " +
                               (wec ? tool_text::message(wec) : "no progress"));
    }
  });

  Summary summary;
  // Called after every step. A cancel seen here throws; if the pool is live, its destructor joins
  // the workers during unwinding.
  auto advance = [&](std::uint64_t bytes) {
    if (cancelled(options)) throw std::runtime_error("cancelled");
    ++state.steps_done;
    state.bytes_done += bytes;
    if (progress) progress(state);
  };

  // Folder and delete items carry no data and go in first, in plan order.
  for (const Step& step : steps) {
    if (step.action == Action::write_file) continue;
    zip.add(item_name(step), {});
    count(summary, summary_kind(step.action), 0, 0);
    advance(0);
  }

  {
    // The block makes the pool's threads join before the directory is finished.
    EncoderPool pool(jobs, options);
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      Encoded item = pool.take(k);
      // An unchanged file adds no item but still advances progress by its size.
      if (item.unchanged) {
        ++summary.unchanged_files;
      } else {
        // Items enter the zip in job order, whatever order the workers finish in, so the archive
        // bytes do not depend on the thread count.
        zip.add(item_name(*jobs[k], item.kind), item.data, hash_field(item));
        count(summary, item.kind, item.data.size(), jobs[k]->size);
      }
      advance(jobs[k]->size);
    }
  }

  if (options.sign_key) {
    // The callback receives the finished central directory bytes and signs their BLAKE2b-512
    // digest with the trusted comment "sequence:N". The signature file text it returns goes back
    // to finish.
    zip.finish([&](std::span<const std::uint8_t> directory) {
      const trust::Signature signature = trust::sign(
          *options.sign_key, trust::blake2b512(directory.data(), directory.size()),
          "sequence:" + std::to_string(options.sequence),
          "signature from mkpatch secret key " + trust::key_id_text(options.sign_key->id));
      return trust::signature_file(signature);
    });
  } else {
    zip.finish();
  }
  summary.archive_bytes = zip.size();
  // Until commit the archive exists only under its temporary name.
  if (!file.commit(ec)) {
    throw std::runtime_error("cannot write " + options.output.string() + ": " +
                             tool_text::message(ec));
  }
  return summary;
}

}  // namespace mkpatch
