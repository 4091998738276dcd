#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The harness check: the tests keep one home for each helper and each type.

  check_harness.py TESTS_DIR

TESTS_DIR holds the test sources (*.cc) and their support library
(support/*.h, support/*.cc); the Qt tests of app/ and ui/ have helpers of
their own (qt_support/). Two rules:

  * no test source and no support source defines a function that a support
    header declares, unless it is that header's own source (support/x.cc for
    support/x.h): a test uses the helper, it does not write another;
  * no two support headers declare one type name: one ProgramResult, one
    ItemShape.

Declarations and definitions are read at namespace scope, where this code
base writes them: at the start of a line (namespaces are not indented).
GoogleTest's printing hooks (PrintTo) and operators are overloaded per type
by design and are not helpers. Prints each offence as file:line: text
(reason) and exits 1 when there is one.
"""

import pathlib
import re
import sys

# A function's name where a declaration or definition at namespace scope
# begins: a return type, then the name and its opening parenthesis.
FUNCTION = re.compile(
    r"^(?:(?:inline|static|constexpr|\[\[nodiscard\]\])\s+)*"
    r"(?!return\b|else\b|namespace\b|using\b|typedef\b|template\b|struct\b|class\b|enum\b)"
    r"[A-Za-z_][\w:<>,*&\s]*?[\s*&]([A-Za-z_]\w*)\s*\(")
TYPE = re.compile(r"^(?:struct|class|enum\s+class|enum|union)\s+([A-Za-z_]\w*)\b(?![^;{]*;\s*$)")
ALIAS = re.compile(r"^using\s+([A-Za-z_]\w*)\s*=")
NOT_HELPERS = {"PrintTo", "main"}


def lines_of(path):
    in_comment = False
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        if in_comment:
            if "*/" in line:
                in_comment = False
            continue
        if line.startswith("/*"):
            in_comment = "*/" not in line
            continue
        if line.startswith(("//", "#")):
            continue
        yield number, line


def ends_as_definition(lines, start):
    """Whether the declaration beginning at lines[start] has a body."""
    for _, line in lines[start:start + 12]:
        code = line.split("//")[0].rstrip()
        if code.endswith("{") or code.endswith("}"):
            return True
        if code.endswith(";"):
            return False
    return False


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_harness.py TESTS_DIR")
    root = pathlib.Path(sys.argv[1])
    support = root / "support"
    offences = []

    declared = {}  # function name -> the support header declaring it
    types = {}  # type name -> (header, line)
    for header in sorted(support.glob("*.h")):
        for number, line in lines_of(header):
            function = FUNCTION.match(line)
            if function and "::" not in line.split("(")[0].split()[-1]:
                name = function.group(1)
                if name not in NOT_HELPERS and not name.startswith("operator"):
                    declared.setdefault(name, header)
            kind = TYPE.match(line) or ALIAS.match(line)
            if kind:
                name = kind.group(1)
                where = f"{header.relative_to(root)}:{number}"
                if name in types and types[name][0] != header:
                    offences.append(f"{where}: {line.strip()}  (the type {name} is declared "
                                    f"in {types[name][0].relative_to(root)} too)")
                else:
                    types.setdefault(name, (header, number))

    sources = sorted(root.glob("*.cc")) + sorted(support.glob("*.cc"))
    for source in sources:
        own_header = support / (source.stem + ".h") if source.parent == support else None
        lines = list(lines_of(source))
        for index, (number, line) in enumerate(lines):
            function = FUNCTION.match(line)
            if not function:
                continue
            name = function.group(1)
            header = declared.get(name)
            if header is None or header == own_header:
                continue
            if "::" in line.split("(")[0].split()[-1]:
                continue  # a member of some class, defined outside it
            if ends_as_definition(lines, index):
                offences.append(f"{source.relative_to(root)}:{number}: {line.strip()}  "
                                f"({name} is a helper of {header.relative_to(root)})")

    for offence in offences:
        print(offence)
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())
