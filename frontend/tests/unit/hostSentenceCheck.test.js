import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it } from 'vitest';
import { checkTree, extractLiterals, extractTexts, isCovered, parseAllowList } from '../../scripts/hostSentenceCheck.js';

const texts = (src) => extractLiterals(src).map((l) => l.text);

describe('C++ string literals', () => {
  it.each([
    ['a plain literal', 'f("正在启动连接。");', ['正在启动连接。']],
    ['adjacent literals, joined', 'f("正在启动" /* c */\n  "连接。");', ['正在启动连接。']],
    ['literals split by a token', 'f("a", "b");', ['a', 'b']],
    ['prefixed literals', 'u8"一" L"二" u"三" U"四"', ['一二三四']],
    ['a raw literal', 'R"x(a "quoted" )" b)x"', ['a "quoted" )" b']],
    ['a prefixed raw literal', 'u8R"(行一\n行二)"', ['行一\n行二']],
    ['escapes', String.raw`"a\"b\\c\n\t\x41\101\u4e2d\U00004e2d"`, ['a"b\\c\n\tAA中中']],
    ['a user-defined suffix', '"设备已关闭"sv; "x"s', ['设备已关闭', 'x']],
    ['line comments', '// "注释"\n"代码"', ['代码']],
    ['block comments', '/* "注释"\n */ "代码"', ['代码']],
    ['character literals holding quotes', `f('"'); g("一"); h('\\'');`, ['一']],
    ['digit separators', 'int n = 1\'000\'000; f("一"); char c = \'"\';', ['一']],
    ['a quote inside a comment', "// it's\n\"一\"", ['一']],
    ['a line continuation', '"一\\\n二"', ['一二']],
    ['identifiers that look like prefixes', 'Ru8 "一"; LR "二"', ['一', '二']],
  ])('%s', (_, src, expected) => {
    expect(texts(src)).toEqual(expected);
  });

  it('reports the line each literal starts on', () => {
    const src = '// one\n/* two\nthree */\nf(R"(a\nb)",\n  "c"\n  "d");\n"e"';
    expect(extractLiterals(src)).toEqual([
      { text: 'a\nb', line: 4 },
      { text: 'cd', line: 6 },
      { text: 'e', line: 8 },
    ]);
  });
});

describe('sentences built with +', () => {
  it.each([
    ['operands between literals', 'Fail("读取 " + view + " J2534 " + std::string(api) + " 注册表项: " + e.Text());', ['读取 {} J2534 {} 注册表项: {}']],
    ['an operand in front', 'auto s = prefix + "失败";', ['{}失败']],
    ['a member access and a call with several arguments', '"加载 " + p->name + f(a, b) + " 完成"', ['加载 {} 完成']],
    ['a comment between', '"一" + /* a, b; */ x + // c;\n "二"', ['一{}二']],
    ['separate arguments', 'f("一" + a, "二");', ['一{}', '二']],
    ['separate statements', 'a = "一" + b; c = d + "二";', ['一{}', '{}二']],
    ['a ternary between', 'x = "一" + (ok ? y : z) + "二";', ['一{}二']],
    ['increments are no joins', 'f("一"); ++i; g("二"); i++ ;', ['一', '二']],
    ['a literal inside an operand', '"一" + f("x") + "二"', ['一{}', 'x', '{}二']],
  ])('%s', (_, src, expected) => {
    expect(extractTexts(src).map((t) => t.text)).toEqual(expected);
  });
});

describe('coverage', () => {
  it.each([
    ['an exact sentence', '正在启动连接。', true],
    ['an exact sentence without its full stop', '正在启动连接', true],
    ['a status word', '底层链路未连接', true],
    ['a failure action', '启动 Npcap 服务', true],
    ['the open failure form', '{}失败（{}）', true],
    ['the open COM failure form', '{}失败（0x{:08X}）', true],
    ['a failure with its action written out', '启动 Npcap 服务失败（{}）', true],
    ['a format string of a template', 'Npcap 下载失败（HTTP {}），请重试。', true],
    ['a printf-style template', 'Npcap 下载失败（HTTP %d），请重试。', true],
    ['a template with named fields', '所选以太网适配器{status}', true],
    ['a sentence joined with +', '读取 {} J2534 {} 注册表项: {}', true],
    ['an action missing from the tables', '登记 Movra TAP 会话槽位', false],
    ['an unknown sentence', '无法读取内置托盘图标：{}', false],
    ['a fragment', '失败（', false],
  ])('%s: %j', (_, text, expected) => {
    expect(isCovered(text)).toBe(expected);
  });

  it('reads the allow-list with comments and escapes', () => {
    const allow = parseAllowList('# why\n\n控制连接已断开\r\n第一行\\n第二行\n# 不是条目\n反\\\\斜杠\n');
    expect([...allow]).toEqual(['控制连接已断开', '第一行\n第二行', '反\\斜杠']);
  });
});

describe('the source tree check', () => {
  let root;
  afterEach(() => root && rmSync(root, { recursive: true, force: true }));

  function tree(files) {
    root = mkdtempSync(join(tmpdir(), 'host-sentences-'));
    for (const [path, content] of Object.entries(files)) {
      mkdirSync(dirname(join(root, path)), { recursive: true });
      writeFileSync(join(root, path), content);
    }
    return root;
  }

  it('lists what is not covered, skips tests and other files, and reports stale allow-list entries', () => {
    tree({
      'src/app/a.cpp': 'auto x = "正在启动连接。";\nLog("控制连接已断开");\nauto y =\n  "没有翻译的句子";\n',
      'src/app/a.h': 'constexpr auto kWord = "已禁用";',
      'src/app/a_test.cpp': 'EXPECT_EQ(x, "测试里的句子");',
      'src/app/notes.txt': '"文本文件"',
      'tests/b.cpp': '"测试目录"',
    });
    const result = checkTree(root, new Set(['控制连接已断开', '早已删除的日志']));
    expect(result.files).toBe(2);
    expect(result.found.map((l) => l.text)).toEqual(['正在启动连接。', '控制连接已断开', '没有翻译的句子', '已禁用']);
    expect(result.uncovered).toEqual([{ file: 'src/app/a.cpp', line: 4, text: '没有翻译的句子' }]);
    expect(result.stale).toEqual(['早已删除的日志']);
  });

  it('passes an empty tree, and the command fails with the place of an uncovered text', () => {
    const script = fileURLToPath(new URL('../../scripts/check-host-sentences.js', import.meta.url));
    const allow = join(tree({ 'src/x/y.cpp': 'f("没有翻译的句子");', 'allow.txt': '# none\n' }), 'allow.txt');
    let failure;
    try {
      execFileSync(process.execPath, [script, '--root', root, '--allow', allow], { stdio: 'pipe' });
    } catch (err) {
      failure = err;
    }
    expect(failure?.status).toBe(1);
    expect(String(failure.stderr)).toContain('src/x/y.cpp:1:');

    rmSync(join(root, 'src'), { recursive: true });
    const out = execFileSync(process.execPath, [script, '--root', root, '--allow', allow], { encoding: 'utf8' });
    expect(out).toContain('0 C++ files, 0 Chinese texts, 0 not covered');
  }, 30_000);
});
