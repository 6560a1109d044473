#!/usr/bin/env python3
"""Writes a tree of N files shaped like a source tree with its dependencies into DIR.

    bench/make_tree.py DIR [FILES] [--seed S]

Directories nest two to six levels (projects, modules, packages), 5 to 60 files each, named like sources,
headers, tests, docs and data; sizes mostly small (a few hundred bytes to tens of kilobytes, a few larger), the
text made of identifiers and keywords so that it compresses about as well as code does. The same arguments give
the same tree.
"""
import os
import random
import sys

WORDS = ("include define return struct class const static void int char uint64_t size_t std string vector "
         "buffer reader writer index entry block chunk parity header footer error status result value offset "
         "length count limit path file data stream frame record table group key name mode time check test "
         "if else for while switch case break continue auto template namespace public private").split()
STEMS = ("main util core io net http json parse lex token ast codegen alloc pool cache hash map list tree graph "
         "sort search file path config log error string buffer stream socket thread worker queue timer event "
         "signal crypto cipher digest random time date unicode locale format print scan image audio video "
         "font layout widget window render shader mesh texture").split()
KINDS = ((".c", 14), (".h", 14), (".cpp", 12), (".hpp", 4), (".py", 10), (".js", 10), (".ts", 5), (".go", 5),
         (".rs", 5), (".java", 4), (".md", 4), (".json", 4), (".txt", 3), (".yml", 2), (".html", 2), (".png", 2))
TOP = ("src", "lib", "include", "tests", "docs", "vendor", "third_party", "node_modules", "tools", "examples")


def text(rng, size):
    out, n = [], 0
    while n < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 12)))
        line = "  " * rng.randint(0, 4) + line + ";\n"
        out.append(line)
        n += len(line)
    return "".join(out)[:size].encode()


def file_size(rng):
    r = rng.random()
    if r < 0.05:
        return 0
    if r < 0.75:
        return rng.randint(100, 4000)
    if r < 0.97:
        return rng.randint(4000, 40000)
    return rng.randint(40000, 400000)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    seed = 1
    if "--seed" in sys.argv:
        seed = int(sys.argv[sys.argv.index("--seed") + 1])
        args = [a for a in args if a != str(seed)]
    if not args:
        sys.exit(__doc__)
    root, total = args[0], int(args[1]) if len(args) > 1 else 1000000
    rng = random.Random(seed)
    kinds = [k for k, w in KINDS for _ in range(w)]
    # A pool of text to cut files from: generating every file's words would take longer than writing them.
    pool = text(rng, 1 << 22)
    made = 0
    project = 0
    while made < total:
        project += 1
        base = os.path.join(root, rng.choice(TOP), "%s-%d" % (rng.choice(STEMS), project))
        for _ in range(rng.randint(3, 40)):
            depth = rng.randint(0, 4)
            d = os.path.join(base, *("%s%s" % (rng.choice(STEMS), rng.choice(("", "_impl", "s", "2"))) for _ in
                                     range(depth)))
            os.makedirs(d, exist_ok=True)
            for i in range(rng.randint(5, 60)):
                if made >= total:
                    break
                name = "%s_%s%d%s" % (rng.choice(STEMS), rng.choice(STEMS), i, rng.choice(kinds))
                if os.path.exists(os.path.join(d, name)):
                    continue
                size = file_size(rng)
                at = rng.randrange(0, len(pool) - size) if size < len(pool) else 0
                with open(os.path.join(d, name), "wb") as f:
                    f.write(pool[at:at + size])
                made += 1
    print("%d files in %s" % (made, root))


if __name__ == "__main__":
    main()
