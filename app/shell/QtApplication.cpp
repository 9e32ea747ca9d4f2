/*
 * QT_NO_GLIB counts as the user's choice even when set but empty; then it is neither overwritten
 * nor removed.
 */
#include "app/shell/QtApplication.h"

namespace kiv {

std::unique_ptr<QApplication> makeQtApplication(int& argc, char** argv) {
  const bool chosen = qEnvironmentVariableIsSet("QT_NO_GLIB");
  if (!chosen) qputenv("QT_NO_GLIB", "1");
  auto application = std::make_unique<QApplication>(argc, argv);
  if (!chosen) qunsetenv("QT_NO_GLIB");
  return application;
}

}  // namespace kiv
