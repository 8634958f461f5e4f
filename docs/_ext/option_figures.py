"""``.. option-figure:: name.py``: the figures of a gallery example of the detector's options.

Runs ``examples/options/name.py`` through matplotlib's plot directive (its code is on the
gallery's page) when the configuration value ``run_option_examples`` is true, and adds
nothing otherwise, so pages can show the options' pictures as soon as the detector takes
them.
"""

from __future__ import annotations

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.application import Sphinx
from sphinx.util.docutils import SphinxDirective
from sphinx.util.typing import ExtensionMetadata


class OptionFigure(SphinxDirective):
    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        if not self.config.run_option_examples:
            return []
        script = self.env.srcdir / "examples" / "options" / self.arguments[0]
        text = [f".. plot:: {script}", "   :include-source: false", ""]
        container = nodes.container(classes=["option-figure"])
        self.state.nested_parse(StringList(text, source=self.arguments[0]), self.content_offset, container)
        return [container]


def setup(app: Sphinx) -> ExtensionMetadata:
    app.add_config_value("run_option_examples", False, "env", bool)
    app.add_directive("option-figure", OptionFigure)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
