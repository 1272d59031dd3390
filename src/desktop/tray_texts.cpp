/*
 * Turns the service's counts and the two language inputs into the tray's icon state and texts.
 * PresentTray settles the icon state first, then resolves the language once and builds the tooltip
 * from that same state, so icon and text agree. Each language is one constant table whose server
 * and client texts must stand in the order the state indexes them.
 */
#include "desktop/tray_texts.h"

#include "startup/language.h"

namespace movra::desktop {

namespace {

constexpr TrayMessages kChinese = {
    "设备共享：",        "远程连接：", "打开窗口", "退出", {"未共享", "等待连接", "已被远程连接"},
    {"未连接", "已连接"}};
constexpr TrayMessages kEnglish = {"Device sharing: ",
                                   "Remote connection: ",
                                   "Open window",
                                   "Exit",
                                   {"Not shared", "Waiting for connection", "Remotely connected"},
                                   {"Disconnected", "Connected"}};
constexpr TrayMessages kRussian = {
    "Общий доступ: ",
    "Удалённое соединение: ",
    "Открыть окно",
    "Выход",
    {"Выключен", "Ожидание подключения", "Есть удалённое подключение"},
    {"Нет подключения", "Подключено"}};

}  // namespace

// The match is exact: "zh-CN" would get English here, so PresentTray passes the code
// DesktopLanguage returns, not the raw setting.
const TrayMessages& TrayMessagesFor(std::string_view language) {
  if (language == "zh") return kChinese;
  if (language == "ru") return kRussian;
  return kEnglish;
}

std::string_view WindowTitle(std::string_view language) {
  return language == "zh" ? "墨拉" : "Movra";
}

TrayPresentation PresentTray(int shared, int incoming, int outgoing, std::string_view setting,
                             std::string_view system) {
  using resources::TrayServerState;
  TrayPresentation p;
  p.icon.server = incoming > 0 ? TrayServerState::kRemotelyConnected
                  : shared > 0 ? TrayServerState::kSharing
                               : TrayServerState::kNotShared;
  p.icon.outgoing = outgoing > 0;
  const std::string language = startup::DesktopLanguage(setting, system);
  const TrayMessages& m = TrayMessagesFor(language);
  p.tooltip = std::string(WindowTitle(language));
  p.tooltip += '\n';
  p.tooltip += m.sharingLabel;
  // The enum's value is the index, so the states must stay numbered 0 to 2 in the table's order.
  p.tooltip += m.server[static_cast<size_t>(p.icon.server)];
  p.tooltip += '\n';
  p.tooltip += m.clientLabel;
  p.tooltip += m.client[p.icon.outgoing ? 1 : 0];
  p.openWindow = std::string(m.openWindow);
  p.quit = std::string(m.quit);
  return p;
}

}  // namespace movra::desktop
