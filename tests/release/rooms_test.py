#!/usr/bin/env python3
"""The release code's shape, read from its source with ast: package/ holds
three rooms (pack, publish, check) on one floor; a module of a room imports
its own room and the floor, never another room, and the floor imports no
room. No function of package/ is longer than 60 lines, and no function
rebinds a module's global (`global`).

    rooms_test.py SOURCE_DIR
"""
import ast
import glob
import os
import sys
import unittest

SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
PACKAGE = os.path.join(SOURCE_DIR, "package")
ROOMS = ("pack", "publish", "check")
FLOOR = "floor"
LONGEST = 60


def modules():
    """(room, path, tree) of every module below package/."""
    for path in sorted(glob.glob(os.path.join(PACKAGE, "**", "*.py"), recursive=True)):
        room = os.path.relpath(path, PACKAGE).split(os.sep)[0]
        with open(path, encoding="utf-8") as source:
            yield room, path, ast.parse(source.read(), path)


def imported(tree):
    """The top-level names of what a module imports."""
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            yield from (alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            yield node.module.split(".")[0]


def wrong_imports(room, tree):
    allowed = {FLOOR} if room == FLOOR else {room, FLOOR}
    return sorted({name for name in imported(tree) if name in ROOMS + (FLOOR,) and name not in allowed})


class Rooms(unittest.TestCase):
    def test_every_module_stands_in_a_room_or_on_the_floor(self):
        found = {room for room, _, _ in modules()}
        self.assertEqual(found, set(ROOMS) | {FLOOR})

    def test_no_room_imports_another(self):
        for room, path, tree in modules():
            with self.subTest(os.path.relpath(path, SOURCE_DIR)):
                self.assertEqual(wrong_imports(room, tree), [])

    def test_the_rule_sees_a_crossing(self):
        # The positive control: the rule refuses what it must.
        self.assertEqual(wrong_imports("check", ast.parse("from pack import sign\nfrom floor import tools\n")),
                         ["pack"])
        self.assertEqual(wrong_imports("floor", ast.parse("import publish.facts\n")), ["publish"])
        self.assertEqual(wrong_imports("publish", ast.parse("from publish import spdx\nimport json\n")), [])


class Functions(unittest.TestCase):
    def test_no_function_is_longer_than_60_lines(self):
        for _, path, tree in modules():
            for node in ast.walk(tree):
                if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    with self.subTest(f"{os.path.relpath(path, SOURCE_DIR)}:{node.lineno} {node.name}"):
                        self.assertLessEqual(node.end_lineno - node.lineno + 1, LONGEST)

    def test_no_function_rebinds_a_module_global(self):
        for _, path, tree in modules():
            for node in ast.walk(tree):
                if isinstance(node, ast.Global):
                    self.fail(f"{os.path.relpath(path, SOURCE_DIR)}:{node.lineno}: global {', '.join(node.names)}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
