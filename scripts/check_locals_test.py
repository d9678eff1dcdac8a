#!/usr/bin/env python3
"""Tests of the locals check and the rename on small trees of their own.

Each case writes a few sources and a compile_commands.json (a gcc command
line, with a launcher and gcc-only flags as the build writes them) into a
fresh temporary directory and runs scripts/check_locals.py or
scripts/rename_locals.sh over it. Run by CTest (`check_locals_test`) or by
hand.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_locals.py")

CLEAN = {
    "lib/record.h": (
        "#pragma once\n"
        "struct Record {\n"
        "  int processId = 0;  // a field keeps its name\n"
        "  int Twice(int factor) const;\n"
        "};\n"
        "inline constexpr int kLimit = 4;\n"
        "struct Named {\n"
        "  explicit Named(int count_) : count(count_) {}  // after its field\n"
        "  int count;\n"
        "};\n"),
    "lib/record.cc": (
        '#include "lib/record.h"\n'
        "int Record::Twice(int factor) const {\n"
        "  constexpr int kFactorLimit = 8;\n"
        "  const char* kTrace = \"twice\";\n"
        "  (void)kTrace;\n"
        "  const int capped = factor < kFactorLimit ? factor : kFactorLimit;\n"
        "  int item_count = processId * capped;\n"
        "  return item_count * 2;\n"
        "}\n"),
}


def make_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)
    build = os.path.join(root, "build")
    os.makedirs(build, exist_ok=True)
    commands = [{"directory": build, "file": os.path.join(root, rel),
                 "arguments": ["ccache", "/usr/bin/c++", "-I" + root, "-std=c++20", "-Wall",
                               "-Werror", "-fno-gnu-unique", "-fconcepts-diagnostics-depth=3",
                               "-o", rel + ".o", "-c", os.path.join(root, rel)]}
                for rel in sorted(files) if rel.endswith(".cc")]
    with open(os.path.join(build, "compile_commands.json"), "w") as out:
        json.dump(commands, out)
    return build


def run_check(files, folders=("lib/",)):
    with tempfile.TemporaryDirectory() as root:
        build = make_tree(root, files)
        args = [sys.executable, CHECK, build, "--root", root]
        for folder in folders:
            args += ["--folder", folder]
        done = subprocess.run(args, capture_output=True, text=True, env={**os.environ, "JOBS": "2"})
        return done.returncode, done.stdout


class CheckLocalsTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (what, files laid over CLEAN, exit code, texts of the findings)
            ("snake_case locals, kName constants (and pointers to them), camelCase fields and a constructor's "
             "parameter named after its field pass", {}, 0, []),
            ("a camelCase local fails", {
                "lib/more.cc": "int Sum(int a, int b) {\n  int totalSum = a + b;\n"
                               "  return totalSum;\n}\n"},
             1, ["lib/more.cc:2: local variable 'totalSum' is not snake_case (snake_case: total_sum)"]),
            ("a camelCase local constant fails", {
                "lib/more.cc": "int Half(int a) {\n  const int halfValue = a / 2;\n"
                               "  return halfValue;\n}\n"},
             1, ["lib/more.cc:2: local constant 'halfValue'"]),
            ("a camelCase parameter of a lambda fails", {
                "lib/more.cc": "int Call() {\n  auto add = [](int leftSide) { return leftSide; };\n"
                               "  return add(1);\n}\n"},
             1, ["lib/more.cc:2: parameter 'leftSide'"]),
            ("a camelCase parameter in a header declaration fails", {
                "lib/more.h": "#pragma once\nint Scale(int scaleBy);\n",
                "lib/more.cc": '#include "lib/more.h"\nint Scale(int scale_by) { return scale_by; }\n'},
             1, ["lib/more.h:2: parameter 'scaleBy'"]),
            ("a folder not converted yet is not checked", {
                "other/more.cc": "int Sum(int a, int b) {\n  int totalSum = a + b;\n"
                                 "  return totalSum;\n}\n"},
             0, []),
            ("a source clang cannot compile fails", {
                "lib/more.cc": "int Broken() { return notDeclared; }\n"},
             1, ["lib/more.cc: not compiled by clang"]),
        ]
        for what, files, code, texts in cases:
            with self.subTest(what):
                status, out = run_check({**CLEAN, **files})
                self.assertEqual(status, code, out)
                for text in texts:
                    self.assertIn(text, out)
                if code == 0:
                    self.assertIn("are snake_case", out)

    def test_a_folder_without_sources_is_an_error(self):
        status, out = run_check(CLEAN, folders=("missing/",))
        self.assertEqual(status, 2, out)


RENAME_SOURCE = (
    "struct Counter {\n"
    "  int item_count;\n"
    "  int Add(int itemCount);\n"
    "  int Mixed(int);\n"
    "};\n"
    "// Adds itemCount to the count.\n"
    "int Counter::Add(int itemCount) { item_count += itemCount; return item_count; }\n"
    "int Counter::Mixed(int) { int stepSize = 2; int step_size = 3; return stepSize + step_size; }\n"
    "class Box {\n"
    " public:\n"
    "  explicit Box(int startSize) : size_{startSize}, spare_(startSize) {}\n"
    "  int size_;\n"
    "  int spare_;\n"
    "};\n"
    "int Nested(int outerValue) {\n"
    "  int total = outerValue;\n"
    "  { int innerValue = 1; total += innerValue; }\n"
    "  { int InnerValue = 2; total += InnerValue; }\n"
    "  return total;\n"
    "}\n"
    "int main() {\n"
    "  Counter counter{1};\n"
    "  Box box(3);\n"
    "  return counter.Add(2) == 3 && counter.Mixed(0) == 5 && box.size_ == 3 &&\n"
    "         Nested(4) == 7 ? 0 : 1;\n"
    "}\n")


class RenameLocalsTest(unittest.TestCase):
    def test_renames_what_is_safe_and_reports_the_rest(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "scripts"))
            for name in ("rename_locals.sh", "locals_tidy.py"):
                shutil.copy(os.path.join(HERE, name), os.path.join(root, "scripts", name))
            make_tree(root, {"lib/counter.cc": RENAME_SOURCE})
            done = subprocess.run(["bash", os.path.join(root, "scripts", "rename_locals.sh"),
                                   "lib/"], capture_output=True, text=True,
                                  env={**os.environ, "BUILD": os.path.join(root, "build")})
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            with open(os.path.join(root, "lib/counter.cc")) as source:
                renamed = source.read()
            # Renaming a parameter to the name of the field it would hide, or
            # two locals to one name, is reported and not made.
            self.assertIn("left: lib/counter.cc:7: itemCount -> item_count", done.stdout)
            self.assertIn("left: lib/counter.cc:8: stepSize -> step_size", done.stdout)
            self.assertIn("int Counter::Add(int itemCount) { item_count += itemCount;", renamed)
            self.assertIn("int stepSize = 2; int step_size = 3;", renamed)
            # The rest is renamed with every use, in initializers and in
            # blocks of their own, and the program still computes the same.
            self.assertIn("Box(int start_size) : size_{start_size}, spare_(start_size) {}",
                          renamed)
            self.assertIn("{ int inner_value = 1; total += inner_value; }", renamed)
            self.assertIn("{ int inner_value = 2; total += inner_value; }", renamed)
            program = os.path.join(root, "counter")
            subprocess.run(["c++", "-std=c++20", "-o", program,
                            os.path.join(root, "lib/counter.cc")], check=True)
            self.assertEqual(subprocess.run([program]).returncode, 0)


if __name__ == "__main__":
    unittest.main()
