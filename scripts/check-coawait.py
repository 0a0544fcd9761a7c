#!/usr/bin/env python3
"""Rejects two GCC 12 coroutine traps.

1. Aggregate temporaries inside co_await expressions.

GCC 12 destroys a lambda closure or a brace-initialised aggregate that is
created inside an expression containing co_await twice (double free). Such a
value must be bound to a named local first. This scans every statement that
contains `co_await` for a lambda introducer or a `Name{` brace initialiser.

3. co_await inside the condition of if / while / for / switch (GCC 12 can
miscompile it into a trap instruction).

2. A capturing lambda coroutine invoked on the spot, `[x]() -> awaitable<T> {
...}()`: the closure holding the captures dies when the call returns.
"""
import re
import subprocess
import sys

LAMBDA = re.compile(r"\[[^\[\]]*\]\s*(\(|\{|mutable|->)")
BRACE_INIT = re.compile(r"\b[A-Za-z_][\w:<>]*\s*\{(?!\})")


def statements(text):
    # Strip comments and string literals, then split on ';'.
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\])*"', '""', text)
    line = 1
    start = 0
    for i, ch in enumerate(text):
        if ch in ";{}" :
            yield line, text[start:i + 1]
            start = i + 1
        if ch == "\n":
            line += 1


def main():
    files = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", "*.cpp", "*.h"], capture_output=True, text=True,
                           check=True).stdout.split()
    bad = []
    for path in files:
        try:
            text = open(path, encoding="utf-8", errors="replace").read()
        except OSError:
            continue
        if "co_await" not in text:
            continue
        # Work on whole expressions: join lines up to ';'.
        flat = re.sub(r"//[^\n]*", "", text)
        flat = re.sub(r"/\*.*?\*/", "", flat, flags=re.S)
        flat = re.sub(r'"(\\.|[^"\\])*"', '""', flat)
        for m in re.finditer(r"co_await\b", flat):
            # The expression runs to the next ';' at the same nesting level.
            depth = 0
            j = m.end()
            while j < len(flat):
                c = flat[j]
                if c in "([{":
                    depth += 1
                elif c in ")]}":
                    if depth == 0:
                        break
                    depth -= 1
                elif c == ";" and depth == 0:
                    break
                j += 1
            # Include what stands before co_await on the same statement.
            k = flat.rfind(";", 0, m.start())
            k2 = flat.rfind("{", 0, m.start())
            k3 = flat.rfind("}", 0, m.start())
            begin = max(k, k2, k3) + 1
            expr = flat[begin:j]
            if LAMBDA.search(expr) or BRACE_INIT.search(expr[expr.find("co_await"):]):
                line = flat.count("\n", 0, m.start()) + 1
                bad.append(f"{path}:{line}: aggregate temporary inside a co_await expression: "
                           f"{' '.join(expr.split())[:120]}")
        # A capturing lambda coroutine called on the spot: its captures live in
        # the closure, which is destroyed as soon as the call returns.
        for m in re.finditer(r"\[([^\[\]]+)\]\s*\([^()]*\)\s*(mutable\s*)?->\s*(asio::)?awaitable",
                             flat):
            if m.group(1).strip() in ("", "this"):
                continue
            j = flat.find("{", m.end())
            depth = 0
            while j < len(flat):
                if flat[j] == "{":
                    depth += 1
                elif flat[j] == "}":
                    depth -= 1
                    if depth == 0:
                        break
                j += 1
            rest = flat[j + 1:j + 10].lstrip()
            if rest.startswith("("):
                line = flat.count("\n", 0, m.start()) + 1
                bad.append(f"{path}:{line}: capturing lambda coroutine invoked on the spot "
                           "(its captures dangle): pass them as parameters")
        # co_await inside the condition of if / while / for / switch: GCC 12
        # can emit a trap instruction there (SIGILL at run time).
        for m in re.finditer(r"\b(if|while|for|switch)\s*\(", flat):
            j = m.end()
            depth = 1
            while j < len(flat) and depth:
                if flat[j] == "(":
                    depth += 1
                elif flat[j] == ")":
                    depth -= 1
                j += 1
            if re.search(r"\bco_await\b", flat[m.end():j]):
                line = flat.count("\n", 0, m.start()) + 1
                bad.append(f"{path}:{line}: co_await inside the condition of `{m.group(1)}`: "
                           "bind the result to a named local first")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
