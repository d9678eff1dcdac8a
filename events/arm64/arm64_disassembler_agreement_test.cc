// The decoder against two real disassemblers: every word of the compiled
// fixtures (clang for aarch64 Windows, gcc for aarch64 Linux, -O0 and -O2)
// that llvm-objdump-14 and aarch64-linux-gnu-objdump disassemble is decoded,
// and each recognised word must have the oracle's mnemonic and operands (the
// text syntax is ours, so both sides are reduced to values first). Words of
// the branch and frame classes the oracles name must be recognised.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "events/arm64/arm64_format.h"
#include "events/arm64/arm64_instruction.h"

#ifndef TK_ARM64_DUMP_DIR
#define TK_ARM64_DUMP_DIR ""
#endif

namespace {

struct OracleLine {
  std::string file;
  uint64_t address = 0;
  uint32_t word = 0;
  std::string mnemonic;
  std::vector<std::string> operands;
};

std::string Trim(std::string s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// Splits operands at commas outside brackets.
std::vector<std::string> SplitOperands(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  int depth = 0;
  for (char c : text) {
    if (c == '[') ++depth;
    if (c == ']') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(Trim(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!Trim(current).empty()) out.push_back(Trim(current));
  return out;
}

std::vector<OracleLine> ReadDump(const std::string& path) {
  std::vector<OracleLine> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string addr = Trim(line.substr(0, colon));
    if (addr.empty() || addr.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    std::string rest = line.substr(colon + 1);
    // The word: one 8-digit group (GNU) or four byte groups (llvm).
    std::istringstream fields(rest);
    std::string token;
    std::vector<std::string> hex;
    size_t consumed = 0;
    while (fields >> token && token.find_first_not_of("0123456789abcdef") == std::string::npos &&
           (token.size() == 2 || token.size() == 8)) {
      hex.push_back(token);
      consumed = static_cast<size_t>(fields.tellg());
      if (token.size() == 8 || hex.size() == 4) break;
    }
    OracleLine entry;
    entry.file = path;
    entry.address = std::strtoull(addr.c_str(), nullptr, 16);
    if (hex.size() == 1 && hex[0].size() == 8) {
      entry.word = static_cast<uint32_t>(std::strtoul(hex[0].c_str(), nullptr, 16));
    } else if (hex.size() == 4) {
      for (int i = 3; i >= 0; --i)
        entry.word =
            (entry.word << 8) | static_cast<uint32_t>(std::strtoul(hex[i].c_str(), nullptr, 16));
    } else {
      continue;
    }
    std::string text = Trim(rest.substr(consumed));
    for (const char* cut : {"//", "<", ";"}) {
      const size_t at = text.find(cut);
      if (at != std::string::npos) text = Trim(text.substr(0, at));
    }
    const size_t space = text.find_first_of(" \t");
    entry.mnemonic = text.substr(0, space);
    if (space != std::string::npos) entry.operands = SplitOperands(Trim(text.substr(space)));
    lines.push_back(entry);
  }
  return lines;
}

std::optional<int64_t> ParseNumber(std::string s) {
  if (!s.empty() && s[0] == '#') s = s.substr(1);
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s = s.substr(1);
  }
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  uint64_t value = 0;
  if (s.rfind("0x", 0) == 0) {
    value = std::strtoull(s.c_str() + 2, &end, 16);
  } else {
    value = std::strtoull(s.c_str(), &end, 10);
  }
  if (end == nullptr || *end != '\0') return std::nullopt;
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// The oracle's operands reduced to values: registers as text, numbers as
// decimal, memory as "[base,disp,mode]"; a trailing "lsl #n" shifts the
// number before it.
std::vector<std::string> CanonicalOracle(const OracleLine& line, bool pc_relative_last, bool& ok) {
  std::vector<std::string> out;
  std::vector<int64_t> numbers;
  ok = true;
  const auto& ops = line.operands;
  for (size_t i = 0; i < ops.size(); ++i) {
    const std::string& op = ops[i];
    if (op.rfind("lsl #", 0) == 0 && !out.empty() && out.back().rfind("n:", 0) == 0) {
      const auto shift = ParseNumber(op.substr(4));
      const auto prev = ParseNumber(out.back().substr(2));
      if (!shift || !prev) return ok = false, out;
      out.back() =
          "n:" + std::to_string(static_cast<int64_t>(static_cast<uint64_t>(*prev) << *shift));
      continue;
    }
    if (op[0] == '[') {
      const bool pre = op.back() == '!';
      const std::string inner = op.substr(1, op.find(']') - 1);
      const auto parts = SplitOperands(inner);
      int64_t disp = 0;
      if (parts.size() == 2) {
        const auto value = ParseNumber(parts[1]);
        if (!value) return ok = false, out;
        disp = *value;
      } else if (parts.size() != 1) {
        return ok = false, out;
      }
      std::string mode = pre ? "pre" : "off";
      if (!pre && i + 1 < ops.size() && ops[i + 1][0] == '#') {
        const auto value = ParseNumber(ops[i + 1]);
        if (!value) return ok = false, out;
        disp = *value;
        mode = "post";
        ++i;
      }
      out.push_back("[" + parts[0] + "," + std::to_string(disp) + "," + mode + "]");
      continue;
    }
    const bool last = i + 1 == ops.size();
    if (op[0] == '#' || (last && pc_relative_last)) {
      std::string number = op;
      if (last && pc_relative_last && number.rfind("0x", 0) != 0 && number[0] != '#')
        number = "0x" + number;
      auto value = ParseNumber(number);
      if (!value) return ok = false, out;
      // llvm-objdump prints an ADR's offset ("#16") where GNU prints its
      // target.
      if (line.mnemonic == "adr" && op[0] == '#') *value += static_cast<int64_t>(line.address);
      out.push_back("n:" + std::to_string(*value));
      continue;
    }
    out.push_back(op);
  }
  return out;
}

std::string RegisterText(Arm64Register reg) {
  std::string text;
  if (Arm64Format::FormatRegister(text, reg) != kStatusSuccess) return "?";
  return text;
}

struct Form {
  std::string mnemonic;
  std::vector<std::string> operands;
};

// The forms the oracles may print for a decoded instruction (their
// preferred aliases included).
std::vector<Form> OurForms(const Arm64Instruction& ins, uint64_t address) {
  static const char* const kNames[] = {
      "???", "b",    "bl",   "br",   "blr",  "ret",  "b",    "cbz", "cbnz", "tbz", "tbnz", "svc",
      "nop", "movz", "movk", "movn", "add",  "sub",  "adrp", "adr", "add",  "sub", "orr",  "orn",
      "stp", "ldp",  "str",  "ldr",  "stur", "ldur", "str",  "ldr", "str",  "ldr"};
  static const char* const kConditions[] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                            "hi", "ls", "ge", "lt", "gt", "le", "al", "nv"};
  Form form;
  form.mnemonic = kNames[ins.mnemonic];
  if (ins.mnemonic == kArm64BCond) form.mnemonic += std::string(".") + kConditions[ins.condition];
  for (unsigned i = 0; i < ins.operandCount; ++i) {
    const Arm64Operand& op = ins.operands[i];
    switch (op.type) {
      case Arm64OperandType::Register:
        form.operands.push_back(RegisterText(op.reg));
        break;
      case Arm64OperandType::Immediate:
        if (op.immPcRelative != 0) {
          const uint64_t base = ins.mnemonic == kArm64Adrp ? (address & ~uint64_t{0xFFF}) : address;
          form.operands.push_back("n:" + std::to_string(static_cast<int64_t>(base + op.imm)));
        } else {
          form.operands.push_back("n:" + std::to_string(op.imm));
        }
        break;
      case Arm64OperandType::Memory: {
        const char* mode = op.mode == Arm64IndexMode::PreIndex    ? "pre"
                           : op.mode == Arm64IndexMode::PostIndex ? "post"
                                                                  : "off";
        form.operands.push_back("[" + RegisterText(op.base) + "," + std::to_string(op.disp) + "," +
                                mode + "]");
        break;
      }
      case Arm64OperandType::None:
        break;
    }
  }
  std::vector<Form> forms{form};
  const auto& o = form.operands;
  switch (ins.mnemonic) {
    case kArm64Ret:
      if (o[0] == "x30") forms.push_back({"ret", {}});
      break;
    case kArm64AddImm:
      if (ins.operands[2].imm == 0 &&
          (IsArm64StackPointer(ins.operands[0].reg) || IsArm64StackPointer(ins.operands[1].reg)))
        forms.push_back({"mov", {o[0], o[1]}});
      break;
    case kArm64Movz:
      forms.push_back({"mov", {o[0], o[1]}});
      break;
    case kArm64Movn: {
      const int64_t value = ins.is64
                                ? ~ins.operands[1].imm
                                : static_cast<int32_t>(~static_cast<uint32_t>(ins.operands[1].imm));
      forms.push_back({"mov", {o[0], "n:" + std::to_string(value)}});
      break;
    }
    case kArm64OrrReg:
      if (o[1] == "xzr" || o[1] == "wzr") forms.push_back({"mov", {o[0], o[2]}});
      break;
    case kArm64OrnReg:
      if (o[1] == "xzr" || o[1] == "wzr") forms.push_back({"mvn", {o[0], o[2]}});
      break;
    case kArm64SubReg:
      if (o[1] == "xzr" || o[1] == "wzr") forms.push_back({"neg", {o[0], o[2]}});
      break;
    default:
      break;
  }
  return forms;
}

std::string Joined(const std::string& mnemonic, const std::vector<std::string>& ops) {
  std::string text = mnemonic;
  for (const auto& op : ops) text += " " + op;
  return text;
}

std::string OracleMnemonic(std::string m) {
  if (m == "b.hs") return "b.cs";
  if (m == "b.lo") return "b.cc";
  if (m == "movz") return "mov";
  return m;
}

TEST(Arm64DisassemblerAgreement, DecodedWordsMatchBothDisassemblers) {
  const std::string dir = TK_ARM64_DUMP_DIR;
  if (dir.empty()) GTEST_SKIP() << "no disassembly fixtures in this build";
  {
    std::ifstream missing(dir + "/MISSING");
    if (missing) {
      std::string why;
      std::getline(missing, why);
      GTEST_SKIP() << why;
    }
  }
  std::map<std::string, int> decoded_by_mnemonic;
  std::set<std::string> oracles;
  int compared = 0;
  for (const char* object : {"win_O0", "win_O2", "linux_O0", "linux_O2"}) {
    for (const char* tool : {"llvm", "gnu"}) {
      const std::string path = dir + "/" + object + "." + tool + ".dump";
      const auto lines = ReadDump(path);
      ASSERT_GT(lines.size(), 40u) << path;
      oracles.insert(tool);
      for (const OracleLine& line : lines) {
        Arm64Instruction ins;
        const uint8_t bytes[4] = {
            static_cast<uint8_t>(line.word), static_cast<uint8_t>(line.word >> 8),
            static_cast<uint8_t>(line.word >> 16), static_cast<uint8_t>(line.word >> 24)};
        const bool decoded = Arm64Decode(bytes, 4, ins);
        const std::string m = OracleMnemonic(line.mnemonic);
        // Words the agent relies on must be recognised.
        const bool must_decode = m == "b" || m == "bl" || m == "br" || m == "blr" || m == "ret" ||
                                 m == "cbz" || m == "cbnz" || m == "tbz" || m == "tbnz" ||
                                 m == "svc" || m == "nop" || m == "adrp" || m == "adr" ||
                                 m.rfind("b.", 0) == 0 ||
                                 ((m == "stp" || m == "ldp") && !line.operands.empty() &&
                                  (line.operands[0][0] == 'x' || line.operands[0][0] == 'w'));
        if (must_decode) {
          EXPECT_TRUE(decoded) << path << " @" << std::hex << line.address << " " << line.word
                               << " " << line.mnemonic;
        }
        if (!decoded) continue;
        const bool pc_relative =
            ins.operandCount > 0 && ins.operands[ins.operandCount - 1].immPcRelative != 0;
        bool ok = false;
        const auto theirs = CanonicalOracle(line, pc_relative, ok);
        ASSERT_TRUE(ok) << path << " @" << std::hex << line.address;
        bool matched = false;
        std::string ours;
        for (const Form& form : OurForms(ins, line.address)) {
          ours += "  {" + Joined(form.mnemonic, form.operands) + "}";
          if (form.mnemonic == m && form.operands == theirs) matched = true;
        }
        EXPECT_TRUE(matched) << path << " @" << std::hex << line.address << " word " << line.word
                             << ": oracle {" << Joined(m, theirs) << "} ours" << ours;
        ++decoded_by_mnemonic[std::to_string(ins.mnemonic)];
        ++compared;
      }
    }
  }
  EXPECT_EQ(oracles.size(), 2u);
  EXPECT_GT(compared, 400);
  // The fixtures exercise every class the unwinder and the call-site test
  // use.
  for (uint16_t m :
       {kArm64B,      kArm64Bl,   kArm64Blr,    kArm64Ret,    kArm64BCond,  kArm64Cbz,
        kArm64Tbz,    kArm64Tbnz, kArm64Svc,    kArm64Movz,   kArm64Movk,   kArm64AddImm,
        kArm64SubImm, kArm64Adrp, kArm64OrrReg, kArm64Stp,    kArm64Ldp,    kArm64StrImm,
        kArm64LdrImm, kArm64Stur, kArm64Ldur,   kArm64StrPre, kArm64LdrPost}) {
    EXPECT_GT(decoded_by_mnemonic[std::to_string(m)], 0) << "mnemonic " << m;
  }
}

}  // namespace
