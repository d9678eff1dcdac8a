// The CPU trace of a bundle: the recorder's command lines in their order,
// the success entry, each failure's error entry, and a real recording made
// with perf where the kernel lets this host record.
#include "install/diagnostics/cpu_trace.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "install/diagnostics/diagnostics_test_util.h"
#include "testing/forked_child.h"
#include "winemu/files/file_mapping.h"

namespace {

// A recorder that logs its command lines to "calls.log" and exits as the
// "plan" file beside it says ("<step> <exit code>" lines; steps cancel,
// start, startfile, stopskip, stop); a successful stop writes "TRACEDATA"
// to the named file unless the plan holds "nofile".
constexpr char kScriptedRecorder[] = R"sh(#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
printf '%s\n' "$*" >> "$here/calls.log"
case "$*" in
  -cancel) key=cancel ;;
  "-start CPU.Verbose") key=start ;;
  "-start CPU.Verbose -filemode") key=startfile ;;
  -stop*-skipPdbGen) key=stopskip ;;
  -stop*) key=stop ;;
  *) key=other ;;
esac
code=$(sed -n "s/^$key //p" "$here/plan")
echo "out of $key"
echo "err of $key" >&2
code=${code:-0}
if [ "$code" = 0 ] && [ "$1" = -stop ] && ! grep -q nofile "$here/plan"; then
  target=$(printf '%s' "${2#??}" | tr '\\' '/')
  printf 'TRACEDATA' > "$root$target"
fi
exit $code
)sh";

class CpuTraceTest : public tktest::DiagnosticsFixture {
 protected:
  void TearDown() override {
    winemu::SetReadOnlyMapHookForTesting(nullptr);
    tktest::DiagnosticsFixture::TearDown();
  }
  void InstallRecorder(const std::string& script, const std::string& plan) {
    std::filesystem::create_directories(root_ + "/Windows/System32");
    const std::string path = root_ + "/Windows/System32/wpr.exe";
    { std::ofstream(path, std::ios::binary) << script; }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    WriteLinuxFile("Windows/System32/plan", plan);
  }
  std::string Calls() { return ReadLinuxFile("Windows/System32/calls.log"); }
};

constexpr char kCommandLine[] = "command: C:\\Windows\\System32\\wpr.exe ";

TEST_F(CpuTraceTest, ARecorderThatCannotBeLaunchedGivesTheStartErrorWithoutArguments) {
  tktest::RecordingSink sink;
  EXPECT_NE(EndpointDiagnostics::StartCpuTrace(sink, *host_), kStatusSuccess);
  const auto errors = sink.Named("CPU_Trace_Error.txt");
  ASSERT_EQ(errors.size(), 1u);
  const std::string& text = errors[0].content;
  EXPECT_EQ(text.rfind("WPR start command failed with status: ", 0), 0u) << text;
  EXPECT_NE(text.find(std::string("\n") + kCommandLine + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("exit code"), std::string::npos) << text;
  EXPECT_EQ(errors[0].type, "text/plain");
  EXPECT_EQ(errors[0].description, "Tarnvik Kovagard log file");
}

TEST_F(CpuTraceTest, TheSecondStartFormAndTheSecondStopFormAreTried) {
  InstallRecorder(kScriptedRecorder, "cancel 4\nstart 3\nstopskip 2\n");
  tktest::RecordingSink sink;
  ASSERT_EQ(EndpointDiagnostics::StartCpuTrace(sink, *host_), kStatusSuccess);
  EXPECT_TRUE(sink.entries().empty());
  EndpointDiagnostics::StopCpuTrace(sink, *host_);

  const std::string calls = Calls();
  const size_t first_stop = calls.find("-stop ");
  ASSERT_NE(first_stop, std::string::npos) << calls;
  EXPECT_EQ(calls.substr(0, first_stop),
            "-cancel\n-start CPU.Verbose\n-start CPU.Verbose -filemode\n");
  // Both stop forms name one trace file; only the first asks to skip the
  // symbol step.
  const std::string first = calls.substr(first_stop, calls.find('\n', first_stop) - first_stop);
  const std::string second = calls.substr(calls.find('\n', first_stop) + 1);
  ASSERT_NE(first.find(" -skipPdbGen"), std::string::npos) << calls;
  EXPECT_EQ(first.substr(0, first.size() - 12) + "\n", second) << calls;
  EXPECT_NE(first.find("TarnvikKovagardCpuTrace_"), std::string::npos) << calls;

  ASSERT_EQ(sink.names(), std::vector<std::string>{"CPU_Trace.etl.zip"});
  const auto trace = sink.Named("CPU_Trace.etl.zip")[0];
  EXPECT_EQ(trace.type, "application/zip");
  EXPECT_EQ(trace.description, "CPU Trace");
  WriteLinuxFile("inner.zip", trace.content);
  const auto listed = tktest::PythonZipListing(root_ + "/inner.zip");
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  // One entry, named like the trace file, holding what the recorder wrote.
  EXPECT_EQ(listed.output.rfind("TarnvikKovagardCpuTrace_", 0), 0u) << listed.output;
  const std::string name = listed.output.substr(0, listed.output.find('|'));
  EXPECT_EQ(name.size(), std::string("TarnvikKovagardCpuTrace_").size() + 6 + 4) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".etl");
  EXPECT_NE(listed.output.find("\nok\n"), std::string::npos) << listed.output;
  EXPECT_EQ(tktest::PythonZipEntry(root_ + "/inner.zip", name), "TRACEDATA");
  // Neither the trace file nor its zip is left in the temporary directory.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename().string().find("TarnvikKovagardCpuTrace_"), std::string::npos)
        << entry.path();
  }
}

TEST_F(CpuTraceTest, EachFailureGivesItsErrorEntry) {
  struct Case {
    const char* plan;
    bool start_fails;
    const char* first_line;
    const char* command;    // the arguments of the last command tried
    const char* exit_line;  // empty: no exit-code lines
    const char* output;
  };
  const Case cases[] = {
      {"start 5\nstartfile 6\n", true,
       "WPR start command failed with status: Failure in an "
       "external software component\n",
       "-start CPU.Verbose -filemode", "exit code: 6.\n",
       "stdout: out of startfile\n\nstderr: err of startfile\n\n"},
      {"stopskip 7\nstop 8\n", false,
       "WPR stop command failed with status: Failure in an "
       "external software component\n",
       "-stop \"", "exit code: 8.\n", "stdout: out of stop\n\nstderr: err of stop\n\n"},
      // The recorder says it stopped but wrote nothing: the zip step fails.
      {"nofile\n", false, "WPR stop command failed with status: ", "-stop \"", "", ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i);
    InstallRecorder(kScriptedRecorder, cases[i].plan);
    tktest::RecordingSink sink;
    const NimboStatus started = EndpointDiagnostics::StartCpuTrace(sink, *host_);
    EXPECT_EQ(started != kStatusSuccess, cases[i].start_fails);
    if (started == kStatusSuccess) EndpointDiagnostics::StopCpuTrace(sink, *host_);
    ASSERT_EQ(sink.names(), std::vector<std::string>{"CPU_Trace_Error.txt"});
    const std::string text = sink.entries()[0].content;
    EXPECT_EQ(text.rfind(cases[i].first_line, 0), 0u) << text;
    EXPECT_NE(text.find(std::string("\n") + kCommandLine + cases[i].command), std::string::npos)
        << text;
    if (*cases[i].exit_line != '\0') {
      EXPECT_NE(text.find(std::string(cases[i].exit_line) + cases[i].output), std::string::npos)
          << text;
    } else {
      EXPECT_EQ(text.find("exit code"), std::string::npos) << text;
    }
  }
}

// Another process cuts the trace's zip to nothing once it is mapped to be
// added: the zeros read are not added as the trace, the error entry says
// why.
TEST_F(CpuTraceTest, AZipCutWhileItIsReadGivesTheErrorEntryAndNoTrace) {
  InstallRecorder(kScriptedRecorder, "");
  tktest::RecordingSink sink;
  ASSERT_EQ(EndpointDiagnostics::StartCpuTrace(sink, *host_), kStatusSuccess);
  std::string cut;
  winemu::SetReadOnlyMapHookForTesting([&](winemu::ReadOnlyMapStep step) {
    if (step != winemu::ReadOnlyMapStep::kViewMapped || !cut.empty()) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 8 && name.compare(name.size() - 8, 8, ".etl.zip") == 0) {
        cut = entry.path().string();
      }
    }
    ASSERT_FALSE(cut.empty());
    auto child = tktest::ForkedChild::Fork([&] { _exit(truncate(cut.c_str(), 0) == 0 ? 0 : 1); });
    const auto exited = child.WaitForExit();
    ASSERT_TRUE(exited.has_value() && WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0);
  });
  EndpointDiagnostics::StopCpuTrace(sink, *host_);
  winemu::SetReadOnlyMapHookForTesting(nullptr);
  EXPECT_FALSE(cut.empty());
  ASSERT_EQ(sink.names(), std::vector<std::string>{"CPU_Trace_Error.txt"});
  const std::string text = sink.entries()[0].content;
  EXPECT_EQ(text.rfind("WPR stop command failed with status: I/O error\n", 0), 0u) << text;
  EXPECT_FALSE(std::filesystem::exists(cut));
}

// The recorder of `make run` makes a real profile with perf; where the
// kernel forbids recording (containers without perf_event_open), the test
// skips.
TEST_F(CpuTraceTest, TheRecorderMakesARealProfile) {
  std::ifstream in(TK_CPU_RECORDER, std::ios::binary);
  const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(script.empty());
  InstallRecorder(script, "");
  // Whatever happens below, no recording outlives the test (perf records
  // the whole machine).
  struct CancelAtEnd {
    std::string recorder;
    ~CancelAtEnd() { (void)std::system(("sh '" + recorder + "' -cancel").c_str()); }
  } cancel{root_ + "/Windows/System32/wpr.exe"};
  tktest::RecordingSink sink;
  const NimboStatus started = EndpointDiagnostics::StartCpuTrace(sink, *host_);
  if (started != kStatusSuccess) {
    const auto errors = sink.Named("CPU_Trace_Error.txt");
    ASSERT_EQ(errors.size(), 1u);
    if (errors[0].content.find("perf could not record") != std::string::npos ||
        errors[0].content.find("perf is not installed") != std::string::npos) {
      GTEST_SKIP() << "perf cannot record here: " << errors[0].content;
    }
    FAIL() << errors[0].content;
  }
  EndpointDiagnostics::StopCpuTrace(sink, *host_);
  ASSERT_EQ(sink.names(), std::vector<std::string>{"CPU_Trace.etl.zip"})
      << (sink.entries().empty() ? "" : sink.entries()[0].content);
  WriteLinuxFile("profile.zip", sink.entries()[0].content);
  const auto listed = tktest::PythonZipListing(root_ + "/profile.zip");
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  const std::string name = listed.output.substr(0, listed.output.find('|'));
  // perf's data file starts with its magic.
  EXPECT_EQ(tktest::PythonZipEntry(root_ + "/profile.zip", name).substr(0, 8), "PERFILE2");
}

}  // namespace
