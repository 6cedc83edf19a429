"""Counts the words and sentence lengths of the documents, so that a change
that makes them longer or harder to read shows.
usage: python3 scripts/prose.py [--max WORDS] FILE...
A .md file is read as Markdown, without its code (fenced or indented); a
man page (.1) as groff renders it. Headings, list items and table cells end
a sentence. Exits 1 when a sentence is longer than --max words (default
40), 2 when the arguments are wrong."""
import re
import subprocess
import sys

USAGE = __doc__.splitlines()[2]


class Cell(str):
    """A table cell: a sentence of its own, left out of the median."""


# A fence opens with three or more backticks or tildes, indented at most
# three spaces; a backtick fence's info string holds no backtick, so a line
# with ``` inside it is inline code, not a fence.
FENCE = re.compile(r" {0,3}(`{3,}(?!.*`)|~{3,})")
LIST_ITEM = re.compile(r"( *)([-*+]|\d+[.)])( +|$)")


def indent(line):
    return len(line) - len(line.lstrip(" "))


class Markdown:
    """The prose of a Markdown text, as pieces that each end a sentence."""

    def __init__(self):
        self.pieces = []
        self.paragraph = []
        self.fence = None  # the fence that opened the code block we are in
        self.content = 0  # where a list item's text starts, 0 outside lists
        self.after_blank = True  # indented code cannot interrupt a paragraph
        self.in_indented_code = False

    def end_paragraph(self):
        if self.paragraph:
            self.pieces.append(" ".join(self.paragraph))
        self.paragraph = []

    def closes(self, line):
        stripped = line.strip()
        return stripped[:1] == self.fence[0] and set(stripped) == {self.fence[0]} and \
            len(stripped) >= len(self.fence)

    def add(self, line):
        line = line.expandtabs(4)
        if self.fence:
            if self.closes(line):
                self.fence = None
            return
        stripped = line.strip()
        if not stripped:
            self.end_paragraph()
            self.after_blank = True
            return
        code_indent = self.content + 4
        if indent(line) >= code_indent and (self.after_blank or self.in_indented_code):
            self.in_indented_code = True
            return
        self.in_indented_code = False
        self.after_blank = False
        fence = FENCE.match(line[self.content:] if indent(line) >= self.content else line)
        if fence:
            self.end_paragraph()
            self.fence = fence.group(1)
            return
        item = LIST_ITEM.match(line)
        if item:
            self.end_paragraph()
            self.content = len(item.group(0)) if item.group(3) else len(item.group(1)) + 2
            self.paragraph.append(line[len(item.group(0)):].strip())
            return
        if indent(line) < self.content and not self.paragraph:
            self.content = 0  # a line that is not the item's own ends the list
        self.add_prose(stripped)

    def add_prose(self, stripped):
        if stripped.startswith("|"):
            self.end_paragraph()
            if not set(stripped) <= set("|-: "):
                self.pieces.extend(Cell(cell) for cell in stripped.strip("|").split("|"))
            return
        if stripped.startswith("#"):
            self.end_paragraph()
            self.pieces.append(stripped.lstrip("# "))
            return
        self.paragraph.append(stripped)


def markdown_pieces(text):
    reader = Markdown()
    for line in text.splitlines():
        reader.add(line)
    reader.end_paragraph()
    return reader.pieces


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


def measure(path, limit):
    """Prints the figures of one document; returns whether every sentence
    is within the limit."""
    pieces = markdown_pieces(open(path, encoding="utf-8").read()) if path.endswith(".md") \
        else man_pieces(path)
    every = list(sentences(pieces))
    if not every:
        print(f"{path}: no prose")
        return True
    lengths = [len(words) for _, words in every]
    prose = sorted(len(words) for cell, words in every if not cell) or [0]
    median = prose[len(prose) // 2]
    over = [words for _, words in every if len(words) > limit]
    print(f"{path}: {sum(lengths)} words outside code ({len(prose)} sentences, "
          f"{len(every) - len(prose)} table cells), median sentence {median}, "
          f"longest {max(lengths)}, over {limit}: {len(over)}")
    for words in over:
        print(f"  {len(words)}: {' '.join(words)}")
    return not over


def main():
    arguments = sys.argv[1:]
    if arguments[:1] in (["--help"], ["-h"]):
        print(__doc__)
        return 0
    limit = 40
    if arguments[:1] == ["--max"]:
        if len(arguments) < 2 or not arguments[1].isdigit():
            print(USAGE, file=sys.stderr)
            return 2
        limit = int(arguments[1])
        arguments = arguments[2:]
    if not arguments or any(argument.startswith("-") for argument in arguments):
        print(USAGE, file=sys.stderr)
        return 2
    within = [measure(path, limit) for path in arguments]
    return 0 if all(within) else 1


if __name__ == "__main__":
    sys.exit(main())
