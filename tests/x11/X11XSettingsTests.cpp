// The XSETTINGS reader: the property's format in a table of hand-built byte
// strings, and the double-click time from a settings manager on the test's X
// server.

#include "platform/x11/desktop/X11XSettings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/x11/X11Connection.h"
#include "tests/support/X11TestServer.h"

// Xlib's macros clash with GoogleTest: include it last.
#include <X11/Xlib.h>

namespace kiv {
namespace {

// Builds a _XSETTINGS_SETTINGS property in either byte order.
class SettingsBytes {
 public:
  // Lays down the 12-byte header: the byte-order mark, three unused bytes, the serial and the
  // count. The first setting therefore starts at offset 12, which the tests that patch bytes by
  // index rely on.
  explicit SettingsBytes(bool bigEndian = false) : big_(bigEndian) {
    bytes_ = {static_cast<std::uint8_t>(big_ ? 1 : 0), 0, 0, 0};
    put32(7);  // serial
    put32(0);  // count, patched by each setting
  }
  SettingsBytes& integer(const std::string& name, std::int32_t value) {
    header(0, name);
    // Stored as two's complement, so -5 goes out as 0xfffffffb.
    put32(static_cast<std::uint32_t>(value));
    return *this;
  }
  SettingsBytes& text(const std::string& name, const std::string& value) {
    header(1, name);
    // The length is that of the unpadded text: "Adwaita" is written as 7, though 8 bytes follow.
    put32(static_cast<std::uint32_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    pad();
    return *this;
  }
  SettingsBytes& colour(const std::string& name) {
    header(2, name);
    // A colour's value has a fixed size of 8 bytes, so it carries no length and needs no padding.
    bytes_.insert(bytes_.end(), 8, 0x7f);
    return *this;
  }
  std::vector<std::uint8_t> bytes() const { return bytes_; }

 private:
  void header(std::uint8_t type, const std::string& name) {
    ++count_;
    // Rewrites the count at offsets 8 to 11 in the chosen byte order, so the bytes are a complete
    // property after each added setting.
    for (int i = 0; i < 4; ++i) {
      bytes_[8 + i] = static_cast<std::uint8_t>(count_ >> (big_ ? 8 * (3 - i) : 8 * i));
    }
    bytes_.push_back(type);
    bytes_.push_back(0);
    put16(static_cast<std::uint16_t>(name.size()));
    bytes_.insert(bytes_.end(), name.begin(), name.end());
    pad();
    put32(3);  // last-change serial
  }
  void put16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i)
      bytes_.push_back(static_cast<std::uint8_t>(v >> (big_ ? 8 * (1 - i) : 8 * i)));
  }
  void put32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      bytes_.push_back(static_cast<std::uint8_t>(v >> (big_ ? 8 * (3 - i) : 8 * i)));
  }
  // Pads the whole buffer, not the last string. The two agree because the header and each finished
  // setting end on a multiple of four.
  void pad() {
    while (bytes_.size() % 4) bytes_.push_back(0);
  }
  bool big_;
  std::uint32_t count_ = 0;
  std::vector<std::uint8_t> bytes_;
};

TEST(XSettings, IntegerSettingInEitherByteOrderBehindOtherTypes) {
  const std::string key = "Net/DoubleClickTime";
  struct Row {
    const char* what;
    std::vector<std::uint8_t> bytes;
    // nullopt means no value was found, which keeps a missing setting apart from a negative one.
    std::optional<std::int32_t> expected;
  };
  auto full = [&](bool big) {
    // "Net/DoubleClick" is a prefix of the key, so a reader that compared only that many
    // characters would return 1 instead of 250.
    return SettingsBytes(big)
        .text("Net/ThemeName", "Adwaita")
        .colour("Gtk/Colour")
        .integer("Net/DoubleClick", 1)
        .integer(key, 250)
        .bytes();
  };
  auto cut = full(false);
  // Leaves two of the four bytes of the last setting's value.
  cut.resize(cut.size() - 2);
  auto hugeLength = SettingsBytes().text("Net/ThemeName", "x").integer(key, 250).bytes();
  // Offset 36: 16 is where the first name starts, its 13 characters are padded to 16, and the
  // serial takes 4. With both patches the little-endian length 1 becomes 0x7f0000ff.
  hugeLength[16 + 4 + 12 + 4 + 0] = 0xff;  // the text's length field, past the end
  hugeLength[16 + 4 + 12 + 4 + 3] = 0x7f;
  auto badType = SettingsBytes().integer(key, 250).bytes();
  // Offset 12 is the type byte of the first setting.
  badType[12] = 9;
  const std::vector<Row> rows = {
      {"little endian", full(false), 250},
      {"big endian", full(true), 250},
      {"absent", SettingsBytes().integer("Net/CursorBlinkTime", 1200).bytes(), std::nullopt},
      {"a text of that name", SettingsBytes().text(key, "250").bytes(), std::nullopt},
      {"negative", SettingsBytes().integer(key, -5).bytes(), -5},
      {"cut short", cut, std::nullopt},
      {"length past the end", hugeLength, std::nullopt},
      {"unknown type", badType, std::nullopt},
      {"empty", {}, std::nullopt},
      {"header only", std::vector<std::uint8_t>(12, 0), std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(xsettingsInteger(row.bytes, key), row.expected) << row.what;
  }
}

TEST(XSettings, DoubleClickTimeFromTheSettingsManager) {
  SKIP_WITHOUT_X_SERVER();
  // A server of its own: the settings manager's selection is one per screen,
  // and other tests run beside this one.
  test::PrivateXvfb server;
  ASSERT_TRUE(server.started()) << "Xvfb did not start";
  Display* manager = XOpenDisplay(server.name().c_str());
  ASSERT_TRUE(manager);
  auto opened = X11Connection::open(server.name());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11Connection>>(opened));
  // Borrowed from `opened`, which must outlive it.
  auto& reader = *std::get<std::unique_ptr<X11Connection>>(opened);

  const std::string selectionName = "_XSETTINGS_S" + std::to_string(DefaultScreen(manager));
  const Atom selection = XInternAtom(manager, selectionName.c_str(), False);
  const Atom property = XInternAtom(manager, "_XSETTINGS_SETTINGS", False);
  // Never mapped: it only owns the selection and carries the property.
  const Window window =
      XCreateSimpleWindow(manager, DefaultRootWindow(manager), 0, 0, 1, 1, 0, 0, 0);
  const auto publish = [&](const std::vector<std::uint8_t>& bytes) {
    XChangeProperty(manager, window, property, property, 8, PropModeReplace, bytes.data(),
                    static_cast<int>(bytes.size()));
    // The reader asks over another connection, so the server must have handled the change before
    // the test goes on.
    XSync(manager, False);
  };
  // Published before the selection is taken, so the owner already has its settings when it can
  // first be found.
  publish(
      SettingsBytes().text("Net/ThemeName", "Adwaita").integer("Net/DoubleClickTime", 250).bytes());
  XSetSelectionOwner(manager, selection, window, CurrentTime);
  XSync(manager, False);
  // 250 milliseconds is exactly 0.25 in binary, so comparing for equality is sound.
  EXPECT_EQ(xsettingsDoubleClickSeconds(reader), 0.25);

  // The owner and the serial (7) stay the same; only the property's bytes differ from the first
  // reading.
  publish(SettingsBytes().integer("Net/DoubleClickTime", 0).bytes());
  EXPECT_EQ(xsettingsDoubleClickSeconds(reader), std::nullopt) << "not positive";

  // The server clears a selection when its owner window is destroyed, so this takes away both the
  // manager and the property.
  XDestroyWindow(manager, window);
  XSync(manager, False);
  EXPECT_EQ(xsettingsDoubleClickSeconds(reader), std::nullopt) << "no manager";
  XCloseDisplay(manager);
}

}  // namespace
}  // namespace kiv
