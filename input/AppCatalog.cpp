/*
 * Keeps a list of installed desktop applications and a small icon cache, filling both from
 * detached worker threads. Requests enter through installedApps, record or iconPNG; record waits
 * on installedApps, and iconPNG waits on record. Workers get copies of what they need and hand
 * results to finishScan or finishIcon through post_, so the maps, queues and waiter lists are
 * touched on the loop thread alone and need no lock. Scan IDs and icon generations tell a late
 * result from a current one: a late one is not stored, but its waiters are still answered.
 */
#include "input/AppCatalog.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <thread>
#include <unordered_map>

#include "platform/desktop/IconRenderer.h"
#include "platform/desktop/IconTheme.h"
#include "protocol/KivValueRules.h"

namespace kiv {

// The collator stays null when ICU can supply one neither for the user's locale nor for the root
// locale; sortsBefore then compares the names as bytes.
struct AppCatalog::Collation {
  std::unique_ptr<icu::Collator> collator;
};

namespace {

constexpr double kFreshness = 30.0;
constexpr int kIconSize = 64;
constexpr std::size_t kMaxIcons = 64;
constexpr std::size_t kMaxIconBytes = 65'536;

// Cuts the encoding and modifier off a POSIX locale name, since ICU is given only language and
// region: "de_DE.UTF-8" becomes "de_DE". "C.UTF-8" becomes "C", which like an empty name gives the
// root locale.
icu::Locale icuLocale(const std::string& locale) {
  std::string name = locale.substr(0, locale.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return icu::Locale::getRoot();
  return icu::Locale(name.c_str());
}

std::string lowercase(std::string text) {
  // The cast to unsigned char is needed: std::tolower is undefined for negative values other than
  // EOF, which UTF-8 bytes become where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The worker runs at the lowest ordinary priority: the scan is background work.
void lowerThreadPriority() {
  // Linux keeps the nice value per thread, so passing the thread ID slows this worker and not the
  // loop thread. A failure only leaves the worker at its usual priority.
  [[maybe_unused]] int ignored =
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
}

}  // namespace

std::shared_ptr<AppCatalog> AppCatalog::make(DesktopEnvironment environment,
                                             RunningApplications runningApplications, Post post,
                                             std::function<double()> uptime) {
  return std::make_shared<AppCatalog>(Key{}, std::move(environment), std::move(runningApplications),
                                      std::move(post), std::move(uptime));
}

AppCatalog::AppCatalog(Key, DesktopEnvironment environment, RunningApplications runningApplications,
                       Post post, std::function<double()> uptime)
    : environment_(std::move(environment)),
      runningApplications_(std::move(runningApplications)),
      post_(std::move(post)),
      uptime_(std::move(uptime)),
      scanID_(Uuid::random()),
      iconGeneration_(Uuid::random()),
      collation_(std::make_unique<Collation>()) {
  UErrorCode status = U_ZERO_ERROR;
  collation_->collator.reset(icu::Collator::createInstance(icuLocale(environment_.locale), status));
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    collation_->collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
  }
  if (collation_->collator) {
    status = U_ZERO_ERROR;
    // A refused attribute is ignored: names then still sort by locale, just without comparing
    // numbers by value.
    collation_->collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  }
}

AppCatalog::~AppCatalog() {
  // The detached worker may outlive the catalog. It shares ownership of the flag, so it can still
  // read it, stop early, and later find the weak pointer expired.
  if (scan_) scan_->cancelled->store(true);
}

void AppCatalog::installedApps(std::function<void()> done) {
  double now = uptime_();
  // A scan that finished at uptime 100 sets expiresAt_ to 130: a call at 129.9 is answered here,
  // while one at exactly 130 scans again.
  if (now < expiresAt_) {
    if (done) done();
    return;
  }
  if (!scan_) startScan();
  // Adding the waiter after the worker has started is no race, as the result reaches finishScan on
  // the loop thread, after this call has returned. An empty callback may be stored; finishScan
  // skips it.
  scan_->waiters.push_back(std::move(done));
}

void AppCatalog::startScan() {
  std::vector<RunningApplication> running;
  // Asked here, before the thread starts, because this callback belongs to the loop thread; the
  // worker gets the finished list.
  if (runningApplications_) running = runningApplications_();
  scanID_ = Uuid::random();
  scan_ = std::make_shared<Scan>();
  scan_->id = scanID_;
  scan_->cancelled = std::make_shared<std::atomic<bool>>(false);

  std::weak_ptr<AppCatalog> weak = weak_from_this();
  // The worker's result carries the Scan itself, so its waiters stay reachable even after
  // invalidate has dropped scan_.
  std::shared_ptr<Scan> scan = scan_;
  std::thread([environment = environment_, running = std::move(running), limits = limits,
               cancelled = scan_->cancelled, post = post_, weak, scan]() mutable {
    lowerThreadPriority();
    auto result = AppCatalog::scan(
        environment, running, [&cancelled] { return cancelled->load(); }, limits);
    if (!post) return;
    post([weak, scan, result = std::move(result)]() mutable {
      if (auto self = weak.lock()) self->finishScan(scan, std::move(result));
    });
  }).detach();
}

void AppCatalog::finishScan(const std::shared_ptr<Scan>& scan,
                            std::vector<InstalledAppRecord> result) {
  // A waiter may release the owner's last reference to the catalog; this one keeps the object
  // alive until the loop below is done.
  auto keepAlive = shared_from_this();
  if (scan->id == scanID_ && !scan->cancelled->load()) {
    std::map<std::string, InstalledAppRecord> records;
    for (auto& record : result) {
      // The ID is copied out first because the record that holds it is moved in the same call. For
      // a repeated ID try_emplace keeps the earlier record.
      std::string id = record.app.bundleID;
      records.try_emplace(std::move(id), std::move(record));
    }
    replaceRecords(std::move(records), true);
    expiresAt_ = uptime_() + kFreshness;
    scanID_ = Uuid::random();
  }
  // After invalidate, scan_ may already be a newer scan, which must stay. Clearing it before the
  // waiters run also matters: a waiter that calls installedApps must not join a scan that has
  // already ended.
  if (scan_ == scan) scan_.reset();
  // Every caller that waited for this scan goes on, whether or not it was stored.
  auto waiters = std::move(scan->waiters);
  scan->waiters.clear();
  for (auto& waiter : waiters) {
    if (waiter) waiter();
  }
}

void AppCatalog::replaceRecords(std::map<std::string, InstalledAppRecord> records,
                                bool keepUnchangedIcons) {
  // The records go in first, since the check below compares each cached icon with the new record.
  records_ = std::move(records);
  // A rescan keeps what it would draw again the same way: the same entry file
  // and Icon value, and the same image file (at most 64 stat calls).
  auto unchanged = [&](const std::string& id) {
    if (!keepUnchangedIcons) return false;
    const auto icon = icons_.find(id);
    const auto record = records_.find(id);
    // An image that can no longer be read gives an absent stamp, which never equals the stored
    // one, so its icon is dropped.
    return icon != icons_.end() && record != records_.end() &&
           record->second.path == icon->second.entryPath &&
           record->second.entry.icon == icon->second.iconName &&
           stampOf(icon->second.file) == icon->second.stamp;
  };
  std::deque<std::string> kept;
  // icons_ and iconOrder_ must hold the same identifiers, so each one is either kept in both, in
  // its old order, or removed from both.
  for (const auto& id : iconOrder_) {
    if (unchanged(id)) {
      kept.push_back(id);
    } else {
      icons_.erase(id);
    }
  }
  iconOrder_ = std::move(kept);
}

void AppCatalog::iconPNG(std::string bundleID, std::function<void(std::optional<Bytes>)> done) {
  std::weak_ptr<AppCatalog> weak = weak_from_this();
  record(bundleID,
         [weak, bundleID, done = std::move(done)](std::optional<InstalledAppRecord> record) {
           auto self = weak.lock();
           if (!self || !done) return;
           if (!record) {
             done(std::nullopt);
             return;
           }
           if (auto cached = self->icons_.find(bundleID); cached != self->icons_.end()) {
             if (cached->second.entryPath == record->path &&
                 cached->second.iconName == record->entry.icon) {
               done(cached->second.png);
               return;
             }
             // The entry names another icon now: draw that one.
             self->icons_.erase(cached);
             std::erase(self->iconOrder_, bundleID);
           }
           self->queueIcon(*record, done);
         });
}

void AppCatalog::queueIcon(const InstalledAppRecord& record,
                           std::function<void(std::optional<Bytes>)> done) {
  // An entry without an Icon value is answered at once and takes no place in the queue.
  if (record.entry.icon.empty()) {
    done(std::nullopt);
    return;
  }
  // A request for an icon already on its way waits for the same drawing.
  for (auto& job : iconJobs_) {
    // The search includes the job now being drawn. A job from before an invalidate has another
    // generation and is not joined, because its picture would not be cached.
    if (job.bundleID == record.app.bundleID && job.generation == iconGeneration_ &&
        job.entryPath == record.path && job.iconName == record.entry.icon) {
      job.waiters.push_back(std::move(done));
      return;
    }
  }
  iconJobs_.push_back(
      {record.app.bundleID, record.path, record.entry.icon, iconGeneration_, {std::move(done)}});
  startNextIcon();
}

void AppCatalog::startNextIcon() {
  // One worker at a time. Its job stays at the front of iconJobs_ until finishIcon removes it, and
  // new jobs go only to the back, so the front is the job a result belongs to.
  if (drawing_ || iconJobs_.empty()) return;
  drawing_ = true;
  std::weak_ptr<AppCatalog> weak = weak_from_this();
  std::thread([environment = environment_, icon = iconJobs_.front().iconName, render = renderIcon,
               post = post_, weak] {
    lowerThreadPriority();
    Drawn drawn;
    if (auto file = findIconFile(icon, kIconSize, environment)) {
      // Stamped before drawing: a file changed meanwhile is drawn again later.
      drawn.stamp = stampOf(*file);
      if (drawn.stamp && render) drawn.png = render(*file);
      drawn.file = std::move(*file);
    }
    if (!post) return;
    post([weak, drawn = std::move(drawn)]() mutable {
      if (auto self = weak.lock()) self->finishIcon(std::move(drawn));
    });
  }).detach();
}

void AppCatalog::finishIcon(Drawn drawn) {
  auto keepAlive = shared_from_this();
  drawing_ = false;
  if (iconJobs_.empty()) return;
  // The job leaves the queue before any callback runs, so a request made from a waiter cannot join
  // a drawing that is already finished.
  IconJob job = std::move(iconJobs_.front());
  iconJobs_.pop_front();
  // Kept only while it still belongs to the catalog's record of the application.
  const auto current = records_.find(job.bundleID);
  // The application may have been rescanned, changed or forgotten during the drawing. The last
  // condition keeps an identifier from entering iconOrder_ twice, which would upset the eviction
  // below.
  if (drawn.png && drawn.stamp && job.generation == iconGeneration_ && current != records_.end() &&
      current->second.path == job.entryPath && current->second.entry.icon == job.iconName &&
      !icons_.contains(job.bundleID)) {
    if (iconOrder_.size() >= kMaxIcons) {
      icons_.erase(iconOrder_.front());
      iconOrder_.pop_front();
    }
    icons_[job.bundleID] = {*drawn.png, job.entryPath, job.iconName, drawn.file, *drawn.stamp};
    iconOrder_.push_back(job.bundleID);
  }
  // The next drawing starts before the waiters run, so a slow waiter does not hold up the queue.
  // Waiters get the picture even when it was not cached, or nothing if drawing failed.
  startNextIcon();
  for (auto& waiter : job.waiters) {
    if (waiter) waiter(drawn.png);
  }
}

std::optional<AppCatalog::FileStamp> AppCatalog::stampOf(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so the stamp describes the image itself, and a link pointed at
  // another file changes it.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.modifiedNanoseconds =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  stamp.changedNanoseconds =
      static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  return stamp;
}

std::optional<Bytes> AppCatalog::renderIconPNG(const std::string& imagePath) {
  auto png = renderIconFile(imagePath, kIconSize);
  if (!png) return std::nullopt;
  return acceptIconPNG(std::move(*png));
}

std::optional<Bytes> AppCatalog::acceptIconPNG(std::vector<std::uint8_t> png) {
  // An exception while reading the header counts as a refusal, the same as a wrong size.
  try {
    auto size = pngDimensions(png, kMaxIconBytes);
    if (size.width != kIconSize || size.height != kIconSize) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return Bytes(std::move(png));
}

void AppCatalog::record(std::string bundleID,
                        std::function<void(std::optional<InstalledAppRecord>)> done) {
  // An invalid identifier is answered without starting or awaiting a scan.
  if (!isValidBundleID(bundleID)) {
    if (done) done(std::nullopt);
    return;
  }
  std::weak_ptr<AppCatalog> weak = weak_from_this();
  installedApps([weak, bundleID = std::move(bundleID), done = std::move(done)] {
    auto self = weak.lock();
    if (!self || !done) return;
    auto cached = self->records_.find(bundleID);
    if (cached == self->records_.end()) {
      done(std::nullopt);
      return;
    }
    // The cache supplies only the path; the answer comes from the file as it is now. The path is
    // compared as well, because it may have come to resolve to a different file.
    auto fresh = readAppBundle(cached->second.path, bundleID, self->environment_);
    if (!fresh || fresh->app.bundleID != bundleID || fresh->path != cached->second.path) {
      done(std::nullopt);
      return;
    }
    done(std::move(fresh));
  });
}

void AppCatalog::invalidate() {
  scanID_ = Uuid::random();
  if (scan_) {
    // The flag stops the worker early, and together with the new scanID_ it keeps finishScan from
    // storing the result. Waiters are not lost: the worker still holds the Scan.
    scan_->cancelled->store(true);
    scan_.reset();
  }
  replaceRecords({}, false);
  // Queued icon jobs are left in place: they are still drawn and answered, but the old generation
  // keeps them out of the cache.
  iconGeneration_ = Uuid::random();
  expiresAt_ = 0;
}

bool AppCatalog::sortsBefore(const KivInstalledApp& a, const KivInstalledApp& b) const {
  int order = 0;
  if (collation_->collator) {
    UErrorCode status = U_ZERO_ERROR;
    order = collation_->collator->compare(icu::UnicodeString::fromUTF8(a.name),
                                          icu::UnicodeString::fromUTF8(b.name), status);
    if (U_FAILURE(status)) order = a.name.compare(b.name);
  } else {
    order = a.name.compare(b.name);
  }
  if (order != 0) return order < 0;
  // The tie-break gives applications with the same name a fixed order instead of one that depends
  // on the input.
  return a.bundleID < b.bundleID;
}

std::optional<InstalledAppRecord> AppCatalog::readAppBundle(const std::string& path,
                                                            const std::string& id,
                                                            const DesktopEnvironment& environment) {
  if (!isValidBundleID(id)) return std::nullopt;
  auto entry = readDesktopApplication(path, id, environment);
  if (!entry) return std::nullopt;
  try {
    validateInstalledApp(entry->id, entry->name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  InstalledAppRecord record;
  record.app = {entry->id, entry->name};
  // The path and names are copied before the entry is moved into the record; afterwards they could
  // no longer be read from it.
  record.path = entry->path;
  record.entry = std::move(*entry);
  return record;
}

std::vector<InstalledAppRecord> AppCatalog::scan(const DesktopEnvironment& environment,
                                                 const std::vector<RunningApplication>& running,
                                                 const std::function<bool()>& cancelled,
                                                 const Limits& limits) {
  auto isCancelled = [&] { return cancelled && cancelled(); };
  DesktopWalk walk = walkDesktopEntries(environment.applicationDirs(), limits.walk, cancelled);
  if (isCancelled()) return {};

  std::vector<InstalledAppRecord> found;
  std::unordered_map<std::string, std::size_t> byID, byWMClass;
  for (const auto& file : walk.entries) {
    if (isCancelled()) return {};
    auto record = readAppBundle(file.path, file.id, environment);
    if (!record) continue;
    // found.size() is the index the record is about to get, so this must come before push_back.
    // emplace keeps the first entry for an ID or window class, so earlier folders win.
    byID.emplace(record->app.bundleID, found.size());
    if (!record->entry.startupWMClass.empty()) {
      byWMClass.emplace(record->entry.startupWMClass, found.size());
    }
    found.push_back(std::move(*record));
  }

  std::vector<InstalledAppRecord> result;
  std::vector<bool> taken(found.size(), false);
  auto add = [&](std::size_t index) {
    // Several windows can match one entry, which is then listed once. With A, B and C found and C
    // running, the result is C, A, B.
    if (taken[index] || result.size() >= limits.maxRecords) return;
    taken[index] = true;
    result.push_back(found[index]);
  };
  // The surest match comes first: the application ID, then a declared StartupWMClass, and last the
  // window's class or instance used as a file name. For class "Firefox", "Firefox.desktop" is
  // tried before "firefox.desktop".
  auto matchRunning = [&](const RunningApplication& app) -> std::optional<std::size_t> {
    auto byName = [&](const std::string& name) -> std::optional<std::size_t> {
      if (name.empty()) return std::nullopt;
      if (auto it = byID.find(name + ".desktop"); it != byID.end()) return it->second;
      return std::nullopt;
    };
    if (auto index = byName(app.applicationID)) return index;
    for (const auto* wmName : {&app.wmClass, &app.wmInstance}) {
      if (wmName->empty()) continue;
      if (auto it = byWMClass.find(*wmName); it != byWMClass.end()) return it->second;
    }
    for (const auto& name :
         {app.wmClass, lowercase(app.wmClass), app.wmInstance, lowercase(app.wmInstance)}) {
      if (auto index = byName(name)) return index;
    }
    return std::nullopt;
  };
  std::size_t runningCount = std::min(running.size(), limits.maxRunning);
  for (std::size_t i = 0; i < runningCount; ++i) {
    if (isCancelled()) return {};
    if (auto index = matchRunning(running[i])) add(*index);
  }
  // Entries already added for a running application are skipped by add, and so is everything past
  // maxRecords.
  for (std::size_t i = 0; i < found.size(); ++i) add(i);
  return result;
}

}  // namespace kiv
