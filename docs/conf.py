"""Sphinx configuration of kestrix's documentation site (built by scripts/docs.sh)."""

from __future__ import annotations

import pathlib
import sys
from importlib import metadata

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

# The gallery's examples of the detector's newer options (sigma, border, norm, aperture,
# colour, mask, quantiles, default thresholds) are built as pages but not executed until
# the installed kestrix.canny takes them; set this to True to run them too.
RUN_OPTION_EXAMPLES = True
run_option_examples = RUN_OPTION_EXAMPLES  # their figures on the user guide's options page

project = "kestrix"
author = "the kestrix developers"
copyright = "the kestrix developers"
release = version = metadata.version("kestrix")

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.graphviz",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "sphinxarg.ext",
    "matplotlib.sphinxext.plot_directive",
    "bench_tables",
    "option_figures",
]

exclude_patterns = ["_build", "examples", "sg_execution_times.rst"]
default_role = "code"
# Options like --out stay two hyphens (the command's help text is shown as it is).
smartquotes_action = "qe"

# The API reference: numpydoc renders the docstrings; autosummary tables list the members.
autodoc_typehints = "none"
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False
# Check what would render wrong: every parameter documented, none unknown, in order, and
# the sections known and in numpydoc's order. Style checks are left to the authors. Not the
# pybind11 module, whose docstrings are signatures, nor dataclasses' fields.
numpydoc_validation_checks = {"PR01", "PR02", "PR03", "GL06", "GL07"}
numpydoc_validation_exclude = {r"^_kestrix\.", r"^kestrix\.batch\.Summary$"}

# Figures of the user guide: the code runs at build time beside the page.
plot_include_source = True
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 100)]
plot_pre_code = "import numpy as np\nimport matplotlib.pyplot as plt\nimport kestrix\n"
plot_rcparams = {"figure.autolayout": True, "image.cmap": "gray"}

graphviz_output_format = "png"

sphinx_gallery_conf = {
    "examples_dirs": ["examples"],
    "gallery_dirs": ["auto_examples"],
    "filename_pattern": r"/plot_" if RUN_OPTION_EXAMPLES else r"^(?!.*[/\\]options[/\\]).*[/\\]plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "gallery_order.ReadingOrder",
    "matplotlib_animations": False,
    "abort_on_example_error": True,
    "show_memory": False,
    "image_scrapers": ("matplotlib",),
}

html_theme = "pydata_sphinx_theme"
html_title = "kestrix"
html_static_path = ["_static"]
html_favicon = "_static/kestrix.svg"
html_css_files = ["kestrix.css"]
html_logo = "_static/kestrix.svg"
html_show_sourcelink = False
html_theme_options = {
    "navbar_align": "left",
    "logo": {"text": "kestrix"},
    "show_toc_level": 2,
    # The performance page's tables need the width of the page-contents column.
    "secondary_sidebar_items": {"**": ["page-toc"], "performance": []},
    "footer_start": ["copyright"],
    "footer_end": ["sphinx-version"],
}
html_context = {"default_mode": "light"}
