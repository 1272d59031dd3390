// The tray's texts and state, the window icons' sizes and the frameless window's resize bands.
#include <gtest/gtest.h>

#include <string>

#include "desktop/hit_test.h"
#include "desktop/tray_texts.h"
#include "desktop/window_icons.h"

namespace movra::desktop {
namespace {

using resources::TrayServerState;

// Each row gives PresentTray three counts and two language inputs and checks the icon state and
// texts it returns. The language rows fix the precedence: the setting "en" wins over the system's
// "zh-CN", "auto" and "AUTO" both follow the system, and an unknown setting such as "pt" gives
// English even though the system says "zh".
TEST(TrayTest, PresentationFollowsActivityAndLanguage) {
  struct Case {
    int shared, incoming, outgoing;
    std::string setting, system;
    TrayServerState server;
    bool out;
    std::string tooltip, open, quit;
  } cases[] = {
      {0, 0, 0, "auto", "en-US", TrayServerState::kNotShared, false,
       "Movra\nDevice sharing: Not shared\nRemote connection: Disconnected", "Open window", "Exit"},
      {1, 0, 0, "en", "zh-CN", TrayServerState::kSharing, false,
       "Movra\nDevice sharing: Waiting for connection\nRemote connection: Disconnected",
       "Open window", "Exit"},
      {1, 1, 1, "zh", "en", TrayServerState::kRemotelyConnected, true,
       "墨拉\n设备共享：已被远程连接\n远程连接：已连接", "打开窗口", "退出"},
      // An incoming session counts even when the share is being withdrawn.
      {0, 2, 0, "auto", "ru-RU", TrayServerState::kRemotelyConnected, false,
       "Movra\nОбщий доступ: Есть удалённое подключение\nУдалённое соединение: Нет подключения",
       "Открыть окно", "Выход"},
      {0, 0, 3, "AUTO", "ru", TrayServerState::kNotShared, true,
       "Movra\nОбщий доступ: Выключен\nУдалённое соединение: Подключено", "Открыть окно", "Выход"},
      // Unknown languages get English.
      {0, 0, 0, "pt", "zh", TrayServerState::kNotShared, false,
       "Movra\nDevice sharing: Not shared\nRemote connection: Disconnected", "Open window", "Exit"},
      {0, 0, 0, "auto", "", TrayServerState::kNotShared, false,
       "Movra\nDevice sharing: Not shared\nRemote connection: Disconnected", "Open window", "Exit"},
  };
  for (const auto& c : cases) {
    // The trace names a failing row by its inputs; for the second row it reads "en/zh-CN 100".
    SCOPED_TRACE(c.setting + "/" + c.system + " " + std::to_string(c.shared) +
                 std::to_string(c.incoming) + std::to_string(c.outgoing));
    auto p = PresentTray(c.shared, c.incoming, c.outgoing, c.setting, c.system);
    EXPECT_EQ(p.icon.server, c.server);
    EXPECT_EQ(p.icon.outgoing, c.out);
    EXPECT_EQ(p.tooltip, c.tooltip);
    EXPECT_EQ(p.openWindow, c.open);
    EXPECT_EQ(p.quit, c.quit);
  }
  // Sharing with a served session and an outgoing connection: the page's icon address.
  EXPECT_EQ(PresentTray(1, 1, 1, "en", "").icon.AssetURL(), "/movra-icons/bidirectional.png");
}

// Scale 3 asks for 96 and 48 pixels: 96 has no render of its own and takes 128, while 48 has one.
// Scale 10 asks for 320, which gets 1024, and 160, which gets 256. Scale 0 must give the same
// sizes as scale 1.
TEST(WindowIconsTest, SizesFollowTheScale) {
  struct Case {
    int scale;
    int big, small;
    int big_render, small_render;
  } cases[] = {
      {1, 32, 16, 32, 16},  {0, 32, 16, 32, 16},       {2, 64, 32, 64, 32},
      {3, 96, 48, 128, 48}, {10, 320, 160, 1024, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    auto key = WindowIconMetrics(c.scale, {});
    // The extra parentheses keep the macro from splitting the braced initializer at its comma.
    EXPECT_EQ(key.big, (WindowIconSize{c.big, c.big}));
    EXPECT_EQ(key.small, (WindowIconSize{c.small, c.small}));
    EXPECT_EQ(WindowIconRenderSize(key.big), c.big_render);
    EXPECT_EQ(WindowIconRenderSize(key.small), c.small_render);
  }
  // An odd size renders from the next one up.
  EXPECT_EQ(WindowIconRenderSize({24, 30}), 32);
  EXPECT_EQ(WindowIconRenderSize({300, 300}), 1024);
}

// The window is 760 by 760, so 0 and 759 are the first and last whole coordinates inside it, while
// -1 and 760 lie outside and give no edge. The rows put 3 inside the left band and 6 past it, 757
// inside the right band and 753 before it. A point in two bands at once must report the corner,
// not a side.
TEST(HitTest, TheBorderBandsResize) {
  struct Case {
    double x, y;
    std::optional<GdkWindowEdge> edge;
  } cases[] = {
      {0, 0, GDK_WINDOW_EDGE_NORTH_WEST},
      {759, 0, GDK_WINDOW_EDGE_NORTH_EAST},
      {0, 759, GDK_WINDOW_EDGE_SOUTH_WEST},
      {759, 759, GDK_WINDOW_EDGE_SOUTH_EAST},
      {300, 2, GDK_WINDOW_EDGE_NORTH},
      {300, 755, GDK_WINDOW_EDGE_SOUTH},
      {3, 300, GDK_WINDOW_EDGE_WEST},
      {757, 300, GDK_WINDOW_EDGE_EAST},
      {6, 6, std::nullopt},
      {300, 300, std::nullopt},
      {753, 753, std::nullopt},
      {-1, 300, std::nullopt},
      {760, 300, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResizeEdgeAt(c.x, c.y, 760, 760), c.edge) << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace movra::desktop
