/*
 * Keeps a list of installed desktop applications, and a small cache of their icons, for callers
 * that must not wait on the disk scan. A stale list makes installedApps start one background scan,
 * which later callers join; the worker uses only copies, and its result comes back through the
 * post function to finishScan, which stores it and runs the waiters. Lookups of a record or an
 * icon go through that same path first, so they may answer inside the call or later. A scan
 * identifier ties each result to the state that asked for it, so a result overtaken by invalidate
 * is not stored.
 */
#include "input/MacAppCatalog.h"

#include <sys/resource.h>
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

struct MacAppCatalog::Collation {
  // Stays null when ICU can give neither the locale's collator nor the root one; sortsBefore then
  // compares bytes.
  std::unique_ptr<icu::Collator> collator;
};

namespace {

// Seconds on the clock passed in as uptime, counted from the moment a scan's result is stored.
constexpr double kFreshness = 30.0;
constexpr int kIconSize = 64;
constexpr std::size_t kMaxIcons = 64;
constexpr std::size_t kMaxIconBytes = 65'536;

// Cuts the encoding and modifier off a POSIX locale name, which ICU does not need: "de_DE.UTF-8"
// becomes "de_DE", and "C.UTF-8" becomes "C", which maps to the root locale.
icu::Locale icuLocale(const std::string& locale) {
  std::string name = locale.substr(0, locale.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return icu::Locale::getRoot();
  return icu::Locale(name.c_str());
}

std::string lowercase(std::string text) {
  // The cast matters: tolower is undefined for a negative char, which a byte of a UTF-8 name can
  // be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The worker runs at the lowest ordinary priority: the scan is background work.
void lowerThreadPriority() {
  // On Linux a thread id given to PRIO_PROCESS changes the niceness of that thread alone, so the
  // rest of the program keeps its priority. A failure is ignored, as the scan then merely runs at
  // normal priority.
  [[maybe_unused]] int ignored =
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
}

}  // namespace

std::shared_ptr<MacAppCatalog> MacAppCatalog::make(DesktopEnvironment environment,
                                                   RunningApplications runningApplications,
                                                   Post post, std::function<double()> uptime) {
  // The catalog must be owned by a shared_ptr, since its methods call weak_from_this and
  // shared_from_this.
  return std::make_shared<MacAppCatalog>(Key{}, std::move(environment),
                                         std::move(runningApplications), std::move(post),
                                         std::move(uptime));
}

MacAppCatalog::MacAppCatalog(Key, DesktopEnvironment environment,
                             RunningApplications runningApplications, Post post,
                             std::function<double()> uptime)
    : environment_(std::move(environment)),
      runningApplications_(std::move(runningApplications)),
      post_(std::move(post)),
      uptime_(std::move(uptime)),
      scanID_(Uuid::random()),
      collation_(std::make_unique<Collation>()) {
  UErrorCode status = U_ZERO_ERROR;
  collation_->collator.reset(icu::Collator::createInstance(icuLocale(environment_.locale), status));
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    collation_->collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
  }
  if (collation_->collator) {
    status = U_ZERO_ERROR;
    // Runs of digits compare by value, so "App 2" sorts before "App 10".
    collation_->collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  }
}

MacAppCatalog::~MacAppCatalog() {
  // The detached worker may outlive the catalog. The flag lets it stop early, and its posted
  // result finds the weak pointer expired, so callers still waiting are never called.
  if (scan_) scan_->cancelled->store(true);
}

void MacAppCatalog::installedApps(std::function<void()> done) {
  double now = uptime_();
  // Fresh records are answered inside the call, so a caller must be ready for done to run before
  // this returns.
  if (now < expiresAt_) {
    if (done) done();
    return;
  }
  if (!scan_) startScan();
  scan_->waiters.push_back(std::move(done));
}

void MacAppCatalog::startScan() {
  std::vector<RunningApplication> running;
  // Asked for here, on the caller's thread, so that the worker receives a plain list and never
  // calls into the owner's function.
  if (runningApplications_) running = runningApplications_();
  scanID_ = Uuid::random();
  scan_ = std::make_shared<Scan>();
  scan_->id = scanID_;
  scan_->cancelled = std::make_shared<std::atomic<bool>>(false);

  std::weak_ptr<MacAppCatalog> weak = weak_from_this();
  std::shared_ptr<Scan> scan = scan_;
  // Everything the scan needs is captured by value, including the limits. The worker holds the
  // catalog only weakly and locks it in the posted task, so it never keeps the catalog alive.
  std::thread([environment = environment_, running = std::move(running), limits = limits,
               cancelled = scan_->cancelled, post = post_, weak, scan]() mutable {
    lowerThreadPriority();
    auto result = MacAppCatalog::scan(
        environment, running, [&cancelled] { return cancelled->load(); }, limits);
    if (!post) return;
    post([weak, scan, result = std::move(result)]() mutable {
      if (auto self = weak.lock()) self->finishScan(scan, std::move(result));
    });
  }).detach();
}

void MacAppCatalog::finishScan(const std::shared_ptr<Scan>& scan,
                               std::vector<MacInstalledAppRecord> result) {
  // A waiter may release the last outside reference; this one keeps the object valid until the
  // loop below has ended.
  auto keepAlive = shared_from_this();
  // After invalidate the identifier differs and the flag is set, so an overtaken result is dropped
  // while its waiters still run.
  if (scan->id == scanID_ && !scan->cancelled->load()) {
    std::map<std::string, MacInstalledAppRecord> records;
    for (auto& record : result) {
      std::string id = record.app.bundleID;
      // The identifier is copied out before the record is moved. On a duplicate identifier the
      // first record stays.
      records.try_emplace(std::move(id), std::move(record));
    }
    replaceRecords(std::move(records));
    expiresAt_ = uptime_() + kFreshness;
    scanID_ = Uuid::random();
  }
  // Left in place, the finished scan would stop installedApps from starting another once the
  // records expire. The comparison spares a newer scan begun after an invalidate.
  if (scan_ == scan) scan_.reset();
  // Every caller that waited for this scan goes on, whether or not it was stored.
  auto waiters = std::move(scan->waiters);
  scan->waiters.clear();
  for (auto& waiter : waiters) {
    if (waiter) waiter();
  }
}

void MacAppCatalog::replaceRecords(std::map<std::string, MacInstalledAppRecord> records) {
  // Icons go together with the records, so an icon drawn for an earlier list is not served for a
  // new one.
  records_ = std::move(records);
  icons_.clear();
  iconOrder_.clear();
}

void MacAppCatalog::iconPNG(std::string bundleID, std::function<void(std::optional<Bytes>)> done) {
  std::weak_ptr<MacAppCatalog> weak = weak_from_this();
  record(bundleID,
         [weak, bundleID, done = std::move(done)](std::optional<MacInstalledAppRecord> record) {
           auto self = weak.lock();
           if (!self || !done) return;
           if (!record) {
             done(std::nullopt);
             return;
           }
           // Looked up only after record has confirmed the application on disk, so a cached icon
           // is not returned for an entry that has since gone.
           if (auto cached = self->icons_.find(bundleID); cached != self->icons_.end()) {
             done(cached->second);
             return;
           }
           auto file = findIconFile(record->entry.icon, kIconSize, self->environment_);
           std::optional<Bytes> png = file ? renderIconPNG(*file) : std::nullopt;
           // Failures are not cached, so the next request tries to draw the icon again.
           if (!png) {
             done(std::nullopt);
             return;
           }
           // Eviction follows insertion order, and a cache hit does not renew an icon: storing the
           // 65th drops the first one stored. Only a miss reaches this point, so each identifier
           // is queued once and the map and the queue stay in step.
           if (self->iconOrder_.size() >= kMaxIcons) {
             self->icons_.erase(self->iconOrder_.front());
             self->iconOrder_.pop_front();
           }
           self->icons_[bundleID] = *png;
           self->iconOrder_.push_back(bundleID);
           done(std::move(png));
         });
}

std::optional<Bytes> MacAppCatalog::renderIconPNG(const std::string& imagePath) {
  auto png = renderIconFile(imagePath, kIconSize);
  if (!png) return std::nullopt;
  return acceptIconPNG(std::move(*png));
}

std::optional<Bytes> MacAppCatalog::acceptIconPNG(std::vector<std::uint8_t> png) {
  try {
    auto size = pngDimensions(png, kMaxIconBytes);
    // Exactly 64 by 64 is accepted; a 64 by 48 image yields no icon. A PNG that pngDimensions
    // rejects by throwing ends the same way.
    if (size.width != kIconSize || size.height != kIconSize) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return Bytes(std::move(png));
}

void MacAppCatalog::record(std::string bundleID,
                           std::function<void(std::optional<MacInstalledAppRecord>)> done) {
  // A malformed identifier is answered at once, without causing a scan.
  if (!isValidBundleID(bundleID)) {
    if (done) done(std::nullopt);
    return;
  }
  std::weak_ptr<MacAppCatalog> weak = weak_from_this();
  installedApps([weak, bundleID = std::move(bundleID), done = std::move(done)] {
    auto self = weak.lock();
    if (!self || !done) return;
    auto cached = self->records_.find(bundleID);
    if (cached == self->records_.end()) {
      done(std::nullopt);
      return;
    }
    // The cached record can be as old as the freshness period, so the entry is read again from its
    // path. If it is gone, or no longer gives the same identifier and path, the caller gets
    // nothing rather than stale data.
    auto fresh = readAppBundle(cached->second.path, bundleID, self->environment_);
    if (!fresh || fresh->app.bundleID != bundleID || fresh->path != cached->second.path) {
      done(std::nullopt);
      return;
    }
    done(std::move(fresh));
  });
}

void MacAppCatalog::invalidate() {
  // The new identifier and the flag both disown a running scan, and resetting it lets the next
  // installedApps start another at once. The old scan's waiters are still called when its result
  // arrives.
  scanID_ = Uuid::random();
  if (scan_) {
    scan_->cancelled->store(true);
    scan_.reset();
  }
  replaceRecords({});
  expiresAt_ = 0;
}

bool MacAppCatalog::sortsBefore(const KivInstalledApp& a, const KivInstalledApp& b) const {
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
  // Names that collate as equal are ordered by identifier, which keeps the order definite for
  // sorting.
  return a.bundleID < b.bundleID;
}

std::optional<MacInstalledAppRecord> MacAppCatalog::readAppBundle(
    const std::string& path, const std::string& id, const DesktopEnvironment& environment) {
  if (!isValidBundleID(id)) return std::nullopt;
  auto entry = readDesktopApplication(path, id, environment);
  if (!entry) return std::nullopt;
  try {
    validateInstalledApp(entry->id, entry->name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  MacInstalledAppRecord record;
  record.app = {entry->id, entry->name};
  record.path = entry->path;
  // Moved last, because the lines above still copy from the entry.
  record.entry = std::move(*entry);
  return record;
}

std::vector<MacInstalledAppRecord> MacAppCatalog::scan(
    const DesktopEnvironment& environment, const std::vector<RunningApplication>& running,
    const std::function<bool()>& cancelled, const Limits& limits) {
  auto isCancelled = [&] { return cancelled && cancelled(); };
  // The walk gets the cancel test too; the check after it discards a list that may have been cut
  // short.
  DesktopWalk walk = walkDesktopEntries(environment.applicationDirs(), limits.walk, cancelled);
  if (isCancelled()) return {};

  std::vector<MacInstalledAppRecord> found;
  std::unordered_map<std::string, std::size_t> byID, byWMClass;
  for (const auto& file : walk.entries) {
    if (isCancelled()) return {};
    auto record = readAppBundle(file.path, file.id, environment);
    if (!record) continue;
    // The maps hold indexes, which stay valid while the vector grows. emplace keeps the first
    // entry when an identifier or window class occurs twice.
    byID.emplace(record->app.bundleID, found.size());
    if (!record->entry.startupWMClass.empty()) {
      byWMClass.emplace(record->entry.startupWMClass, found.size());
    }
    found.push_back(std::move(*record));
  }

  std::vector<MacInstalledAppRecord> result;
  std::vector<bool> taken(found.size(), false);
  auto add = [&](std::size_t index) {
    // Several running windows can match one application, which is added once. Past maxRecords
    // further entries are dropped.
    if (taken[index] || result.size() >= limits.maxRecords) return;
    taken[index] = true;
    result.push_back(found[index]);
  };
  auto matchRunning = [&](const RunningApplication& app) -> std::optional<std::size_t> {
    auto byName = [&](const std::string& name) -> std::optional<std::size_t> {
      if (name.empty()) return std::nullopt;
      if (auto it = byID.find(name + ".desktop"); it != byID.end()) return it->second;
      return std::nullopt;
    };
    // Tried from the most explicit match to the loosest: the application's own identifier, then a
    // window class declared by an entry, then a file name guessed from the class. With class
    // "Firefox" and no entry declaring it, "Firefox.desktop" is tried before "firefox.desktop".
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
    // Running applications are added first so that the record limit cuts others. With three
    // entries found, a limit of two and only the third running, the result is the third, then the
    // first.
    if (auto index = matchRunning(running[i])) add(*index);
  }
  for (std::size_t i = 0; i < found.size(); ++i) add(i);
  return result;
}

}  // namespace kiv
