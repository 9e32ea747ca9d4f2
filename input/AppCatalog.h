#pragma once

// The catalog of installed applications that the phone's application switcher
// lists, opens and shows icons for. On this system an application is an XDG
// desktop entry (platform/desktop) and its bundle identifier is the entry's
// desktop-file ID ("org.gnome.Calculator.desktop"); entries whose ID is not a
// valid bundle identifier are left out.
//
// Life:
//   empty (expiresAt 0, no records)
//     -> scanning (one worker thread; every caller of installedApps waits for it)
//     -> current (30 s of uptime after the scan finished)
//     -> stale (the next installedApps scans again; the old records stay
//        readable until the new result replaces them).
//   invalidate returns to empty from any state; a running scan's result is then
//   thrown away, and so is an icon being drawn. invalidate empties the icon
//   cache; a scan result keeps the icons whose files are unchanged.
//
// Scan: on a detached worker thread at low priority, touching no field: it gets
// the environment and the running applications as values and hands its records
// back through the injected `post` (wired by the owner to the loop's thread-safe
// poster, which must do nothing once the loop is gone); the loop side checks the
// catalog is still alive and the scan is still the current one. Limits: 8,192
// visited folder elements across all applications folders, folders 5 or more
// levels down not entered, 512 records, entry files of at most 1 MiB. The walk
// reads every entry it meets within its visit limit; then running applications
// take the first places, the folders' entries in XDG order the rest, up to 512.
// The first entry file for an ID decides (a user's Hidden=true copy hides the
// system entry).
//
// Thread: the loop thread for everything except `scan`, `readAppBundle` and
// the icon drawing (`renderIconPNG`, `renderIcon`), which hold no state and run
// anywhere. Callbacks (`done`) run
// on the loop thread; a call whose answer is already known runs `done` before it
// returns. A catalog that is destroyed runs no callback any more.
//
// Lifetime: owned through shared_ptr (`make`); the workers hold it weakly.
// Times are seconds of system uptime from the injected `uptime`.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes/Bytes.h"
#include "platform/desktop/DesktopApplications.h"
#include "platform/desktop/DesktopEnvironment.h"
#include "platform/desktop/RunningApplication.h"
#include "protocol/KivRequestRecords.h"
#include "protocol/Uuid.h"

namespace kiv {

// One catalogued application and the entry file it was read from.
struct InstalledAppRecord {
  KivInstalledApp app;
  // The entry file: absolute, symbolic links resolved (the bundle URL's stand-in).
  std::string path;
  // The whole entry as read, for launching (DesktopLauncher) and its icon.
  DesktopApplication entry;

  // Equal when bundle identifier, name and path are equal.
  bool operator==(const InstalledAppRecord& other) const {
    return app == other.app && path == other.path;
  }
};

// The scan's limits; tests lower them.
struct AppCatalogLimits {
  std::size_t maxRecords = 512;
  std::size_t maxRunning = 512;
  DesktopWalkLimits walk;  // 8,192 visited elements, depth 4
};

class AppCatalog : public std::enable_shared_from_this<AppCatalog> {
  struct Key {};

 public:
  using Post = std::function<void(std::function<void()>)>;
  using RunningApplications = std::function<std::vector<RunningApplication>()>;

  using Limits = AppCatalogLimits;

  // `environment`: the applications folders (its applicationDirs, in order), desktop
  // names, search path, locale and icon folders. `runningApplications`: called on
  // the loop thread when a scan starts (the live form reads EWMH, see
  // platform/x11/windows/X11RunningApplications.h). `post`: thread-safe. `uptime`: the
  // loop's uptime.
  static std::shared_ptr<AppCatalog> make(DesktopEnvironment environment,
                                          RunningApplications runningApplications, Post post,
                                          std::function<double()> uptime);
  AppCatalog(Key, DesktopEnvironment environment, RunningApplications runningApplications,
             Post post, std::function<double()> uptime);
  ~AppCatalog();
  AppCatalog(const AppCatalog&) = delete;
  AppCatalog& operator=(const AppCatalog&) = delete;

  // Makes the records current: returns at once while they are fresh, else starts
  // a scan (or joins the one running) and runs `done` when it has finished.
  void installedApps(std::function<void()> done);

  // The record for `bundleID`, confirmed on disk: the entry is read again at the
  // cached path and must still be an application with the same ID and path.
  // Absent for an invalid ID, an unknown one, and one moved, hidden or deleted
  // since the scan. The fresh record (its name may have changed) is not stored.
  void record(std::string bundleID, std::function<void(std::optional<InstalledAppRecord>)> done);

  // The entry's icon as a 64 x 64 RGBA PNG that the wire accepts, or absent. Waits
  // for `record`, so an application gone from disk has no icon even while its
  // PNG is cached. Icons are kept for the 64 most recently stored identifiers
  // (oldest stored goes first; a hit does not refresh it); failures are not kept.
  // A rescan keeps an icon while its application's entry file and Icon value
  // and the image file it was drawn from (size, time, file) are unchanged.
  //
  // Finding and drawing the image happen on a worker thread, one icon at a
  // time, so the loop never waits for a large or slow image; requests for other
  // icons queue behind it, and the result comes back through `post`.
  void iconPNG(std::string bundleID, std::function<void(std::optional<Bytes>)> done);

  // Draws the image file into a 64 x 64 PNG (platform/desktop/IconRenderer.h) and
  // keeps it only when `acceptIconPNG` does. Any thread.
  static std::optional<Bytes> renderIconPNG(const std::string& imagePath);
  // The wire rule for an application icon: a PNG header within 65,536 bytes
  // saying exactly 64 x 64 pixels.
  static std::optional<Bytes> acceptIconPNG(std::vector<std::uint8_t> png);

  // The cached identifiers, oldest first.
  const std::deque<std::string>& iconOrder() const { return iconOrder_; }

  // Forgets the records and icons and discards a running scan.
  void invalidate();

  // The catalog order: names by collation in the user's locale with numbers
  // compared by value ("App 2" before "App 10"); equal names by bundle identifier.
  bool sortsBefore(const KivInstalledApp& a, const KivInstalledApp& b) const;

  const std::map<std::string, InstalledAppRecord>& records() const { return records_; }
  double expiresAt() const { return expiresAt_; }
  bool scanning() const { return scan_ != nullptr; }
  const DesktopEnvironment& environment() const { return environment_; }

  // One entry as a catalog record: a valid bundle identifier, the entry readable
  // as an application (readDesktopApplication), and a name that passes
  // validateInstalledApp (it is never shortened). Any thread.
  static std::optional<InstalledAppRecord> readAppBundle(const std::string& path,
                                                         const std::string& id,
                                                         const DesktopEnvironment& environment);

  // The scan itself, on any thread: running applications matched to entries
  // first (by _GTK_APPLICATION_ID, StartupWMClass, or WM_CLASS as an ID), then
  // the folders' entries in walk order, each ID once, within `limits`. Returns
  // an empty list when `cancelled` turns true.
  static std::vector<InstalledAppRecord> scan(const DesktopEnvironment& environment,
                                              const std::vector<RunningApplication>& running,
                                              const std::function<bool()>& cancelled,
                                              const Limits& limits = {});

  // The worker's limits; tests lower them.
  Limits limits;
  // Draws one image file on the icon worker: renderIconPNG; a test wraps it.
  std::function<std::optional<Bytes>(const std::string& imagePath)> renderIcon = &renderIconPNG;

 private:
  struct Scan {
    Uuid id;
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::vector<std::function<void()>> waiters;
  };

  // An image file as it was when drawn; equal stamps mean the same contents.
  struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modifiedNanoseconds = 0, changedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct CachedIcon {
    Bytes png;
    std::string entryPath;  // the record's entry file
    std::string iconName;   // its Icon value
    std::string file;       // the image drawn
    FileStamp stamp;
  };
  // One icon to draw, and everyone waiting for it.
  struct IconJob {
    std::string bundleID;
    std::string entryPath;
    std::string iconName;
    Uuid generation;
    std::vector<std::function<void(std::optional<Bytes>)>> waiters;
  };
  struct Drawn {
    std::optional<Bytes> png;
    std::string file;
    std::optional<FileStamp> stamp;
  };

  void startScan();
  void finishScan(const std::shared_ptr<Scan>& scan, std::vector<InstalledAppRecord> result);
  void replaceRecords(std::map<std::string, InstalledAppRecord> records, bool keepUnchangedIcons);
  void queueIcon(const InstalledAppRecord& record, std::function<void(std::optional<Bytes>)> done);
  void startNextIcon();
  void finishIcon(Drawn drawn);
  static std::optional<FileStamp> stampOf(const std::string& path);

  DesktopEnvironment environment_;
  RunningApplications runningApplications_;
  Post post_;
  std::function<double()> uptime_;

  std::map<std::string, InstalledAppRecord> records_;
  double expiresAt_ = 0;
  std::shared_ptr<Scan> scan_;
  Uuid scanID_;
  std::map<std::string, CachedIcon> icons_;
  std::deque<std::string> iconOrder_;
  // Icons waiting to be drawn, the one on the worker first; renewed by
  // invalidate, so that nothing drawn before it is kept.
  std::deque<IconJob> iconJobs_;
  bool drawing_ = false;
  Uuid iconGeneration_;

  struct Collation;  // the ICU collator, kept out of this header
  std::unique_ptr<Collation> collation_;
};

}  // namespace kiv
