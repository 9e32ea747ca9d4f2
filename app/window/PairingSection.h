#pragma once

// The "Pair your iPhone" group: the route picker, then either the Tailscale
// set-up (Tailscale route without a Tailscale address) or the QR code with its
// details and the manual pairing details. The local route says "Wi-Fi" only
// when the phone reaches the chosen address over Wi-Fi, and "network" otherwise
// (a wired card, a bridge over one, no address yet).
//
// The QR code is the model's bitmap (eight pixels a module, quiet zone
// included) brought back to one pixel a module and enlarged without smoothing
// to the most whole pixels a module that fit 220, on white. It is rebuilt only
// when the pairing link changes. The pairing key is a credential: it is shown
// only in the manual details and put on the clipboard only on request.
//
// Thread: the GUI thread.

#include <QButtonGroup>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTextEdit>
#include <optional>
#include <string>

#include "app/window/Widgets.h"
#include "app/window/WindowContext.h"

namespace kiv {

// The QR code at the most whole pixels a module that fit `frame`; null for an
// empty bitmap.
QPixmap pairingQRPixmap(const QrBitmap& bitmap, int frame = 220);

// A read-only text that wraps anywhere and grows to show all of its lines.
class WrappingText : public QTextEdit {
  Q_OBJECT
 public:
  explicit WrappingText(QWidget* parent = nullptr);
  void setTextIfDiffers(const QString& text);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fitHeight();
};

class PairingSection : public QGroupBox {
  Q_OBJECT
 public:
  explicit PairingSection(WindowContext& context, QWidget* parent = nullptr);
  void refresh();

  // Puts the key of the details shown on the clipboard; the flag says whether it worked.
  void copyPairingKey();

  QPushButton* localRouteButton() const { return localRoute_; }
  QPushButton* tailscaleRouteButton() const { return tailscaleRoute_; }
  QWidget* codeArea() const { return codeArea_; }
  QWidget* tailscaleSetup() const { return setup_; }
  QLabel* qrCode() const { return qr_; }
  QWidget* progress() const { return progress_; }
  QLabel* routeText() const { return routeText_; }
  QWidget* tailscaleAddressRow() const { return tailscaleRow_; }
  QLabel* tailscaleAddress() const { return tailscaleAddress_; }
  QWidget* networkAddressRow() const { return networkRow_; }
  QComboBox* networkAddressPicker() const { return networkPicker_; }
  QLabel* portLine() const { return port_; }
  window::Disclosure* manualDetails() const { return manual_; }
  QWidget* manualContent() const { return manualContent_; }
  QLabel* manualHost() const { return host_; }
  QLabel* manualPort() const { return manualPort_; }
  WrappingText* manualKey() const { return key_; }
  QPushButton* copyKeyButton() const { return copyKey_; }
  QPushButton* getTailscaleButton() const { return getTailscale_; }
  QPushButton* checkAgainButton() const { return checkAgain_; }
  // The link the code shows now, and how many times the code was drawn.
  const std::optional<std::string>& shownLink() const { return shownLink_; }
  int codeBuilds() const { return codeBuilds_; }

 private:
  QWidget* makeCodeArea();
  QWidget* makeSetup();

  WindowContext& context_;
  QButtonGroup* routes_;
  QPushButton* localRoute_;
  QPushButton* tailscaleRoute_;
  QWidget* codeArea_;
  QWidget* qrFrame_;
  QLabel* qr_;
  QWidget* progress_;
  QLabel* routeText_;
  QWidget* tailscaleRow_;
  QLabel* tailscaleAddress_;
  QWidget* networkRow_;
  QComboBox* networkPicker_;
  QLabel* port_;
  window::Disclosure* manual_;
  QWidget* manualContent_;
  QLabel* host_;
  QLabel* manualPort_;
  WrappingText* key_;
  QPushButton* copyKey_;
  QWidget* setup_;
  QPushButton* getTailscale_;
  QPushButton* checkAgain_;
  // The address the local route's words were chosen for, and whether the phone
  // reaches it over Wi-Fi ("Same Wi-Fi") or another network ("Same network").
  std::optional<std::vector<LocalAddress>> wordsFor_;
  std::string wordsForSelection_;
  bool overWiFi_ = false;
  std::optional<std::string> shownLink_;
  std::optional<KivPairingInfo> shownInfo_;
  int codeBuilds_ = 0;
};

}  // namespace kiv
