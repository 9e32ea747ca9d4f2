// Feeds arbitrary text to the settings store as a stored file. Text it does not set aside
// must save to a text that opens without a problem and saves again to the very same text:
// nothing the store keeps is lost or changed by a save.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/store/SettingsStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto store = kiv::SettingsStore::simulated(text);
  if (store.openProblem()) return 0;
  const std::string first = store.serialized();
  const auto again = kiv::SettingsStore::simulated(first);
  if (again.openProblem() || again.serialized() != first) std::abort();
  return 0;
}
