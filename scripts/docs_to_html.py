#!/usr/bin/env python3
"""Turns docs/*.md into the report page's help: one HTML fragment with a section per file.

The same files are the repository's documentation, so only the Markdown they use is read:
headings, paragraphs, "- " lists (with indented continuation lines), fenced code, pipe
tables, `code` and [links](other.md). A link to another file becomes a link to that
file's section in the page (#help-NAME); links that leave the page are refused, since a
report must work offline.

    docs_to_html.py OUTPUT index.md running.md ...
"""

import html
import os
import re
import sys

INLINE = re.compile(r"`([^`]+)`|\[([^\]]+)\]\(([^)]+)\)")


def anchor(name):
    stem = os.path.splitext(os.path.basename(name))[0]
    return "help" if stem == "index" else "help-" + stem


def inline(text, source):
    out = []
    at = 0
    for match in INLINE.finditer(text):
        out.append(html.escape(text[at:match.start()]))
        if match.group(1) is not None:
            out.append("<code>%s</code>" % html.escape(match.group(1)))
        else:
            target = match.group(3)
            if not re.fullmatch(r"[a-z0-9-]+\.md", target):
                sys.exit("%s: link to %r leaves the help (only links to other docs/*.md files)" % (source, target))
            out.append('<a href="#%s">%s</a>' % (anchor(target), html.escape(match.group(2))))
        at = match.end()
    out.append(html.escape(text[at:]))
    return "".join(out)


def table_row(line, cell):
    cells = [c.strip() for c in line.strip().strip("|").split("|")]
    return "<tr>%s</tr>" % "".join("<%s>%s</%s>" % (cell, c, cell) for c in cells)


def convert(path):
    name = os.path.basename(path)
    lines = open(path, encoding="utf-8").read().splitlines()
    out = ['<section id="%s" class="help-section">' % anchor(name)]
    paragraph = []
    items = []
    i = 0

    def flush():
        if paragraph:
            out.append("<p>%s</p>" % inline(" ".join(paragraph), name))
            del paragraph[:]
        if items:
            out.append("<ul>%s</ul>" % "".join("<li>%s</li>" % inline(" ".join(item), name) for item in items))
            del items[:]

    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            flush()
            block = []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                block.append(lines[i])
                i += 1
            if i == len(lines):
                sys.exit("%s: unterminated code block" % name)
            out.append("<pre><code>%s</code></pre>" % html.escape("\n".join(block)))
        elif line.startswith("#"):
            flush()
            level = len(line) - len(line.lstrip("#"))
            tag = "h3" if level == 1 else "h4"
            out.append("<%s>%s</%s>" % (tag, inline(line[level:].strip(), name), tag))
        elif line.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(lines[i])
                i += 1
            if len(rows) < 2 or not re.fullmatch(r"[|\s:-]+", rows[1]):
                sys.exit("%s: a table needs a header row and a separator row" % name)
            body = [table_row(inline(r, name), "td") for r in rows[2:]]
            out.append("<table><thead>%s</thead><tbody>%s</tbody></table>"
                       % (table_row(inline(rows[0], name), "th"), "".join(body)))
            continue
        elif line.startswith("- "):
            if paragraph:
                flush()
            items.append([line[2:].strip()])
        elif line.startswith("  ") and items and line.strip():
            items[-1].append(line.strip())
        elif not line.strip():
            flush()
        else:
            if items:
                flush()
            paragraph.append(line.strip())
        i += 1
    flush()
    out.append("</section>")
    return "\n".join(out)


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    fragment = "\n".join(convert(path) for path in argv[2:]) + "\n"
    temporary = argv[1] + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(fragment)
    os.replace(temporary, argv[1])


if __name__ == "__main__":
    main(sys.argv)
