#pragma once

// The tray's two icons, drawn by the program so that no icon theme is needed:
// a display (a screen on a stand) while sharing is off, and the same display
// with an arrow pointing down into it while the model's `isSharing` is true.
// Light strokes with a dark rim, so either reads on light and dark panels.
//
// Thread: the Qt main thread (QPixmap). Units: device pixels.

#include <QIcon>
#include <QImage>

namespace kiv {

// One picture of `size` × `size` pixels, transparent around the drawing.
QImage drawTrayImage(int size, bool sharing);
// Both pictures at the sizes trays ask for (16 to 64 pixels).
QIcon companionTrayIcon(bool sharing);

}  // namespace kiv
