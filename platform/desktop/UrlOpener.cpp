#include "platform/desktop/UrlOpener.h"

#include "platform/desktop/ChildSpawn.h"

namespace kiv {

UrlOpener::UrlOpener(MainLoop& loop, std::string program)
    : loop_(loop), program_(std::move(program)), children_(loop) {}

UrlOpener::~UrlOpener() = default;

void UrlOpener::open(const std::string& url, std::function<void(bool)> done) {
  // The opener's own complaints (xdg-open tries one browser after another and
  // says so for each) are not the program's: its exit status says enough.
  const SpawnedChild child = spawnChild({.program = program_,
                                         .arguments = {program_, url},
                                         .searchPath = true,
                                         .discardOutput = true});
  if (!child.ok()) {
    loop_.post([done = std::move(done), alive = std::weak_ptr<bool>(alive_)] {
      if (alive.lock()) done(false);
    });
    return;
  }
  children_.adopt(child.pid, std::move(done));
}

}  // namespace kiv
