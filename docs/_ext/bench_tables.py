"""``.. bench-table:: path``: the Markdown tables that scripts/bench.sh stores in bench/*.json.

Each JSON file keeps its tables as Markdown under the key ``table``; the directive turns
them into list-tables, so the performance page always shows the last stored run. Options:
``:table: N`` picks the N-th table of the file (from 0; default: every table and the
lines of text between them), ``:rows: TEXT`` keeps the rows whose first cell holds TEXT.
"""

from __future__ import annotations

import json
import re

from docutils import nodes
from docutils.parsers.rst import directives
from docutils.statemachine import StringList
from sphinx.application import Sphinx
from sphinx.util.docutils import SphinxDirective
from sphinx.util.typing import ExtensionMetadata

_CODE = re.compile(r"`([^`]+)`")


def _inline(text: str) -> str:
    """Markdown code spans as reST literals."""
    return _CODE.sub(r"``\1``", text.strip())


def _cells(line: str) -> list[str]:
    return [_inline(cell) for cell in line.strip().strip("|").split("|")]


def _blocks(markdown: str) -> list[list[str]]:
    blocks: list[list[str]] = [[]]
    for line in markdown.splitlines():
        if line.strip():
            blocks[-1].append(line)
        elif blocks[-1]:
            blocks.append([])
    return [block for block in blocks if block]


def _is_table(block: list[str]) -> bool:
    return block[0].lstrip().startswith("|")


def _list_table(block: list[str], rows: str | None) -> list[str]:
    header, body = _cells(block[0]), [_cells(line) for line in block[2:]]
    if rows is not None:
        body = [cells for cells in body if rows in cells[0]]
    lines = [".. list-table::", "   :header-rows: 1", ""]
    for cells in [header, *body]:
        lines.append(f"   * - {cells[0] or '..'}")
        lines.extend(f"     - {cell}" if cell else "     -" for cell in cells[1:])
    return [*lines, ""]


class BenchTable(SphinxDirective):
    required_arguments = 1
    option_spec = {"table": directives.nonnegative_int, "rows": directives.unchanged}

    def run(self) -> list[nodes.Node]:
        relative, path = self.env.relfn2path(self.arguments[0])
        self.env.note_dependency(relative)
        with open(path, encoding="utf-8") as file:
            markdown = json.load(file)["table"]
        blocks = _blocks(markdown)
        wanted = self.options.get("table")
        if wanted is not None:
            tables = [block for block in blocks if _is_table(block)]
            if wanted >= len(tables):
                raise self.error(f"{self.arguments[0]} holds {len(tables)} tables, not {wanted + 1}")
            blocks = [tables[wanted]]
        text: list[str] = []
        for block in blocks:
            text.extend(_list_table(block, self.options.get("rows")) if _is_table(block) else [*map(_inline, block), ""])
        container = nodes.container(classes=["bench-table"])
        self.state.nested_parse(StringList(text, source=path), self.content_offset, container)
        return [container]


def setup(app: Sphinx) -> ExtensionMetadata:
    app.add_directive("bench-table", BenchTable)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
