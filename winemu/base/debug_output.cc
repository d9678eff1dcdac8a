/*
 * Sends debug text to standard error when the environment asks for it, and stores it in one
 * mutex-guarded capture while capturing is on. Wide text is converted to UTF-8 and joins the
 * narrow path, so both share one order and one limit. The debugger checks use neither: they read
 * the process status and an atomic flag.
 */
#include "winemu/base/debug_output.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>

namespace winemu {
namespace {

constexpr size_t kMaxCaptured = 10000;

struct Capture {
  std::mutex lock;
  bool active = false;
  std::deque<std::string> lines;
};

Capture& GetCapture() {
  // Not deleted, so a thread still writing during process exit finds a live mutex.
  static Capture* capture = new Capture;
  return *capture;
}

std::atomic<bool> g_kernel_debugger{false};

bool ForwardToStderr() {
  // The environment is read once, at the first non-null string; later changes have no effect.
  static const bool forward = [] {
    const char* v = std::getenv("TARNVIK_DEBUG_OUTPUT");
    return v && std::strcmp(v, "stderr") == 0;
  }();
  return forward;
}

}  // namespace

void OutputDebugStringA(const char* text) {
  if (!text) return;
  if (ForwardToStderr()) {
    std::fputs(text, stderr);
  }
  Capture& c = GetCapture();
  std::lock_guard<std::mutex> guard(c.lock);
  if (!c.active) return;
  c.lines.emplace_back(text);
  // Drops the oldest string: the 10001st pushes out the first.
  if (c.lines.size() > kMaxCaptured) c.lines.pop_front();
}

void OutputDebugStringW(const char16_t* text) {
  if (!text) return;
  OutputDebugStringA(Utf16ToUtf8(text).c_str());
}

void StartDebugOutputCapture() {
  Capture& c = GetCapture();
  std::lock_guard<std::mutex> guard(c.lock);
  c.active = true;
}

void StopDebugOutputCapture() {
  Capture& c = GetCapture();
  std::lock_guard<std::mutex> guard(c.lock);
  c.active = false;
  c.lines.clear();
}

std::vector<std::string> TakeDebugOutput() {
  Capture& c = GetCapture();
  std::lock_guard<std::mutex> guard(c.lock);
  std::vector<std::string> out(c.lines.begin(), c.lines.end());
  c.lines.clear();
  return out;
}

bool IsDebuggerPresent() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) {
      // Skips the 10 characters of "TracerPid:"; atoi passes over the blank before the number, and
      // 0 means no tracer.
      return std::atoi(line.c_str() + 10) != 0;
    }
  }
  return false;
}

bool IsKernelDebuggerPresent() { return g_kernel_debugger.load(); }
void SetKernelDebuggerPresent(bool present) { g_kernel_debugger = present; }

}  // namespace winemu
