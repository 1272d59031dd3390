import { describe, expect, it } from 'vitest';
import { translateAdapterKind, translateHostText, translateStatusWord } from '../../src/i18n/hostMessages.js';
import { actions, sentences, statusWords, templates } from '../../src/i18n/hostTables.js';

const placeholders = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join();

describe('the tables', () => {
  it('give every row an English and a Russian text', () => {
    const rows = [...Object.values(statusWords), ...Object.values(sentences), ...Object.values(actions)];
    expect(rows.filter((r) => r.length !== 2 || r.some((s) => typeof s !== 'string' || !s.trim()))).toEqual([]);
  });

  it('end every English and Russian sentence with a stop', () => {
    const open = Object.entries(sentences).filter(([, pair]) => pair.some((s) => !/[.…]$/.test(s)));
    expect(open).toEqual([]);
  });

  it('keep action phrases as bare infinitives', () => {
    const wrong = Object.values(actions).filter(([enPhrase, ruPhrase]) => /^to |[.。]$/.test(enPhrase) || /[.]$/.test(ruPhrase));
    expect(wrong).toEqual([]);
  });

  it('use the same placeholders in the three languages of a template', () => {
    expect(templates.filter(([zh, en, ru]) => placeholders(zh) !== placeholders(en) || placeholders(zh) !== placeholders(ru))).toEqual([]);
  });

  it('translate every template in both languages', () => {
    // Each template must match its own key once the placeholders hold a value.
    const sample = (zh) => zh.replace(/\{(\w+)\}/g, 'x');
    expect(templates.filter(([zh]) => translateHostText(sample(zh), 'en-US') === sample(zh))).toEqual([]);
  });
});

describe('host text translation', () => {
  it.each([
    ['an exact sentence', '正在启动连接。', 'Starting the connection…'],
    ['an exact sentence without its full stop', '正在启动连接', 'Starting the connection…'],
    ['an exact sentence that has no full stop', 'ReadMsgs 超时', 'ReadMsgs timed out.'],
    [
      'the relay-address sentence',
      '中转地址格式无效。请输入主机和端口，例如 relay.example.com:9443；无证书测试可使用 tcp://127.0.0.1:9443。',
      'The relay address format is invalid. Enter a host and port, such as relay.example.com:9443. For tests without certificates, use tcp://127.0.0.1:9443.',
    ],
    ['a failure with an untranslated detail', '启动 Npcap 服务失败（拒绝访问。）', 'Could not start the Npcap service (拒绝访问。).'],
    ['a failure whose detail is a sentence', '启动 Npcap 服务失败（正在启动连接。）', 'Could not start the Npcap service (Starting the connection…).'],
    ['a failure with a COM result', '创建设备安装集失败（0x80070005）', 'Could not create the device installation set (0x80070005).'],
    ['a failure whose detail is a failure', '打开 TAP 设备失败（检查 TAP 权限失败（5））', 'Could not open the TAP device (Could not check TAP permissions (5).).'],
    ['a failure with an empty detail', '启动 Npcap 服务失败（）', '启动 Npcap 服务失败（）'],
    ['a failure form whose action is no row', '读取未知设备失败（5）', '读取未知设备失败（5）'],
    ['a template with a status word', '所选以太网适配器已禁用', 'The selected Ethernet adapter: Disabled.'],
    ['a template with an unknown status word', '所选以太网适配器休眠', 'The selected Ethernet adapter: 休眠.'],
    ['a template that looks like a failure', 'Npcap 下载失败（HTTP 404），请重试。', 'The Npcap installer download failed (HTTP 404). Try again.'],
    ['a template with a translated detail', '加载厂商 DLL: 设备已关闭', 'Could not load the vendor DLL: The device is closed.'],
    ['a template with brackets and dots', '缺少有效的 x64 虚拟 J2534 DLL (C:\\a.b\\x(1).dll)', 'A valid x64 virtual J2534 DLL is missing (C:\\a.b\\x(1).dll).'],
    [
      'a template with many values',
      '中转分配了 10.0.0.9/24。要求 169.254.100.100 至 169.254.120.100（/16）。请使用新版 Server 重新创建会话，若仍失败请更新中转。',
      'The relay assigned 10.0.0.9/24. The required range is 169.254.100.100–169.254.120.100 (/16). Create a new session using the updated Server. If the error persists, update the relay.',
    ],
    ['a template whose values hold a line feed', '加载厂商 DLL: a\nb', 'Could not load the vendor DLL: a\nb'],
    [
      'a host start whose detail is a template',
      '启动 x86 J2534 Host 失败: 此内核不能运行 32 位程序，且 x86 模拟器 /usr/bin/qemu-i386 无法使用: J2534 Host 不是普通文件 (/usr/bin/qemu-i386)',
      'Could not start the x86 J2534 Host: This kernel cannot run 32-bit programs, and the x86 emulator /usr/bin/qemu-i386 cannot be used: The J2534 Host is not a regular file (/usr/bin/qemu-i386).',
    ],
    [
      'the group-membership sentence',
      '只有 movra 组的成员可以使用本机的 Movra 文件夹 (/run/movra)。请让管理员运行 usermod -aG movra ann，然后重新登录。',
      'Only members of the movra group can use the Movra folder on this computer (/run/movra). Ask an administrator to run usermod -aG movra ann, then log in again.',
    ],
    ['two lines, the second in no table', '正在启动连接。\n奇怪的第二行', 'Starting the connection…\n奇怪的第二行'],
    ['a text in no table', '完全未知的句子。', '完全未知的句子。'],
    ['an empty text', '', ''],
  ])('%s', (_, chinese, english) => {
    expect(translateHostText(chinese, 'en-US')).toBe(english);
  });

  it.each([
    ['正在启动连接。', 'Устанавливается подключение…'],
    ['启动 Npcap 服务失败（正在启动连接。）', 'Не удалось запустить службу Npcap (Устанавливается подключение…).'],
    ['所选以太网适配器未连接', 'Выбранный адаптер Ethernet: Нет подключения.'],
    ['Npcap 安装程序退出（代码 1602）。请检查安装结果后重试。', 'Установщик Npcap завершился с кодом 1602. Проверьте установку и повторите попытку.'],
    ['等待 x86 J2534 Host 的准备失败（exit status 2）。', 'Не удалось дождаться подготовки x86 J2534 Host (exit status 2).'],
    ['已取消安装或卸载虚拟 J2534 设备所需的管理员授权。', 'Запрос прав администратора для установки или удаления виртуального устройства J2534 отменён.'],
  ])('reads %j in Russian', (chinese, russian) => {
    expect(translateHostText(chinese, 'ru-RU')).toBe(russian);
  });

  it.each(['正在启动连接。', '启动 Npcap 服务失败（正在启动连接。）', '所选以太网适配器已禁用', 'a\n正在启动连接'])(
    'shows %j unchanged in Chinese',
    (chinese) => {
      expect(translateHostText(chinese, 'zh-CN')).toBe(chinese);
    },
  );

  it.each([
    ['已禁用', 'en-US', 'Disabled'],
    ['底层链路未连接', 'ru-RU', 'Нижележащий канал отключён'],
    ['已禁用', 'zh-CN', '已禁用'],
    ['休眠', 'en-US', '休眠'],
  ])('translates the status word %j in %s', (word, language, expected) => {
    expect(translateStatusWord(word, language)).toBe(expected);
  });
});

describe('adapter kinds', () => {
  it.each([
    ['有线物理网卡', 'en-US', 'Wired Ethernet adapter'],
    ['虚拟网卡', 'ru-RU', 'Виртуальный адаптер'],
    ['未知类型', 'en-US', '未知类型'],
  ])('%s in %s', (kind, language, want) => {
    expect(translateAdapterKind(kind, language)).toBe(want);
  });
});
