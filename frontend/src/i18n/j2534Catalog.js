// The J2534 panel's own text catalogue. Rows are key: [English, Chinese, Russian].

import { byLanguage, lookupIn } from './format.js';

const rows = {
  virtualDevice: ['Virtual J2534 device', '虚拟 J2534 设备', 'Виртуальное устройство J2534'],
  unknownInstallStatus: [
    'Could not determine the x64 virtual device installation status.',
    '未能确定 x64 虚拟设备的安装状态。',
    'Не удалось определить состояние установки виртуального устройства x64.',
  ],
  installed: ['Installed', '已安装', 'Установлено'],
  notInstalled: ['Not installed', '未安装', 'Не установлено'],
  selectDeviceInSoftware: [
    'Select this device in your 64-bit diagnostic software.',
    '在 64 位诊断软件中选择此设备。',
    'Выберите это устройство в 64-разрядной диагностической программе.',
  ],
  checking: ['Checking…', '检查中…', 'Проверка…'],
  refreshStatus: ['Refresh status', '刷新安装状态', 'Обновить статус'],
  registryView: ['Registry view', '注册表视图', 'Представление реестра'],
  status: ['Status', '状态', 'Статус'],
  dllPath: ['DLL path', 'DLL 路径', 'Путь к DLL'],
  checkingRegistry: ['Checking x64 registry entries…', '正在检查 x64 注册项…', 'Проверка записей реестра x64…'],
  installing: ['Installing…', '正在安装…', 'Установка…'],
  installOrRepair: [
    'Install or repair virtual J2534 device',
    '安装 / 修复虚拟 J2534 设备',
    'Установить или восстановить виртуальное устройство J2534',
  ],
  uninstalling: ['Uninstalling…', '正在卸载…', 'Удаление…'],
  uninstall: ['Uninstall virtual device', '卸载虚拟设备', 'Удалить виртуальное устройство'],
  installAfterDisconnect: [
    'Disconnect J2534 to install or uninstall the virtual device.',
    '结束 J2534 连接后可安装或卸载虚拟设备。',
    'Отключите J2534, чтобы установить или удалить виртуальное устройство.',
  ],
  readStatusFailed: [
    'Could not read the virtual device installation status.',
    '无法读取虚拟设备安装状态。',
    'Не удалось получить состояние установки виртуального устройства.',
  ],
  installFailed: [
    'Could not install the virtual J2534 device.',
    '无法安装虚拟 J2534 设备。',
    'Не удалось установить виртуальное устройство J2534.',
  ],
  uninstallFailed: [
    'Could not uninstall the virtual device.',
    '无法卸载虚拟设备。',
    'Не удалось удалить виртуальное устройство.',
  ],
};

export const j2534Catalogue = byLanguage(rows);

export function j2534Text(language, key, values) {
  return lookupIn(j2534Catalogue, language, key, values);
}
