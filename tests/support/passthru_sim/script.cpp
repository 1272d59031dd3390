/*
 * Turns script text into the settings, ECUs and faults held in a Script. ParseScript cuts the text
 * into lines and gives each to ParseLine, which picks a branch by the lower-cased first word and
 * reads the rest through one Words cursor. The parsing helpers move that shared cursor on, so the
 * order of their calls is the grammar of a line. They report problems as text, an empty string
 * meaning success, and the first problem ends the parse. DefaultScript builds the state that a
 * script then changes.
 */
#include "script.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace movra::passthru_sim {
namespace {

// Matching ignores case, but OpName returns the spelling used here, so Fault::op holds exactly one
// of these strings.
constexpr std::array<std::string_view, 15> kOps = {"Open",
                                                   "Close",
                                                   "Connect",
                                                   "Disconnect",
                                                   "ReadMsgs",
                                                   "WriteMsgs",
                                                   "StartMsgFilter",
                                                   "StopMsgFilter",
                                                   "StartPeriodicMsg",
                                                   "StopPeriodicMsg",
                                                   "Ioctl",
                                                   "ReadVersion",
                                                   "SetProgrammingVoltage",
                                                   "GetLastError",
                                                   "load"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The prefix is optional and matched in any case: "PassThruReadMsgs" and "readmsgs" both give
// "ReadMsgs".
std::optional<std::string> OpName(std::string_view word) {
  std::string_view name = word;
  if (Lower(name).starts_with("passthru")) name.remove_prefix(8);
  for (std::string_view op : kOps)
    if (Lower(op) == Lower(name)) return std::string(op);
  return std::nullopt;
}

// The whole word must be a number that fits 32 bits. "0x7E0" gives 2016, while "12ms", "-1", a
// bare "0x" and 4294967296 all give nullopt.
std::optional<uint32_t> ParseNumber(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Decodes in one pass, so "a\x3bb" becomes "a;b". A backslash before any other character is
// dropped and that character kept, which is how a doubled backslash yields one; a single backslash
// at the very end stays.
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char next = text[++i];
    if (next == 'n') {
      out.push_back('\n');
    } else if (next == 't') {
      out.push_back('\t');
    } else if (next == 'x' && i + 2 < text.size()) {
      auto byte = ParseHex(text.substr(i + 1, 2));
      // The size check matters because ParseHex accepts two blanks as zero bytes. When the digits
      // are bad, the backslash and x are put out as they stand and the loop goes on with the
      // characters after them.
      if (byte && byte->size() == 1) {
        out.push_back(static_cast<char>((*byte)[0]));
        i += 2;
      } else {
        out += "\\x";
      }
    } else {
      out.push_back(next);
    }
  }
  return out;
}

// A line split into words, with the untouched rest of the line after each word.
class Words {
 public:
  // Holds only a view, so the line's text must outlive this object. A copy is an independent
  // cursor on the same line, which ParseLine uses to look ahead.
  explicit Words(std::string_view line) : line_(line) {}
  // Leaves the cursor on the blank that ended the word, not past it; Rest relies on this.
  std::optional<std::string_view> Next() {
    while (pos_ < line_.size() && (line_[pos_] == ' ' || line_[pos_] == '\t')) ++pos_;
    if (pos_ >= line_.size()) return std::nullopt;
    const size_t start = pos_;
    while (pos_ < line_.size() && line_[pos_] != ' ' && line_[pos_] != '\t') ++pos_;
    return line_.substr(start, pos_ - start);
  }
  std::optional<uint32_t> Number() {
    auto word = Next();
    return word ? ParseNumber(*word) : std::nullopt;
  }
  // The rest of the line after one separating blank, escapes decoded.
  std::string Rest() {
    // Skips just the one separating blank. Further blanks, leading or trailing, belong to the
    // text: "firmware", two blanks and "A" give " A".
    if (pos_ < line_.size()) ++pos_;
    std::string_view rest = line_.substr(std::min(pos_, line_.size()));
    pos_ = line_.size();
    return Unescape(rest);
  }
  // Blanks alone count as the end. The cursor is put back so that a following Next or Rest starts
  // where it would have without this check.
  bool AtEnd() {
    const size_t saved = pos_;
    const bool end = !Next();
    pos_ = saved;
    return end;
  }

 private:
  std::string_view line_;
  size_t pos_ = 0;
};

// Parses the part of a fault line after "fault"; an error text on failure.
std::string ParseFault(Words& words, Fault& fault) {
  // Fills the fault as it reads, so after an error it is half set and the caller must drop it.
  // "ReadMsgs from 3 times 2 status 7" sets op, then from = 3 and times = 2 in the loop, then ends
  // with action kStatus and number 7.
  auto op_word = words.Next();
  auto op = op_word ? OpName(*op_word) : std::nullopt;
  if (!op) return "fault: unknown op";
  fault.op = *op;
  // Qualifiers may come in any order, and a repeated one overwrites the earlier value. The first
  // word that is not a qualifier must be the action, and each action branch returns.
  for (;;) {
    auto word = words.Next();
    if (!word) return "fault: action missing";
    const std::string w = Lower(*word);
    if (w == "ioctl" || w == "from" || w == "times") {
      auto n = words.Number();
      if (!n) return "fault: " + w + " needs a number";
      if (w == "ioctl") fault.ioctl = *n;
      // Calls are counted from 1, so "from 0" is taken as 1.
      if (w == "from") fault.from = std::max<uint32_t>(*n, 1);
      if (w == "times") fault.times = *n;
      continue;
    }
    struct Plain {
      std::string_view name;
      FaultAction action;
    };
    static constexpr Plain kPlain[] = {{"hang", FaultAction::kHang},
                                       {"abort", FaultAction::kAbort},
                                       {"oversize", FaultAction::kOversize},
                                       {"repoint", FaultAction::kRepoint}};
    for (const auto& p : kPlain) {
      if (w == p.name) {
        fault.action = p.action;
        return words.AtEnd() ? "" : "fault: junk after " + w;
      }
    }
    struct Numbered {
      std::string_view name;
      FaultAction action;
    };
    static constexpr Numbered kNumbered[] = {{"status", FaultAction::kStatus},
                                             {"delay", FaultAction::kDelay},
                                             {"exit", FaultAction::kExit},
                                             {"datasize", FaultAction::kDataSize}};
    for (const auto& p : kNumbered) {
      if (w != p.name) continue;
      auto n = words.Number();
      if (!n) return "fault: " + w + " needs a number";
      fault.action = p.action;
      fault.number = *n;
      // Only status may carry something after its number.
      if (p.action != FaultAction::kStatus) return words.AtEnd() ? "" : "fault: junk after " + w;
      if (words.AtEnd()) return "";
      auto text_word = words.Next();
      if (!text_word || Lower(*text_word) != "text") return "fault: status takes only text";
      fault.text = words.Rest();
      return "";
    }
    if (w == "stdout" || w == "spawn") {
      fault.action = w == "stdout" ? FaultAction::kStdout : FaultAction::kSpawn;
      fault.text = words.Rest();
      // An empty text is accepted for stdout, but spawn uses the text as the name of its pid file.
      if (fault.action == FaultAction::kSpawn && fault.text.empty())
        return "fault: spawn needs a pid file";
      return "";
    }
    return "fault: unknown action " + w;
  }
}

// Errors come back without the directive's name, which the caller puts in front. The IDs are
// stored only if both parse.
std::string ParseEcuIds(Words& words, Ecu& ecu, bool with_functional) {
  auto request = words.Number();
  auto response = words.Number();
  if (!request || !response) return "needs a request and a response ID";
  ecu.request_id = *request;
  ecu.response_id = *response;
  // A line without "functional" removes the functional ID set before: "ecu 0x7E0 0x7E8" drops the
  // default 0x7DF.
  ecu.functional_id.reset();
  if (with_functional && !words.AtEnd()) {
    auto word = words.Next();
    auto id = words.Number();
    if (!word || Lower(*word) != "functional" || !id) return "expected functional <id>";
    ecu.functional_id = *id;
  }
  return words.AtEnd() ? "" : "junk at the end";
}

// The result points into script.ecus, so adding or erasing an ECU can invalidate it.
Ecu* FindEcu(Script& script, bool echo) {
  for (auto& ecu : script.ecus)
    if (ecu.echo == echo) return &ecu;
  return nullptr;
}

std::string ParseLine(std::string_view line, Script& script) {
  Words words(line);
  auto first = words.Next();
  // A '#' starts a comment only at the first word; in "firmware A #1" it is part of the text.
  if (!first || first->starts_with("#")) return "";
  const std::string key = Lower(*first);
  if (key == "fault") {
    Fault fault;
    std::string err = ParseFault(words, fault);
    if (err.empty()) script.faults.push_back(std::move(fault));
    return err;
  }
  if (key == "ecu" || key == "echo") {
    const bool echo = key == "echo";
    if (!words.AtEnd()) {
      // Looks ahead on a copy, so that words still stands before the request ID when the line is
      // not "off".
      Words peek = words;
      if (auto w = peek.Next(); w && Lower(*w) == "off") {
        // The answer table goes with the ECU. A later "ecu" line creates one with an empty table,
        // whereas without "off" new IDs keep the existing answers.
        std::erase_if(script.ecus, [&](const Ecu& e) { return e.echo == echo; });
        return peek.AtEnd() ? "" : key + ": junk after off";
      }
    }
    Ecu* ecu = FindEcu(script, echo);
    if (ecu == nullptr) {
      script.ecus.push_back(Ecu{.echo = echo});
      // Taken after push_back, which may move the elements.
      ecu = &script.ecus.back();
    }
    std::string err = ParseEcuIds(words, *ecu, !echo);
    return err.empty() ? "" : key + ": " + err;
  }
  if (key == "respond") {
    std::string rest = words.Rest();
    const size_t eq = rest.find('=');
    if (eq == std::string::npos) return "respond: expected <request> = <response>";
    auto request = ParseHex(std::string_view(rest).substr(0, eq));
    auto response = ParseHex(std::string_view(rest).substr(eq + 1));
    // An empty request is refused, but an empty response is valid and means no answer. ParseHex
    // skips the blanks around '='.
    if (!request || request->empty() || !response) return "respond: bad hex";
    Ecu* ecu = FindEcu(script, false);
    if (ecu == nullptr) return "respond: the ECU is off";
    // Replaces an existing answer to the same request or adds a new one.
    ecu->table[*request] = *response;
    return "";
  }
  struct NumberKnob {
    std::string_view name;
    // A pointer to member lets one loop serve every numeric setting; a new one needs just a row in
    // kNumbers.
    uint32_t Script::*field;
  };
  static constexpr NumberKnob kNumbers[] = {{"ecu-delay", &Script::ecu_delay_ms},
                                            {"vbatt", &Script::vbatt_mv},
                                            {"channel-limit", &Script::channel_limit},
                                            {"filter-limit", &Script::filter_limit},
                                            {"periodic-limit", &Script::periodic_limit}};
  for (const auto& knob : kNumbers) {
    if (key != knob.name) continue;
    auto n = words.Number();
    if (!n || !words.AtEnd()) return key + ": needs one number";
    script.*knob.field = *n;
    return "";
  }
  struct TextKnob {
    std::string_view name;
    std::string Script::*field;
  };
  static constexpr TextKnob kTexts[] = {{"firmware", &Script::firmware},
                                        {"dll-version", &Script::dll_version},
                                        {"api-version", &Script::api_version},
                                        {"dice-text", &Script::dice_text},
                                        {"vin", &Script::vin}};
  for (const auto& knob : kTexts) {
    if (key != knob.name) continue;
    script.*knob.field = words.Rest();
    // Counts bytes after escapes are decoded, and a trailing blank counts too.
    if (key == "vin" && script.vin.size() != 17) return "vin: needs 17 characters";
    return "";
  }
  if (key == "device-name") {
    // The field is optional, so a bare "device-name" sets an empty name, which differs from no
    // name set.
    script.device_name = words.Rest();
    return "";
  }
  if (key == "layout") {
    auto word = words.Next();
    // Unlike the directive itself, the value must be in lower case, as it is stored unchanged.
    if (!word || (*word != "auto" && *word != "natural" && *word != "packed") || !words.AtEnd())
      return "layout: auto, natural or packed";
    script.layout = std::string(*word);
    return "";
  }
  if (key == "idle-exit") {
    auto ms = words.Number();
    if (!ms) return "idle-exit: needs milliseconds";
    script.idle_exit_ms = *ms;
    // Without a code, the one already in the script stays, 0 by default.
    if (!words.AtEnd()) {
      auto code = words.Number();
      if (!code || !words.AtEnd()) return "idle-exit: bad exit code";
      script.idle_exit_code = *code;
    }
    return "";
  }
  return "unknown directive " + key;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> head, std::string_view tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

// high holds the first digit of a pair, or -1 between pairs: in "1A", 1 waits until A makes 1 << 4
// | 10 = 0x1A. Blanks may separate bytes but not digits, so "1 A" fails. Empty or blank text gives
// an empty vector, not nullopt.
std::optional<std::vector<uint8_t>> ParseHex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (high >= 0) return std::nullopt;  // a lone digit before a blank
      continue;
    }
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

Script DefaultScript() {
  Script script;
  Ecu obd{.request_id = 0x7E0, .response_id = 0x7E8, .functional_id = 0x7DF};
  const auto vin = [&] { return script.vin; };
  obd.table = {
      {{0x01, 0x00}, {0x41, 0x00, 0xBE, 0x3F, 0xA8, 0x13}},  // supported PIDs
      {{0x01, 0x0C}, {0x41, 0x0C, 0x1A, 0xF8}},              // engine speed
      {{0x01, 0x0D}, {0x41, 0x0D, 0x32}},                    // vehicle speed
      {{0x09, 0x02}, Concat({0x49, 0x02, 0x01}, vin())},     // VIN: a multi-frame answer
      {{0x10, 0x01}, {0x50, 0x01, 0x00, 0x32, 0x01, 0xF4}},
      {{0x10, 0x03}, {0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}},
      {{0x22, 0xF1, 0x90}, Concat({0x62, 0xF1, 0x90}, vin())},
      {{0x27, 0x01}, {0x67, 0x01, 0x12, 0x34}},
      {{0x3E, 0x00}, {0x7E, 0x00}},
      {{0x3E, 0x80}, {}},  // tester present, no answer wanted
  };
  script.ecus.push_back(std::move(obd));
  // Has no table, as it answers with the request itself, and no functional ID.
  script.ecus.push_back(Ecu{.request_id = 0x7E1, .response_id = 0x7E9, .echo = true});
  return script;
}

// Changes only what the text names, so several texts can be applied in turn. An error left by an
// earlier call keeps the loop from running. Lines before a bad one stay applied.
void ParseScript(std::string_view text, Script& script) {
  const std::string old_vin = script.vin;
  size_t line_no = 0;
  size_t pos = 0;
  // With pos equal to the size, one last empty line is parsed, which does nothing; then pos
  // becomes size + 1 and the loop ends.
  while (pos <= text.size() && script.error.empty()) {
    size_t end = text.find_first_of("\n;", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Accepts files with CRLF line ends; otherwise the '\r' would become part of the last word or
    // text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_no;
    if (std::string err = ParseLine(line, script); !err.empty())
      script.error = "line " + std::to_string(line_no) + ": " + err;
    pos = end + 1;
  }
  // A new VIN also changes the default answers that carry it.
  if (script.vin != old_vin) {
    // Runs after the last line, so the "vin" line may stand anywhere in the text. Entries are
    // rewritten only where they exist, none is added; each answer is 3 header bytes plus the 17 of
    // the VIN, 20 in all.
    for (auto& ecu : script.ecus) {
      for (auto& [request, response] : ecu.table) {
        if (request == std::vector<uint8_t>{0x09, 0x02})
          response = Concat({0x49, 0x02, 0x01}, script.vin);
        if (request == std::vector<uint8_t>{0x22, 0xF1, 0x90})
          response = Concat({0x62, 0xF1, 0x90}, script.vin);
      }
    }
  }
}

}  // namespace movra::passthru_sim
