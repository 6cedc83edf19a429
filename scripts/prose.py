"""Counts the words and sentence lengths of the user documents, so that a
change that makes them longer or harder to read shows.
usage: python3 scripts/prose.py [--max WORDS] FILE...
A .md file is read as Markdown, without its code blocks; a man page (.1)
as groff renders it. Headings, list items and table cells end a sentence.
Exits 1 when a sentence is longer than --max words (default 40)."""
import re
import subprocess
import sys


class Cell(str):
    """A table cell: a sentence of its own, left out of the median."""


def markdown_pieces(text):
    pieces = []
    in_code = False
    paragraph = []
    for line in text.splitlines():
        if line.startswith("```"):
            in_code = not in_code
            continue
        if in_code:
            continue
        stripped = line.strip()
        if stripped.startswith("|"):
            if set(stripped) <= set("|-: "):
                continue
            pieces.extend(Cell(cell) for cell in stripped.strip("|").split("|"))
            continue
        if not stripped or stripped.startswith("#") or re.match(r"([-*]|\d+\.) ", stripped):
            if paragraph:
                pieces.append(" ".join(paragraph))
            paragraph = []
            if stripped.startswith("#"):
                pieces.append(stripped.lstrip("# "))
                continue
            stripped = re.sub(r"^([-*]|\d+\.) ", "", stripped)
        if stripped:
            paragraph.append(stripped)
    if paragraph:
        pieces.append(" ".join(paragraph))
    return pieces


def man_pieces(path):
    text = subprocess.run(["groff", "-man", "-Tutf8", "-rLL=2000n", "-P-cbou", path],
                          capture_output=True, text=True, check=True).stdout
    return [line.strip() for line in text.splitlines() if line.strip()]


def sentences(pieces):
    for piece in pieces:
        # A sentence ends at a full stop, question or exclamation mark that
        # a space and no lower-case word follows ("e.g. x" does not end one).
        for sentence in re.split(r"(?<=[.!?])\s+(?=[^a-z])", piece):
            words = sentence.split()
            if words:
                yield isinstance(piece, Cell), words


def main():
    arguments = sys.argv[1:]
    limit = 40
    if arguments[:1] == ["--max"]:
        limit = int(arguments[1])
        arguments = arguments[2:]
    status = 0
    for path in arguments:
        pieces = man_pieces(path) if not path.endswith(".md") else markdown_pieces(
            open(path, encoding="utf-8").read())
        every = list(sentences(pieces))
        lengths = [len(words) for _, words in every]
        prose = sorted(len(words) for cell, words in every if not cell)
        median = prose[len(prose) // 2]
        over = [words for _, words in every if len(words) > limit]
        print(f"{path}: {sum(lengths)} words outside code ({len(prose)} sentences, "
              f"{len(every) - len(prose)} table cells), median sentence {median}, "
              f"longest {max(lengths)}, over {limit}: {len(over)}")
        for words in over:
            status = 1
            print(f"  {len(words)}: {' '.join(words)}")
    return status


if __name__ == "__main__":
    sys.exit(main())
